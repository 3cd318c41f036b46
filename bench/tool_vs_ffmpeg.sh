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

# Wall time of one run in microseconds; a failing run stops the benchmark.
time_us() {
  local start end
  start=$(date +%s%N)
  if ! "$@"; then
    echo "$1 failed:" >&2
    cat "$tmp/tool.out" "$tmp/tool.err" "$tmp/ffmpeg.err" 2>/dev/null | tail -20 >&2
    exit 1
  fi
  end=$(date +%s%N)
  echo $(((end - start) / 1000))
}

# Median and minimum of the run times (microseconds in, milliseconds out).
stats() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) / 1000, v[1] / 1000 }'; }

echo "audio $audio ($(ffprobe -v error -show_entries format=duration -of csv=p=0 "$audio") s), $runs runs each"
time_us run_tool >/dev/null  # warm-up
time_us run_ffmpeg >/dev/null
tool_us=() ffmpeg_us=()
for ((i = 0; i < runs; i++)); do
  tool_us+=("$(time_us run_tool)")
  ffmpeg_us+=("$(time_us run_ffmpeg)")
done

echo "tool: $(cat "$tmp/tool.out")"
read -r tool tool_min < <(printf '%s\n' "${tool_us[@]}" | stats)
read -r ff ff_min < <(printf '%s\n' "${ffmpeg_us[@]}" | stats)
awk -v a="$tool" -v am="$tool_min" -v b="$ff" -v bm="$ff_min" 'BEGIN {
  r = a / b
  printf "tool   median %8.1f ms (fastest %.1f)\n", a, am
  printf "ffmpeg median %8.1f ms (fastest %.1f)\n", b, bm
  printf "ratio tool/ffmpeg %.3f (target: at most 1.10, %s)\n", r, r <= 1.10 ? "met" : "NOT met"
}'
