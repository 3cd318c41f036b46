#!/usr/bin/env bash
# Fuzzes the WAV reader with libFuzzer for a bounded time:
#   tests/wav/fuzz.sh [SECONDS]     (default 180)
# Builds tests/wav/wav_fuzz.cpp with clang (-fsanitize=fuzzer,address,undefined)
# into build-fuzz/wav/, seeds the corpus with the committed seeds and with
# WAV files that sox and the ffmpeg program write, and runs. A crash leaves its
# input as build-fuzz/wav/crash-* and makes the script fail. Not part of ./test.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
seconds=${1:-180}
out=$root/build-fuzz/wav
source "$root/tests/support/libfuzzer.sh"
fuzz_build "$out/wav_fuzz" "$root"/src/wav/*.cpp "$root/tests/wav/wav_fuzz.cpp"

mkdir -p "$out/corpus"
cp "$root"/tests/wav/fuzz-seeds/* "$out/corpus/"
sox -n -r 16000 -c 1 -b 16 "$out/corpus/sox-mono16.wav" synth 0.01 sine 440
sox -n -r 8000 -c 2 -b 8 "$out/corpus/sox-stereo8.wav" synth 0.01 sine 440 sine 660
sox -n -r 16000 -c 3 -b 24 "$out/corpus/sox-3ch24.wav" synth 0.005 sine 440 sine 660 sine 100
ffmpeg -v error -y -f lavfi -i "sine=d=0.01:r=16000" -c:a pcm_s16le "$out/corpus/ffmpeg-list.wav"
ffmpeg -v error -y -f lavfi -i "sine=d=0.005:r=16000" -ac 2 -c:a pcm_f32le "$out/corpus/ffmpeg-fact.wav"

# -close_fd_mask=1: the wave list's notice on standard output would flood the log.
fuzz_run "$out/wav_fuzz" "$out/corpus" "$seconds" -max_len=8192 -close_fd_mask=1
