# Building and running a libFuzzer target for a bounded time; sourced by the
# components' fuzz.sh scripts.

# fuzz_build OUTPUT SOURCE... [COMPILER ARGUMENT...]: compiles a fuzz target
# with clang, libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer.
fuzz_build() {
  if ! command -v clang++ >/dev/null; then
    echo "fuzz: clang++ is missing; scripts/setup.sh installs it" >&2
    exit 2
  fi
  local output=$1
  shift
  mkdir -p "$(dirname "$output")"
  clang++ -std=c++20 -g -O1 -fno-omit-frame-pointer -fsanitize=fuzzer,address,undefined \
    -fno-sanitize-recover=undefined -I "$root/src" "$@" -o "$output"
}

# fuzz_run TARGET CORPUS SECONDS [LIBFUZZER OPTION...]: fuzzes for SECONDS
# from the corpus folder (new inputs are added to it); a crash leaves its
# input beside the target as crash-*, leak-*, oom-* or timeout-*, and makes
# the script fail.
fuzz_run() {
  local target=$1 corpus=$2 seconds=$3
  shift 3
  # Leaks in the start-up code of system libraries are not the target's.
  export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$root/tests/sanitizers/lsan.supp:print_suppressions=0}
  "$target" -max_total_time="$seconds" -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$(dirname "$target")/" "$@" "$corpus"
}
