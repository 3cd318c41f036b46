#!/usr/bin/env bash
# Times a conversion that reads its input through the program's schemes
# against the same conversion reading the plain path, both through the tool
# library as the converter binds it:
#   bench/schemes_vs_plain.sh [AUDIO] [RUNS]
# AUDIO defaults to a generated 10-minute stereo 44.1 kHz AAC file, RUNS to 7.
# The conversion is the program's live-transcription one (mono, 16 kHz, s16,
# null output, audio callback set). "stream" loads the file into a memory
# stream and reads "stream:<address>" (the load is in the time); "buffer"
# reads "buffer:FILE". Each should take at most 1.05 times the plain read.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

audio=${1:-}
runs=${2:-7}

. "$root/bench/timing.sh"
tool_bench_setup bench_scheme_convert

if [ -z "$audio" ]; then
  ffmpeg -nostdin -hide_banner -loglevel error -f lavfi -i "sine=frequency=300:sample_rate=44100:duration=600" \
    -ac 2 -c:a aac -b:a 128k "$tmp/in.m4a"
  audio="$tmp/in.m4a"
fi

output=(-ac 1 -ar 16000 -sample_fmt s16 -f null capture.wav)
run_mode() { (cd "$tmp" && "$bench" "$1" "$audio" "${output[@]}" >"$tmp/$1.out" 2>"$tmp/$1.err"); }
run_plain() { run_mode plain; }
run_stream() { run_mode stream; }
run_buffer() { run_mode buffer; }

BENCH_LOGS="$tmp/plain.err $tmp/stream.err $tmp/buffer.err"
echo "audio $audio ($(ffprobe -v error -show_entries format=duration -of csv=p=0 "$audio") s), $runs runs each"
compare_runs stream run_stream plain run_plain "$runs" 1.05
compare_runs buffer run_buffer plain run_plain "$runs" 1.05
echo "stream: $(cat "$tmp/stream.out")"
echo "buffer: $(cat "$tmp/buffer.out")"
echo "plain:  $(cat "$tmp/plain.out")"
