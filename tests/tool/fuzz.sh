#!/usr/bin/env bash
# Fuzzes the tool library's argument parsing and option handling with
# libFuzzer for a bounded time:
#   tests/tool/fuzz.sh [SECONDS]     (default 180)
# Builds the engine (src/tool) and tests/tool/tool_fuzz.cpp with clang
# (-fsanitize=fuzzer,address,undefined) into build-fuzz/tool/, seeds the
# corpus with the committed seeds (argument vectors, words ended by NUL
# bytes) and runs with a dictionary of the engine's options. Vectors that
# parse and stay bounded run end to end on tiny fixture files the target makes
# with the ffmpeg program. A crash, leak or hang leaves its input in
# build-fuzz/tool/ and makes the script fail. Not part of ./test, which only
# replays the seeds.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
seconds=${1:-180}
out=$root/build-fuzz/tool
source "$root/tests/support/libfuzzer.sh"
read -r -a media <<<"$(pkg-config --cflags --libs libavformat libavcodec libavfilter libavutil libswresample libswscale)"
fuzz_build "$out/tool_fuzz" "$root"/src/tool/*.cpp "$root/tests/tool/tool_fuzz.cpp" \
  -DFFMPEG_PROGRAM="\"$(command -v ffmpeg)\"" "${media[@]}"

mkdir -p "$out/corpus"
cp "$root"/tests/tool/fuzz-seeds/* "$out/corpus/"
# -close_fd_mask=1: muxers such as md5 write to standard output.
fuzz_run "$out/tool_fuzz" "$out/corpus" "$seconds" -max_len=1024 -timeout=30 -close_fd_mask=1 \
  -dict="$root/tests/tool/fuzz.dict"
