#!/bin/sh
# Host instructions per emulated CPU cycle, counted by callgrind (steady on a loaded machine),
# for the machine's workloads and the bare CPU, with sim65 on the same cc65 program beside it.
#   bench/core/machine_cost.sh BUILD_DIR [CYCLES] [--no-sim65]
# sim65 runs its whole program (about 330 million cycles), which takes minutes under callgrind.
set -eu
build=${1:?build folder}
cycles=${2:-8000000}
cost=$build/bench/core/core_machine_cost
workload=$build/bench/core/cpu_workload.sim
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

instructions() {  # the "summary:" / "totals:" line of a callgrind output file
  grep -E '^(summary|totals):' "$1" | tail -1 | awk '{print $2}'
}

printf '%-8s %12s %14s %10s\n' workload cycles instructions per_cycle
for w in busy bt_irq lcd idle cpu; do
  ran=$(valgrind --tool=callgrind --callgrind-out-file="$out/$w" --collect-atstart=no \
        --toggle-collect='*measured_run*' --toggle-collect='*measured_cpu_run*' "$cost" "$w" "$cycles" 2>/dev/null) || {
    printf '%-8s skipped\n' "$w"; continue; }
  n=$(instructions "$out/$w")
  printf '%-8s %12s %14s %10.2f\n' "$w" "$ran" "$n" "$(awk "BEGIN{print $n / $ran}")"
done
if [ "${3:-}" != --no-sim65 ] && command -v sim65 >/dev/null && [ -f "$workload" ]; then
  # sim65 runs the program once: its start-up is counted too, and is small beside the run.
  line=$(valgrind --tool=callgrind --callgrind-out-file="$out/sim65" sim65 -c "$workload" 2>/dev/null | tail -1)
  ran=${line% cycles}
  ran=${ran##* }
  n=$(instructions "$out/sim65")
  printf '%-8s %12s %14s %10.2f\n' sim65 "$ran" "$n" "$(awk "BEGIN{print $n / $ran}")"
fi
