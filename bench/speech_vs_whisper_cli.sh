#!/usr/bin/env bash
# Times the speech component against whisper-cli on the same file:
#   bench/speech_vs_whisper_cli.sh [MODEL] [AUDIO] [THREADS] [RUNS]
# MODEL defaults to the benchmark model (tiny.en's dimensions and compute, made
# by the build's bench_model target), AUDIO to ~11 s of espeak-ng speech,
# THREADS to 4, RUNS to 5; an empty argument takes the default. Both sides are
# timed as whole processes (model load included), in alternating runs after
# one untimed warm-up each; the medians and their ratio are printed. The
# component should take at most 1.02 times as long as whisper-cli. Set
# BENCH_LANGUAGE to give both a language other than "auto".
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$root/scripts/whisper-version.sh"

model=${1:-}
audio=${2:-}
threads=${3:-4}
runs=${4:-5}
language=${BENCH_LANGUAGE:-auto}

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# Builds only what the benchmark needs; a tree not configured yet is built whole.
targets=(bench_transcribe_file)
[ -z "$model" ] && targets+=(bench_model)
[ -f "$root/build/build.ninja" ] || "$root/scripts/build.sh" build
cmake --build "$root/build" --target "${targets[@]}" >"$tmp/build.log" || { cat "$tmp/build.log"; exit 1; }
"$root/scripts/build-whisper.sh" --cli
bench="$root/build/bin/bench_transcribe_file"
cli="$WHISPER_CACHE/cli/bin/whisper-cli"
model=${model:-$root/build/benchdata/tiny-en-dims.bin}

if [ -z "$audio" ]; then
  sentence="The quick brown fox jumps over the lazy dog. Live transcription writes down what is said."
  espeak-ng -w "$tmp/speech.wav" "$sentence $sentence"
  audio="$tmp/speech.wav"
fi
# One conversion feeds both sides: whisper-cli reads the 16 kHz mono WAV, the
# component program the same samples as raw PCM.
sox "$audio" -r 16000 -c 1 -b 16 -e signed-integer "$tmp/in.wav"
sox "$tmp/in.wav" -t raw "$tmp/in.raw"

# whisper-cli is set to do the component's work:
#   -l auto  the component's Language is "auto"; whisper-cli's default is "en"
#            (both switch "auto" to "en" for an English-only model)
#   -bs 1    whisper-cli defaults to beam search with 5 beams; the component
#            decodes greedily (BeamSize 0). best_of stays the library's greedy
#            default (5) on both sides.
#   -nfa     whisper-cli turns flash attention on; the component leaves it off.
#   -ng      the component runs on the CPU.
# Temperatures, thresholds and timestamps are the library defaults on both.
# Both print the library's log to stderr and one line per segment to stdout,
# and neither writes output files.
run_component() { "$bench" "$model" "$tmp/in.raw" "$threads" "$language" >"$tmp/component.out" 2>"$tmp/component.err"; }
run_cli() {
  "$cli" -m "$model" -f "$tmp/in.wav" -t "$threads" -l "$language" -bs 1 -nfa -ng \
    >"$tmp/cli.out" 2>"$tmp/cli.err"
}

BENCH_LOGS="$tmp/component.err $tmp/cli.err"
. "$root/bench/timing.sh"
echo "model $model"
echo "audio $(soxi -D "$tmp/in.wav") s, $threads threads, $runs runs each, language $language"
compare_runs component run_component whisper-cli run_cli "$runs" 1.02
echo "segments: component $(sed -n 's/^segments: //p' "$tmp/component.out"), whisper-cli $(grep -c '^\[' "$tmp/cli.out" || true)"
