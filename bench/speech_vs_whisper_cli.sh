#!/usr/bin/env bash
# Times the speech component against whisper-cli on the same file:
#   bench/speech_vs_whisper_cli.sh [MODEL] [AUDIO] [THREADS] [RUNS]
# MODEL defaults to the build's test model, AUDIO to ~11 s of espeak-ng speech,
# THREADS to 4, RUNS to 5; an empty argument takes the default. Both sides are
# timed as whole processes (model load included), in alternating runs after
# one untimed warm-up each; the medians and their ratio are printed. The
# component should take at most 1.05 times as long as whisper-cli. Set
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
[ -z "$model" ] && targets+=(testdata)
[ -f "$root/build/build.ninja" ] || "$root/scripts/build.sh" build
cmake --build "$root/build" --target "${targets[@]}" >"$tmp/build.log" || { cat "$tmp/build.log"; exit 1; }
"$root/scripts/build-whisper.sh" --cli
bench="$root/build/bin/bench_transcribe_file"
cli="$WHISPER_CACHE/cli/bin/whisper-cli"
model=${model:-$root/build/testdata/tiny-random.bin}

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
#            (whisper-cli still switches to "en" for an English-only model,
#            where the component detects the language anyway)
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

# Wall time of one run in microseconds; a failing run stops the benchmark.
time_us() {
  local start end
  start=$(date +%s%N)
  if ! "$@"; then
    echo "$1 failed:" >&2
    cat "$tmp/component.err" "$tmp/cli.err" 2>/dev/null | tail -20 >&2
    exit 1
  fi
  end=$(date +%s%N)
  echo $(((end - start) / 1000))
}

# Median and minimum of the run times (microseconds in, milliseconds out).
stats() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) / 1000, v[1] / 1000 }'; }

echo "model $model"
echo "audio $(soxi -D "$tmp/in.wav") s, $threads threads, $runs runs each, language $language"
time_us run_component >/dev/null  # warm-up
time_us run_cli >/dev/null
component_us=() cli_us=()
for ((i = 0; i < runs; i++)); do
  component_us+=("$(time_us run_component)")
  cli_us+=("$(time_us run_cli)")
done

echo "segments: component $(sed -n 's/^segments: //p' "$tmp/component.out"), whisper-cli $(grep -c '^\[' "$tmp/cli.out" || true)"
read -r component component_min < <(printf '%s\n' "${component_us[@]}" | stats)
read -r cli cli_min < <(printf '%s\n' "${cli_us[@]}" | stats)
awk -v a="$component" -v am="$component_min" -v b="$cli" -v bm="$cli_min" 'BEGIN {
  r = a / b
  printf "component   median %8.1f ms (fastest %.1f)\n", a, am
  printf "whisper-cli median %8.1f ms (fastest %.1f)\n", b, bm
  printf "ratio component/whisper-cli %.3f (target: at most 1.05, %s)\n", r, r <= 1.05 ? "met" : "NOT met"
}'
