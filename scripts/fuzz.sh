#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the libFuzzer targets (clang, ASan, UBSan; either stops the run at
# its first error and leaves the input) and runs each for a fixed time,
# starting from its committed corpus; prints executions and coverage. Every
# folder of fuzz/corpus is a target's corpus and names it.
# Usage: scripts/fuzz.sh [SECONDS_EACH] (default 60). VELK_FUZZ_BUILD names
# another build folder for the fuzz preset (default build/fuzz).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
build=${VELK_FUZZ_BUILD:-build/fuzz}
targets=()
for corpus in fuzz/corpus/*/; do
  targets+=("$(basename "$corpus")")
done
cmake --preset fuzz -B "$build" >/dev/null
cmake --build "$build" --target "${targets[@]/#/fuzz_}" >/dev/null
work=$build-run
printf '%-12s %10s %8s %8s\n' target executions coverage features
for target in "${targets[@]}"; do
  mkdir -p "$work/$target"
  cp -n fuzz/corpus/$target/* "$work/$target/" 2>/dev/null || true
  log="$work/$target.log"
  if ! "$build/fuzz/fuzz_$target" "$work/$target" -max_total_time="$seconds" -print_final_stats=1 \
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
