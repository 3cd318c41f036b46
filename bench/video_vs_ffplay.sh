#!/usr/bin/env bash
# Plays the same video file in real time through the player (bench_play_video:
# OpenMovie as the window does, a view that is given every picture and only
# counts them) and through ffplay, which shows every picture in its window,
# and compares the CPU time (user + system) and peak memory (maximum resident
# set) of the two processes:
#   bench/video_vs_ffplay.sh [FILE] [RUNS]
# FILE defaults to a generated 20-second 1280x720 30 fps H.264 clip with an
# AAC track; RUNS (default 5) alternating runs of each after a warm-up. The
# player is measured twice: pictures in planar YUV 4:2:0 (RGBMode off, what a
# view that draws YUV on the GPU takes) and in 32-bit BGRA (RGBMode on, the
# default; the filter graph converts every picture). Both sides play on SDL's
# disk audio driver to /dev/null at its real-time pacing; ffplay's window is
# on SDL's offscreen video driver, where its renderer converts and scales
# each picture in software (FFPLAY_VIDEODRIVER=dummy puts it on the dummy
# driver instead, where SDL's software renderer draws into memory). Targets:
# CPU at most 1.0 x ffplay's in YUV mode and 1.2 x in BGRA mode, peak memory
# at most 1.2 x. Then one more run of
# each, looked at halfway: the CPU time of each of its threads so far.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

file=${1:-}
runs=${2:-5}

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

. "$root/bench/timing.sh"
bench=$(bench_program bench_play_video)

if [ -z "$file" ]; then
  ffmpeg -nostdin -hide_banner -loglevel error -f lavfi -i "testsrc2=size=1280x720:rate=30:duration=20" \
    -f lavfi -i "sine=frequency=440:sample_rate=48000:duration=20" -c:v libx264 -pix_fmt yuv420p \
    -c:a aac -b:a 128k "$tmp/clip.mp4"
  file=$tmp/clip.mp4
fi

export SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE=/dev/null SDL_VIDEODRIVER=${FFPLAY_VIDEODRIVER:-offscreen}
run_player() { measured "$bench" "$file" "$mode" </dev/null >"$tmp/player.out" 2>"$tmp/player.err"; }
run_ffplay() { measured ffplay -autoexit -loglevel error "$file" </dev/null >"$tmp/ffplay.out" 2>"$tmp/ffplay.err"; }
BENCH_LOGS="$tmp/player.out $tmp/player.err $tmp/ffplay.err"

frames=$(ffprobe -v error -select_streams v:0 -count_packets -show_entries stream=nb_read_packets -of csv=p=0 "$file")
duration=$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$file")
echo "$file: $duration s, $frames pictures; $runs runs each"
for mode in yuv bgra; do
  target=1.00
  [ "$mode" = bgra ] && target=1.20
  echo "player with pictures in $mode against ffplay:"
  compare_usage "player-$mode" run_player ffplay run_ffplay "$runs" "$target" 1.20
  echo "the player's view was given $(awk '/^pictures/ { print $2 }' "$tmp/player.out") pictures in its last run"
done

# Runs "$@" in the background and prints its threads' CPU time halfway.
threads_halfway() {
  local name=$1 pid
  shift
  "$@" </dev/null >/dev/null 2>&1 &
  pid=$!
  sleep "$(awk -v d="$duration" 'BEGIN { print d / 2 }')"
  echo "  $name:$(cpu_by_thread "$pid" | sed 's/,$//')"
  wait "$pid"
}
echo "CPU time by thread halfway through one more run of each:"
threads_halfway player-yuv "$bench" "$file" yuv
threads_halfway player-bgra "$bench" "$file" bgra
threads_halfway ffplay ffplay -autoexit -loglevel error "$file"
