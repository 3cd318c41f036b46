#!/usr/bin/env bash
# Times a conversion into the program's "live" output (two consumer threads
# take and release every packet) against the same encode written to a file,
# both through the tool library as the converter binds it:
#   bench/live_vs_file.sh [MEDIA] [RUNS]
# MEDIA defaults to a generated 10-minute clip (320x240 25 fps testsrc in
# H.264, 16 kHz mono PCM), RUNS to 5. The encode is H.264 (libx264, ultrafast)
# and PCM s16le; the file is NUT. "live" should take at most 1.05 times the file.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

media=${1:-}
runs=${2:-5}

. "$root/bench/timing.sh"
tool_bench_setup bench_live_convert

if [ -z "$media" ]; then
  ffmpeg -nostdin -hide_banner -loglevel error -f lavfi -i "testsrc=size=320x240:rate=25:duration=600" \
    -f lavfi -i "sine=frequency=440:sample_rate=16000:duration=600" \
    -c:v libx264 -preset ultrafast -c:a pcm_s16le "$tmp/in.mkv"
  media="$tmp/in.mkv"
fi

encode=(-c:v libx264 -preset ultrafast -c:a pcm_s16le)
run_live() { "$bench" live "$media" "${encode[@]}" -f live live >"$tmp/live.out" 2>"$tmp/live.err"; }
run_file() { "$bench" file "$media" "${encode[@]}" -f nut "$tmp/out.nut" >"$tmp/file.out" 2>"$tmp/file.err"; }

BENCH_LOGS="$tmp/live.err $tmp/file.err"
echo "media $media ($(ffprobe -v error -show_entries format=duration -of csv=p=0 "$media") s), $runs runs each"
compare_runs live run_live file run_file "$runs" 1.05
echo "live: $(cat "$tmp/live.out")"
echo "file: $(cat "$tmp/file.out")"
