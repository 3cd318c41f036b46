# Sourced by the benchmark scripts: runs two commands in alternating runs,
# after one untimed warm-up each, and prints their medians and ratio, and how
# busy other work kept the machine meanwhile (it moves the medians).
#   compare_runs NAME_A FUNC_A NAME_B FUNC_B RUNS TARGET
#     wall time of FUNC_A and FUNC_B;
#   compare_usage NAME_A FUNC_A NAME_B FUNC_B RUNS CPU_TARGET MEMORY_TARGET
#     CPU time (user + system) and peak memory (maximum resident set) of the
#     one process that each FUNC runs through `measured`.
# A failing run prints the files named in BENCH_LOGS and stops the benchmark.
#   bench_program TARGET
#     builds one benchmark program and prints its path.
#   tool_bench_setup TARGET
#     for a benchmark of the tool library: sets `tmp` (a directory removed at
#     exit) and `bench` (the built program TARGET), and builds the tool library.
#   cpu_by_thread PID
#     the CPU time of each thread of a running process so far.

# Builds only the benchmark program TARGET of the tree at $root (a tree not
# configured yet is built whole) and prints its path; the build's output is
# shown only when it fails.
bench_program() {
  local log status=0
  log=$(mktemp)
  [ -f "$root/build/build.ninja" ] || "$root/scripts/build.sh" build >&2
  cmake --build "$root/build" --target "$1" >"$log" || status=$?
  [ "$status" -eq 0 ] || cat "$log" >&2
  rm -f "$log"
  [ "$status" -eq 0 ] && echo "$root/build/bin/$1"
}

tool_bench_setup() {
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' EXIT
  bench=$(bench_program "$1")
  cmake --build "$root/build" --target fftools >/dev/null
}

# Wall time of one run in microseconds.
time_us() {
  local start end
  start=$(date +%s%N)
  run_or_stop "$@"
  end=$(date +%s%N)
  echo $(((end - start) / 1000))
}

run_or_stop() {
  if ! "$@"; then
    echo "$1 failed:" >&2
    # shellcheck disable=SC2086
    cat $BENCH_LOGS 2>/dev/null | tail -20 >&2
    exit 1
  fi
}

# Runs CMD... and writes its CPU time in microseconds, its peak memory in KiB
# and its wall time in microseconds to the file named by BENCH_USAGE; exits
# with CMD's status. The figures are the kernel's own for that process and
# its threads (wait4), at microsecond resolution.
measured() {
  python3 -c '
import os, sys, time
start = time.monotonic_ns()
pid = os.fork()
if pid == 0:
    try:
        os.execvp(sys.argv[1], sys.argv[1:])
    finally:
        os._exit(127)
_, status, ru = os.wait4(pid, 0)
with open(os.environ["BENCH_USAGE"], "w") as out:
    print(round((ru.ru_utime + ru.ru_stime) * 1e6), ru.ru_maxrss, (time.monotonic_ns() - start) // 1000, file=out)
sys.exit(os.waitstatus_to_exitcode(status))' "$@"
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
  paired=$(paste <(printf '%s\n' "${a_us[@]}") <(printf '%s\n' "${b_us[@]}") | paired_ratio)
  awk -v na="$name_a" -v nb="$name_b" -v a="$a" -v am="$a_min" -v b="$b" -v bm="$b_min" -v t="$target" \
    -v p="$paired" 'BEGIN {
    r = a / b
    printf "%-12s median %8.1f ms (fastest %.1f)\n", na, a, am
    printf "%-12s median %8.1f ms (fastest %.1f)\n", nb, b, bm
    printf "ratio %s/%s %.3f (target: at most %.2f, %s)\n", na, nb, r, t, r <= t ? "met" : "NOT met"
    printf "median of the ratios of paired runs %.3f\n", p / 1000
  }'
  other_work "$start_ns" "$machine_start" "$own_start"
}

# Prints how many cores other work kept busy since the figures given.
other_work() {
  awk -v ns=$(($(date +%s%N) - $1)) -v m=$(($(machine_ticks) - $2)) \
    -v o=$(($(own_ticks) - $3)) -v hz="$(getconf CLK_TCK)" -v n="$(nproc)" 'BEGIN {
    printf "other work kept %.2f of the %d cores busy during the runs\n", (m - o) / hz / (ns / 1e9), n
  }'
}

# Median of the ratios of paired lines "A B" (A's run and B's run right
# after it, which met much the same load), times 1000.
paired_ratio() { awk '{ printf "%d\n", 1e6 * $1 / $2 }' | stats | awk '{ print $1 }'; }

# Column N of the given lines of figures.
usage_column() { printf '%s\n' "${@:2}" | awk -v c="$1" '{ print $c }'; }

compare_usage() {
  local name_a=$1 run_a=$2 name_b=$3 run_b=$4 runs=$5 cpu_target=$6 memory_target=$7
  local a=() b=() i start_ns machine_start own_start
  export BENCH_USAGE
  BENCH_USAGE=$(mktemp)
  start_ns=$(date +%s%N) machine_start=$(machine_ticks) own_start=$(own_ticks)
  run_or_stop "$run_a"
  run_or_stop "$run_b"
  for ((i = 0; i < runs; i++)); do
    run_or_stop "$run_a"
    a+=("$(cat "$BENCH_USAGE")")
    run_or_stop "$run_b"
    b+=("$(cat "$BENCH_USAGE")")
  done
  rm -f "$BENCH_USAGE"
  local cpu_a cpu_a_min cpu_b cpu_b_min mem_a mem_a_min mem_b mem_b_min wall_a wall_b cpu_paired mem_paired
  read -r cpu_a cpu_a_min < <(usage_column 1 "${a[@]}" | stats)
  read -r cpu_b cpu_b_min < <(usage_column 1 "${b[@]}" | stats)
  read -r mem_a mem_a_min < <(usage_column 2 "${a[@]}" | stats)
  read -r mem_b mem_b_min < <(usage_column 2 "${b[@]}" | stats)
  read -r wall_a _ < <(usage_column 3 "${a[@]}" | stats)
  read -r wall_b _ < <(usage_column 3 "${b[@]}" | stats)
  cpu_paired=$(paste <(usage_column 1 "${a[@]}") <(usage_column 1 "${b[@]}") | paired_ratio)
  mem_paired=$(paste <(usage_column 2 "${a[@]}") <(usage_column 2 "${b[@]}") | paired_ratio)
  # stats divides by 1000: CPU time in ms, memory in MiB (roughly: KiB / 1000).
  awk -v na="$name_a" -v nb="$name_b" -v ca="$cpu_a" -v cam="$cpu_a_min" -v cb="$cpu_b" -v cbm="$cpu_b_min" \
    -v ma="$mem_a" -v mam="$mem_a_min" -v mb="$mem_b" -v mbm="$mem_b_min" -v wa="$wall_a" -v wb="$wall_b" \
    -v ct="$cpu_target" -v mt="$memory_target" -v cp="$cpu_paired" -v mp="$mem_paired" 'BEGIN {
    k = 1000 / 1024
    printf "%-12s CPU median %8.1f ms (least %.1f), peak memory median %6.1f MiB (least %.1f), wall %.1f s\n",
      na, ca, cam, ma * k, mam * k, wa / 1000
    printf "%-12s CPU median %8.1f ms (least %.1f), peak memory median %6.1f MiB (least %.1f), wall %.1f s\n",
      nb, cb, cbm, mb * k, mbm * k, wb / 1000
    r = ca / cb
    printf "CPU time    ratio %s/%s %.3f (target: at most %.2f, %s), median of paired ratios %.3f\n",
      na, nb, r, ct, r <= ct ? "met" : "NOT met", cp / 1000
    r = ma / mb
    printf "peak memory ratio %s/%s %.3f (target: at most %.2f, %s), median of paired ratios %.3f\n",
      na, nb, r, mt, r <= mt ? "met" : "NOT met", mp / 1000
  }'
  other_work "$start_ns" "$machine_start" "$own_start"
}

# CPU milliseconds of each thread of process $1 so far (the scheduler's own
# nanosecond count), added up by name.
cpu_by_thread() {
  for task in /proc/"$1"/task/*; do
    echo "$(cat "$task/comm") $(cut -d' ' -f1 "$task/schedstat")"
  done | awk '{ ms[$1] += $2 / 1e6 } END { for (n in ms) printf " %s %.1f ms,", n, ms[n] }'
}
