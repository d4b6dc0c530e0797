#!/usr/bin/env bash
# Builds everything and runs the whole test suite four times, always with
# warnings as errors: a debug build, an optimised build (whose warnings
# differ), under AddressSanitizer with UndefinedBehaviorSanitizer, and under
# ThreadSanitizer. Installs missing build tools first when run as root.
set -euo pipefail
cd "$(dirname "$0")/.."

missing=()
command -v cmake >/dev/null || missing+=(cmake)
command -v ninja >/dev/null || missing+=(ninja-build)
command -v g++ >/dev/null || missing+=(g++)
command -v pkg-config >/dev/null || missing+=(pkg-config)
command -v nm >/dev/null || missing+=(binutils)
command -v ip >/dev/null || missing+=(iproute2)  # discovery tests run in network namespaces
[ -f /usr/include/gtest/gtest.h ] || missing+=(libgtest-dev)
[ -f /usr/include/gmock/gmock.h ] || missing+=(libgmock-dev)
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -eq 0 ]; then
    echo "installing: ${missing[*]}"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
  else
    echo "missing packages: ${missing[*]} (install them with apt-get as root)" >&2
    exit 1
  fi
fi

for preset in dev release asan tsan; do
  echo "=== $preset"
  cmake --workflow --preset "$preset"
done
