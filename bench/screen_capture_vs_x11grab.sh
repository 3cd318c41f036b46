#!/usr/bin/env bash
# CPU time of recording the screen through the program's "gdi2" device (the
# tool library bound as the converter binds it) against ffmpeg's x11grab
# doing the same, both into FFV1 in Matroska, on an Xvfb of the script's own:
#   bench/screen_capture_vs_x11grab.sh [SECONDS] [RUNS] [SIZE] [RATE]
# SECONDS defaults to 10, RUNS to 5, SIZE to 1280x720 (at 0,0 of a 1600x900
# screen), RATE to 30. Target: at most 1.0 times x11grab's CPU time.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

seconds=${1:-10}
runs=${2:-5}
size=${3:-1280x720}
rate=${4:-30}

tmp=$(mktemp -d)
xvfb_pid=
cleanup() {
  [ -z "$xvfb_pid" ] || kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

. "$root/bench/timing.sh"
bench=$(bench_program bench_capture_screen)
cmake --build "$root/build" --target fftools >/dev/null

# The first free display number from 150; its root window shows Xvfb's
# default pattern, which both sides record.
for ((n = 150; n < 200; n++)); do [ -e "/tmp/.X$n-lock" ] || break; done
Xvfb ":$n" -screen 0 1600x900x24 -nolisten tcp >"$tmp/xvfb.log" 2>&1 &
xvfb_pid=$!
for ((i = 0; i < 100; i++)); do [ -e "/tmp/.X11-unix/X$n" ] && break; sleep 0.05; done
export DISPLAY=":$n"

output=(-t "$seconds" -c:v ffv1 -y)
run_gdi2() {
  measured "$bench" "${size%x*}" "${size#*x}" "$rate" "${output[@]}" "$tmp/gdi2.mkv" >"$tmp/gdi2.out" 2>"$tmp/gdi2.err"
}
run_x11grab() {
  measured ffmpeg -nostdin -hide_banner -loglevel error -framerate "$rate" -video_size "$size" -f x11grab \
    -draw_mouse 0 -i "$DISPLAY+0,0" "${output[@]}" "$tmp/x11grab.mkv" >"$tmp/x11grab.out" 2>"$tmp/x11grab.err"
}

BENCH_LOGS="$tmp/gdi2.err $tmp/x11grab.err"
echo "$size at $rate fps for $seconds s into FFV1 on $DISPLAY, $runs runs each"
compare_usage gdi2 run_gdi2 x11grab run_x11grab "$runs" 1.00 1.50
for f in gdi2 x11grab; do
  echo "$f: $(ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames,width,height \
    -of csv=p=0 "$tmp/$f.mkv") (width, height, frames)"
done
