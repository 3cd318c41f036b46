#!/usr/bin/env bash
# Live transcription end to end through the real window for a few minutes,
# while the window's player plays the stream on SDL's disk driver (to
# /dev/null, paced in real time): the delay from a sample entering the window
# to its batch's segments reaching the list, how much the player played, and
# the share of a core the window and its player's threads use.
#
#   bench/live_pipeline.sh [SECONDS] [MODEL]
#
# SECONDS defaults to 180; MODEL to the benchmark model (tiny.en's dimensions
# and compute, made by the build's bench_model target; pass a real model, e.g.
# ggml-tiny.en.bin, to measure real use).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-180}
model=${2:-$PWD/build/benchdata/tiny-en-dims.bin}
scripts/build.sh build >/dev/null
cmake --build build --target bench_model >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Enough speech for the run: the synthetic sentence repeated.
repeats=$(((seconds + 30) / 5 + 1))
ffmpeg -nostdin -v error -y -stream_loop "$repeats" -f s16le -ar 16000 -ac 1 -i build/testdata/speech.raw \
  "$work/speech.wav"
cd build/bin
export SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE=/dev/null
# whisper.cpp's own lines and the disk driver's warnings that it is the disk driver.
./bench_live_pipeline "$seconds" "$model" "$work/speech.wav" 2> >(grep -v -e '^whisper' -e '^CRITICAL:' >&2)
