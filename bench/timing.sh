# Sourced by the benchmark scripts: times two commands in alternating runs,
# after one untimed warm-up each, and prints their medians and ratio, and how
# busy other work kept the machine meanwhile (it moves the medians).
#   compare_runs NAME_A FUNC_A NAME_B FUNC_B RUNS TARGET
# A failing run prints the files named in BENCH_LOGS and stops the benchmark.

# Wall time of one run in microseconds.
time_us() {
  local start end
  start=$(date +%s%N)
  if ! "$@"; then
    echo "$1 failed:" >&2
    # shellcheck disable=SC2086
    cat $BENCH_LOGS 2>/dev/null | tail -20 >&2
    exit 1
  fi
  end=$(date +%s%N)
  echo $(((end - start) / 1000))
}

# CPU time in clock ticks: all cores busy, and used by this shell's finished
# children (the timed runs); the difference is the rest of the machine's work.
machine_ticks() { awk '/^cpu / { print $2 + $3 + $4 + $7 + $8 + $9 }' /proc/stat; }
own_ticks() { awk '{ print $16 + $17 }' "/proc/$$/stat"; }

# Median and minimum of the run times (microseconds in, milliseconds out).
stats() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) / 1000, v[1] / 1000 }'; }

compare_runs() {
  local name_a=$1 run_a=$2 name_b=$3 run_b=$4 runs=$5 target=$6
  local a_us=() b_us=() a a_min b b_min paired i
  local start_ns machine_start own_start
  start_ns=$(date +%s%N) machine_start=$(machine_ticks) own_start=$(own_ticks)
  time_us "$run_a" >/dev/null
  time_us "$run_b" >/dev/null
  for ((i = 0; i < runs; i++)); do
    a_us+=("$(time_us "$run_a")")
    b_us+=("$(time_us "$run_b")")
  done
  read -r a a_min < <(printf '%s\n' "${a_us[@]}" | stats)
  read -r b b_min < <(printf '%s\n' "${b_us[@]}" | stats)
  # Each run of A is paired with the run of B right after it, which met much
  # the same load: the median of their ratios moves less than that of the runs.
  read -r paired _ < <(paste <(printf '%s\n' "${a_us[@]}") <(printf '%s\n' "${b_us[@]}") |
    awk '{ printf "%d\n", 1e6 * $1 / $2 }' | stats)
  awk -v na="$name_a" -v nb="$name_b" -v a="$a" -v am="$a_min" -v b="$b" -v bm="$b_min" -v t="$target" \
    -v p="$paired" 'BEGIN {
    r = a / b
    printf "%-12s median %8.1f ms (fastest %.1f)\n", na, a, am
    printf "%-12s median %8.1f ms (fastest %.1f)\n", nb, b, bm
    printf "ratio %s/%s %.3f (target: at most %.2f, %s)\n", na, nb, r, t, r <= t ? "met" : "NOT met"
    printf "median of the ratios of paired runs %.3f\n", p / 1000
  }'
  awk -v ns=$(($(date +%s%N) - start_ns)) -v m=$(($(machine_ticks) - machine_start)) \
    -v o=$(($(own_ticks) - own_start)) -v hz="$(getconf CLK_TCK)" -v n="$(nproc)" 'BEGIN {
    printf "other work kept %.2f of the %d cores busy during the runs\n", (m - o) / hz / (ns / 1e9), n
  }'
}
