#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds everything and runs the whole test suite, always with warnings as
# errors: a debug build and the Python package's tests over it, an optimised
# build (whose warnings differ), under AddressSanitizer with
# UndefinedBehaviorSanitizer (which replays the fuzz corpora), under
# ThreadSanitizer, a short run of every fuzz target, and the 64- and 32-bit
# Windows DLLs and suites cross-built with MinGW-w64 and run under Wine;
# before all that, that the code is formatted as .clang-format says, the
# release artefacts built, installed and used (scripts/release.sh and
# scripts/test-release.sh), and a plain CMake build with Makefiles and no
# preset.
# Installs missing packages first when run as root.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
. scripts/wine.sh
velk_install_missing windows

echo "=== the code follows .clang-format"
git ls-files '*.c' '*.h' '*.cpp' '*.cpp.in' | xargs clang-format --dry-run --Werror

echo "=== every source file names its licence"
/usr/bin/python3 scripts/spdx.py

# First, while the clone is as committed: a release is made from nothing
# but committed sources.
echo "=== the release artefacts, built from nothing"
bash scripts/release.sh
echo "=== the release artefacts, installed, used and removed"
bash scripts/test-release.sh

# What a newcomer types, without a preset: Makefiles, the default build
# type, tests that find what they need without one. Built afresh, with one
# test of the tool it made.
echo "=== a plain CMake build (Unix Makefiles, no preset)"
rm -rf build/plain
cmake -S . -B build/plain -G "Unix Makefiles" >/dev/null
cmake --build build/plain -j "$(nproc)"
ctest --test-dir build/plain -R '^Velkcan\.TheTourRunsToItsEnd$' --no-tests=error

for preset in dev release asan tsan; do
  echo "=== $preset"
  cmake --workflow --preset "$preset"
done

echo "=== the Python package, over the debug build"
VELK_BUILD_DIR="$PWD/build/dev" /usr/bin/python3 -m pytest -q -p no:cacheprovider python/tests
# Its type hints, which its users' checkers read (it ships py.typed).
/usr/bin/python3 -m mypy --strict --no-incremental python/velkcanopen

echo "=== a short run of every fuzz target"
bash scripts/fuzz.sh 15

# A prefix of the build tree's own, and its server running before the build:
# test discovery runs the test programs under Wine at build time.
trap 'wineserver -k 2>/dev/null || true' EXIT
for preset in windows windows-x86; do
  echo "=== $preset (under Wine)"
  velk_wine_prefix "$PWD/build/wineprefix"
  velk_wine_start
  cmake --workflow --preset "$preset"
  wineserver -k 2>/dev/null || true
done

# Discovery of the Windows build, in network namespaces with a Wine server
# started inside each (needs root, as the native namespace tests do).
if [ "$(id -u)" -eq 0 ]; then
  velk_wine_prefix "$PWD/build/wineprefix-netns"
  for preset in windows windows-x86; do
    echo "=== $preset discovery in network namespaces (under Wine)"
    VELK_WINDOWS_PROBE="$PWD/build/$preset/bin/discovery_probe.exe" build/dev/tests/netns_tests \
      --gtest_filter='TwoNamespaces.Discovery*:TwoNamespaces.Odd*:TwoNamespaces.Assignment*'
  done
else
  echo "skipping Windows discovery in network namespaces: needs root"
fi
