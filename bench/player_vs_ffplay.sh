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
# Then one more run of each on REALTIME_FILE, looked at halfway: the CPU time
# of each thread so far, and the resident memory by mapping, with the
# libraries that only one of the two processes maps listed apart (the
# player's Qt and SDL_mixer, for example, which ffplay does not load).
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

. "$root/bench/timing.sh"
bench=$(bench_program bench_play_file)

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

# Resident KiB by mapped file ("[anon]" for the rest) of process $1, at $2.
resident_by_mapping() {
  awk '/^[0-9a-f]+-[0-9a-f]+ / { name = NF >= 6 ? $6 : "[anon]" } /^Rss:/ { rss[name] += $2 }
    END { for (n in rss) print n, rss[n] }' "/proc/$1/smaps" | sort >"$2"
}
# Runs "$@" on REALTIME_FILE in the background and looks at it halfway:
# threads and mappings into $tmp/$name.*
look_halfway() {
  local name=$1 pid
  shift
  "$@" "$realtime_file" </dev/null >/dev/null 2>&1 &
  pid=$!
  sleep "$(awk -v d="$(duration "$realtime_file")" 'BEGIN { print d / 2 }')"
  cpu_by_thread "$pid" >"$tmp/$name.threads"
  resident_by_mapping "$pid" "$tmp/$name.maps"
  wait "$pid"
}
look_halfway player "$bench"
look_halfway ffplay ffplay -nodisp -autoexit -loglevel error
echo "halfway through one more real-time run of each:"
echo "  CPU time by thread, player:$(sed 's/,$//' "$tmp/player.threads")"
echo "  CPU time by thread, ffplay:$(sed 's/,$//' "$tmp/ffplay.threads")"
# Mappings of one side that the other side lacks, largest first, in MiB.
only_in() {
  join -v 1 "$1" "$2" | sort -k2,2nr |
    awk '{ sum += $2; n = split($1, p, "/"); if ($2 >= 100) list = list sprintf(" %s %.1f,", p[n], $2 / 1024) }
      END { printf "%.1f MiB:%s", sum / 1024, list }' | sed 's/,$//'
}
total() { awk '{ sum += $2 } END { print sum }' "$1"; }
awk -v p="$(total "$tmp/player.maps")" -v f="$(total "$tmp/ffplay.maps")" 'BEGIN {
  printf "  resident memory: player %.1f MiB, ffplay %.1f MiB\n", p / 1024, f / 1024 }'
echo "  mapped only by the player $(only_in "$tmp/player.maps" "$tmp/ffplay.maps")"
echo "  mapped only by ffplay $(only_in "$tmp/ffplay.maps" "$tmp/player.maps")"
awk -v p="$(join "$tmp/player.maps" "$tmp/ffplay.maps" | awk '{ s += $2 } END { print s }')" \
  -v f="$(join "$tmp/player.maps" "$tmp/ffplay.maps" | awk '{ s += $3 } END { print s }')" 'BEGIN {
  printf "  the rest (libraries both map, heap, stacks): player %.1f MiB, ffplay %.1f MiB\n", p / 1024, f / 1024 }'
