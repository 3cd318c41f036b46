#!/usr/bin/env bash
# Plays the same file, sound only, through the player (bench_play_file, which
# opens it as the window does and exits at OnPlaybackFinished) and through
# `ffplay -nodisp -autoexit`, both on SDL's disk driver writing to /dev/null,
# and compares the CPU time (user + system) and peak memory (maximum resident
# set) of the two processes:
#   bench/player_vs_ffplay.sh [FILE] [RUNS] [REALTIME_FILE]
# Three comparisons, each in alternating runs after one warm-up run each:
# - as fast as they can: the disk driver unpaced (SDL_DISKAUDIODELAY=0) on
#   FILE, by default a generated 3-minute file;
# - in real time: SDL's default pacing (one device buffer's duration per
#   buffer) on REALTIME_FILE, by default a generated 25-second file, so that
#   this part takes minutes (2 x (RUNS + 1) x 25 s, about 8 minutes with the
#   default 9 runs), not hours;
# - start-up and shutdown: a generated 0.2-second file, unpaced, which is
#   mostly loading the libraries and opening the device: the fixed cost of
#   each process, part of the two above.
# The generated files are stereo 44.1 kHz AAC in .m4a, made by the ffmpeg
# program: an encoded source, so decoding costs what a real stream costs. An
# empty argument takes the default. The player should use at most the CPU
# time and the peak memory of ffplay (ratios at most 1.00).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

file=${1:-}
runs=${2:-9}
realtime_file=${3:-}

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# Builds only what the benchmark needs; a tree not configured yet is built whole.
[ -f "$root/build/build.ninja" ] || "$root/scripts/build.sh" build
cmake --build "$root/build" --target bench_play_file >"$tmp/build.log" || { cat "$tmp/build.log"; exit 1; }
bench="$root/build/bin/bench_play_file"

tone() {
  ffmpeg -nostdin -hide_banner -loglevel error -f lavfi -i "sine=frequency=300:sample_rate=44100:duration=$1" \
    -ac 2 -c:a aac -b:a 128k "$2"
}
[ -n "$file" ] || { tone 180 "$tmp/long.m4a"; file="$tmp/long.m4a"; }
[ -n "$realtime_file" ] || { tone 25 "$tmp/realtime.m4a"; realtime_file="$tmp/realtime.m4a"; }
tone 0.2 "$tmp/short.m4a"

export SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE=/dev/null
run_player() { measured "$bench" "$input" </dev/null >"$tmp/player.out" 2>"$tmp/player.err"; }
run_ffplay() {
  measured ffplay -nodisp -autoexit -loglevel error "$input" </dev/null >"$tmp/ffplay.out" 2>"$tmp/ffplay.err"
}

BENCH_LOGS="$tmp/player.out $tmp/player.err $tmp/ffplay.err"
. "$root/bench/timing.sh"
duration() { ffprobe -v error -show_entries format=duration -of csv=p=0 "$1"; }

input=$file
echo "as fast as they can (SDL_DISKAUDIODELAY=0): $input ($(duration "$input") s), $runs runs each"
SDL_DISKAUDIODELAY=0 compare_usage player run_player ffplay run_ffplay "$runs" 1.00 1.00

input=$realtime_file
echo "in real time (SDL's pacing): $input ($(duration "$input") s), $runs runs each"
compare_usage player run_player ffplay run_ffplay "$runs" 1.00 1.00

input=$tmp/short.m4a
echo "start-up and shutdown (SDL_DISKAUDIODELAY=0): a $(duration "$input") s file, $runs runs each"
SDL_DISKAUDIODELAY=0 compare_usage player run_player ffplay run_ffplay "$runs" 1.00 1.00
