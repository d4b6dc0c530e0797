#!/usr/bin/env bash
# Builds everything and runs the whole test suite four times, always with
# warnings as errors: a debug build, an optimised build (whose warnings
# differ), under AddressSanitizer with UndefinedBehaviorSanitizer, and under
# ThreadSanitizer. Installs missing build packages first when run as root.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
velk_install_missing

for preset in dev release asan tsan; do
  echo "=== $preset"
  cmake --workflow --preset "$preset"
done
