#!/usr/bin/env bash
# Builds everything and runs the whole test suite, always with warnings as
# errors: a debug build, an optimised build (whose warnings differ), under
# AddressSanitizer with UndefinedBehaviorSanitizer (which replays the fuzz
# corpora), under ThreadSanitizer, a short run of every fuzz target, and the
# Windows DLL and suite cross-built with MinGW-w64 and run under Wine; before
# all that, that the code is formatted as .clang-format says. Installs
# missing packages first when run as root.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
velk_install_missing windows

echo "=== the code follows .clang-format"
git ls-files '*.c' '*.h' '*.cpp' '*.cpp.in' | xargs clang-format --dry-run --Werror

for preset in dev release asan tsan; do
  echo "=== $preset"
  cmake --workflow --preset "$preset"
done

echo "=== a short run of every fuzz target"
bash scripts/fuzz.sh 15

echo "=== windows (under Wine)"
# A prefix of the build tree's own, and its server running before the build:
# test discovery runs the test programs under Wine at build time.
export WINEPREFIX="$PWD/build/wineprefix" WINEDEBUG=-all
trap 'wineserver -k 2>/dev/null || true' EXIT
wineboot -i >/dev/null 2>&1 </dev/null || true  # makes the prefix
wineserver -k 2>/dev/null || true
wineserver -p
# Its services, started once with their output nowhere.
wineboot >/dev/null 2>&1 </dev/null || true
cmake --workflow --preset windows
wineserver -k 2>/dev/null || true

# Discovery of the Windows build, in network namespaces with a Wine server
# started inside each (needs root, as the native namespace tests do).
if [ "$(id -u)" -eq 0 ]; then
  echo "=== windows discovery in network namespaces (under Wine)"
  export WINEPREFIX="$PWD/build/wineprefix-netns"
  wineboot -i >/dev/null 2>&1 || true
  wineserver -k 2>/dev/null || true
  VELK_WINDOWS_PROBE="$PWD/build/windows/bin/discovery_probe.exe" build/dev/tests/netns_tests \
    --gtest_filter='TwoNamespaces.Discovery*:TwoNamespaces.Odd*:TwoNamespaces.Assignment*'
else
  echo "skipping Windows discovery in network namespaces: needs root"
fi
