#!/usr/bin/env bash
# Drives the real window on a virtual X display with mouse and keyboard, the
# way a user would, against a live HLS stream of synthetic speech served on
# 127.0.0.1: types the address and the model path, presses the button, waits,
# takes a screenshot, presses it again and takes another.
#
#   tests/app/try_under_xvfb.sh [SECONDS] [MODEL]
#
# SECONDS (default 20) is how long transcription runs; MODEL defaults to the
# generated test model (meaningless text; pass a real ggml model to read
# real words). Screenshots land in build/xvfb-try/. Needs a built tree
# (./test or scripts/build.sh build) and xdotool, which it installs if missing.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
seconds=${1:-20}
model=${2:-$root/build/testdata/tiny-random.bin}
out=$root/build/xvfb-try
rm -rf "$out" && mkdir -p "$out/www"

if ! command -v xdotool >/dev/null; then
  sudo=""; [ "$(id -u)" = 0 ] || sudo=sudo
  $sudo apt-get install -y -q xdotool >/dev/null
fi
[ -x build/bin/parlivox ] || scripts/build.sh build

pids=()
cleanup() { kill "${pids[@]}" 2>/dev/null || true; wait 2>/dev/null || true; }
trap cleanup EXIT

# A live stream: ffmpeg writes the playlist in real time, a plain HTTP server serves it.
ffmpeg -nostdin -v error -y -stream_loop 20 -f s16le -ar 16000 -ac 1 -i build/testdata/speech.raw "$out/speech.wav"
(cd "$out/www" && exec ffmpeg -nostdin -v error -re -i ../speech.wav -c:a aac -f hls -hls_time 1 \
  -hls_list_size 8 -hls_flags delete_segments live.m3u8) &
pids+=($!)
port=$((20000 + RANDOM % 20000))
(cd "$out/www" && exec python3 -m http.server "$port" --bind 127.0.0.1 >/dev/null 2>&1) &
pids+=($!)
url="http://127.0.0.1:$port/live.m3u8"

display=:$((50 + RANDOM % 50))
Xvfb "$display" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
pids+=($!)
export DISPLAY=$display QT_QPA_PLATFORM=xcb
sleep 2
(cd build/bin && exec ./parlivox) &
pids+=($!)

window=""
for _ in $(seq 50); do
  window=$(xdotool search --name '^Main$' 2>/dev/null | head -1) && [ -n "$window" ] && break
  sleep 0.2
done
[ -n "$window" ] || { echo "the window did not appear" >&2; exit 1; }
xdotool windowmove --sync "$window" 0 0
sleep 0.5

# Click into a field at window coordinates, select all and type.
type_into() {
  xdotool mousemove --window "$window" "$1" "$2" click 1
  xdotool key --window "$window" ctrl+a
  xdotool type --window "$window" --delay 5 "$3"
}
press_button() { xdotool mousemove --window "$window" 90 35 click 1; }

type_into 300 65 "$url"
type_into 300 125 "$model"
press_button
echo "transcribing $url for $seconds s"
sleep "$seconds"
import -window root "$out/running.png"
press_button
sleep 1
import -window root "$out/stopped.png"
echo "screenshots: $out/running.png (while running) and $out/stopped.png (after stop)"
