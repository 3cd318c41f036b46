#!/usr/bin/env bash
# Times the tool library against the ffmpeg program on the same conversion:
#   bench/tool_vs_ffmpeg.sh [AUDIO] [RUNS]
# AUDIO defaults to a generated 10-minute stereo 44.1 kHz AAC file (an encoded
# source, so decoding costs what a real stream costs), RUNS to 5; an empty
# argument takes the default. The conversion is the program's live-transcription
# one (mono, 16 kHz, s16, null output). Both sides are timed as whole processes
# in alternating runs after one untimed warm-up each; the medians and their
# ratio are printed. The tool library should take at most 1.10 times as long as
# ffmpeg.
# A video transcode comparison will be added once the engine converts video.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

audio=${1:-}
runs=${2:-5}

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# Builds only what the benchmark needs; a tree not configured yet is built whole.
[ -f "$root/build/build.ninja" ] || "$root/scripts/build.sh" build
cmake --build "$root/build" --target bench_tool_convert >"$tmp/build.log" || { cat "$tmp/build.log"; exit 1; }
bench="$root/build/bin/bench_tool_convert"

if [ -z "$audio" ]; then
  ffmpeg -nostdin -hide_banner -loglevel error -f lavfi -i "sine=frequency=300:sample_rate=44100:duration=600" \
    -ac 2 -c:a aac -b:a 128k "$tmp/in.m4a"
  audio="$tmp/in.m4a"
fi

# The same arguments on both sides; "-f null" writes nothing, the output name
# is only what the program passes. Both run from the temp dir.
args=(-t 9223372036854 -i "$audio" -ac 1 -ar 16000 -sample_fmt s16 -f null capture.wav)
run_tool() { (cd "$tmp" && "$bench" "${args[@]}" >"$tmp/tool.out" 2>"$tmp/tool.err"); }
run_ffmpeg() {
  (cd "$tmp" && ffmpeg -nostdin -hide_banner -loglevel error "${args[@]}" >"$tmp/ffmpeg.out" 2>"$tmp/ffmpeg.err")
}

BENCH_LOGS="$tmp/tool.out $tmp/tool.err $tmp/ffmpeg.err"
. "$root/bench/timing.sh"
echo "audio $audio ($(ffprobe -v error -show_entries format=duration -of csv=p=0 "$audio") s), $runs runs each"
compare_runs tool run_tool ffmpeg run_ffmpeg "$runs" 1.10
echo "tool: $(cat "$tmp/tool.out")"
