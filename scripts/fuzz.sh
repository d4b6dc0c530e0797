#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan, UBSan) and runs each for a
# fixed time, starting from its committed corpus; prints executions and
# coverage. Usage: scripts/fuzz.sh [SECONDS_EACH] (default 60).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target fuzz_reassembler fuzz_connection fuzz_datagrams fuzz_sim_decoder fuzz_data_sheet >/dev/null
work=build/fuzz-run
printf '%-12s %10s %8s %8s\n' target executions coverage features
for target in reassembler connection datagrams sim_decoder data_sheet; do
  mkdir -p "$work/$target"
  cp -n fuzz/corpus/$target/* "$work/$target/" 2>/dev/null || true
  log="$work/$target.log"
  if ! build/fuzz/fuzz/fuzz_$target "$work/$target" -max_total_time="$seconds" -print_final_stats=1 \
       -artifact_prefix="$work/$target-" >"$log" 2>&1; then
    echo "fuzz_$target found a failure; see $log" >&2
    tail -n 30 "$log" >&2
    exit 1
  fi
  runs=$(grep -o 'stat::number_of_executed_units: [0-9]*' "$log" | grep -o '[0-9]*$' || echo 0)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -n 1 | grep -o '[0-9]*$' || echo 0)
  ft=$(grep -o 'ft: [0-9]*' "$log" | tail -n 1 | grep -o '[0-9]*$' || echo 0)
  printf '%-12s %10s %8s %8s\n' "$target" "$runs" "$cov" "$ft"
done
