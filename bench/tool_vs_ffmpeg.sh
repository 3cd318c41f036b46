#!/usr/bin/env bash
# Times the tool library against the ffmpeg program on the same conversions:
#   bench/tool_vs_ffmpeg.sh [AUDIO] [RUNS] [VIDEO]
# AUDIO defaults to a generated 10-minute stereo 44.1 kHz AAC file (an encoded
# source, so decoding costs what a real stream costs), RUNS to 5, VIDEO to a
# generated 20-second 640x360 30 fps H.264 clip with AAC sound; an empty
# argument takes the default. The audio conversion is the program's
# live-transcription one (mono, 16 kHz, s16, null output); the video one is a
# transcode to MPEG-4 part 2 and MP2 in Matroska (video callback slot empty).
# Both sides are timed as whole processes in alternating runs after one untimed
# warm-up each; the medians and their ratio are printed. The tool library
# should take at most 1.10 times as long as ffmpeg in both.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

audio=${1:-}
runs=${2:-5}
video=${3:-}

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

. "$root/bench/timing.sh"
bench=$(bench_program bench_tool_convert)

if [ -z "$audio" ]; then
  ffmpeg -nostdin -hide_banner -loglevel error -f lavfi -i "sine=frequency=300:sample_rate=44100:duration=600" \
    -ac 2 -c:a aac -b:a 128k "$tmp/in.m4a"
  audio="$tmp/in.m4a"
fi

if [ -z "$video" ]; then
  ffmpeg -nostdin -hide_banner -loglevel error -f lavfi -i "testsrc=size=640x360:rate=30:duration=20" \
    -f lavfi -i "sine=frequency=500:sample_rate=48000:duration=20" -c:v libx264 -pix_fmt yuv420p -c:a aac \
    "$tmp/clip.mp4"
  video="$tmp/clip.mp4"
fi

# The same arguments on both sides; "-f null" writes nothing, the output name
# is only what the program passes. Both run from the temp dir.
args=(-t 9223372036854 -i "$audio" -ac 1 -ar 16000 -sample_fmt s16 -f null capture.wav)
run_tool() { (cd "$tmp" && "$bench" "${args[@]}" >"$tmp/tool.out" 2>"$tmp/tool.err"); }
run_ffmpeg() {
  (cd "$tmp" && ffmpeg -nostdin -hide_banner -loglevel error "${args[@]}" >"$tmp/ffmpeg.out" 2>"$tmp/ffmpeg.err")
}

BENCH_LOGS="$tmp/tool.out $tmp/tool.err $tmp/ffmpeg.err"
echo "audio $audio ($(ffprobe -v error -show_entries format=duration -of csv=p=0 "$audio") s), $runs runs each"
compare_runs tool run_tool ffmpeg run_ffmpeg "$runs" 1.10
echo "tool: $(cat "$tmp/tool.out")"

args=(-i "$video" -c:v mpeg4 -b:v 1M -c:a mp2 -y transcoded.mkv)
echo "video $video ($(ffprobe -v error -show_entries format=duration -of csv=p=0 "$video") s), $runs runs each"
compare_runs tool run_tool ffmpeg run_ffmpeg "$runs" 1.10
