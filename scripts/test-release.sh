#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the release artefacts as their users do, uses them, and takes
# them away again: the two Debian packages on this machine (needs root;
# they must not be installed already), the Windows zip under 64- and 32-bit
# Wine, the wheel in a fresh virtual environment.
# Usage: scripts/test-release.sh [ARTEFACTS]  (default build/artefacts, as
# scripts/release.sh leaves them, with its build/package beside them)
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build/artefacts}
version=$(head -n 1 VERSION)
deb_library="$dir/velkcanopen_${version}_amd64.deb"
deb_programs="$dir/velkcanopen-tools_${version}_amd64.deb"
zip="$dir/VelkCANopen-$version-windows.zip"
wheel="$dir/velkcanopen-$version-py3-none-linux_x86_64.whl"
simulator=${VELKBRIDGE:-build/package/sim/velkbridge}
work=$(mktemp -d)
bridge_pid=
installed=
wine_started=
step() { echo "=== $*"; }
fail() {
  echo "test-release.sh: $*" >&2
  exit 1
}
cleanup() {
  if [ -n "$bridge_pid" ]; then kill "$bridge_pid" 2>/dev/null || true; wait "$bridge_pid" 2>/dev/null || true; fi
  if [ -n "$installed" ]; then apt-get purge -y -qq velkcanopen-tools velkcanopen >/dev/null 2>&1 || true; fi
  if [ -n "$wine_started" ]; then wineserver -k 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

for file in "$deb_library" "$deb_programs" "$zip" "$wheel" "$dir/SHA256SUMS" "$simulator"; do
  [ -f "$file" ] || fail "$file is missing: run scripts/release.sh first"
done
step "the sums"
(cd "$dir" && sha256sum --quiet --check SHA256SUMS) || fail "$dir/SHA256SUMS does not match the artefacts"

# A simulated bridge on a loopback address of the test's own.
address=127.$((RANDOM % 200 + 20)).$((RANDOM % 250 + 1)).$((RANDOM % 250 + 1))
"$simulator" --address "$address" --pdo 0x181:8:100 </dev/null >"$work/bridge.log" 2>&1 &
bridge_pid=$!
for _ in $(seq 50); do
  grep -q "listening" "$work/bridge.log" && break
  kill -0 "$bridge_pid" 2>/dev/null || fail "the simulator did not start: $(cat "$work/bridge.log")"
  sleep 0.1
done

# The README's first block of C, the one under "From C".
awk '/^```c$/ && !done { on = 1; next } on && /^```$/ { on = 0; done = 1 } on' README.md >"$work/example.c"
cat >"$work/version.c" <<'EOF'
#include <stdio.h>
#include <velkcanopen.h>

int main(void) {
    int32_t major, minor, patch;
    if (CAN_GetLibraryVersion(&major, &minor, &patch) != VELK_OK) return 1;
    printf("%d.%d.%d\n", major, minor, patch);
    return 0;
}
EOF

if [ "$(id -u)" -ne 0 ]; then
  echo "skipping the Debian packages: installing them needs root"
else
  step "the Debian packages, installed"
  for package in velkcanopen velkcanopen-tools; do
    if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "ok installed"; then
      fail "$package is installed on this machine already; the test installs and removes its own (apt-get purge $package)"
    fi
  done
  installed=1
  apt-get install -y -qq --no-install-recommends "./$deb_library" "./$deb_programs" >"$work/apt.log" 2>&1 ||
    fail "apt-get install failed: $(cat "$work/apt.log")"
  info=$(/usr/bin/velkcan --sim info)
  echo "$info" | grep -q "^firmware  *[0-9]" || fail "velkcan --sim info from /usr/bin said: $info"
  echo "$info" | grep -q "^library  *$version$" || fail "velkcan --sim info from /usr/bin did not load library $version: $info"
  /usr/bin/velkcan --bridge "$address" info | grep -q "^firmware  *1\.0" || fail "velkcan did not reach the simulator"
  if dpkg -L velkcanopen-tools | grep -qx /usr/bin/velkgate; then
    /usr/bin/velkgate --help >/dev/null || fail "velkgate from /usr/bin does not start"
  else
    echo "velkgate is not in the package: it was built without libmosquitto"
  fi
  [ -f /usr/share/velkcanopen/eds/velk_io.eds ] || fail "the data sheets are not in /usr/share/velkcanopen/eds"
  for page in velkcanopen/README.md velkcanopen/library.md velkcanopen-tools/velkcan.md velkcanopen-tools/velkgate.md; do
    [ -f "/usr/share/doc/$page" ] || fail "the documentation page /usr/share/doc/$page is not installed"
  done
  for program in velkcan velkbridge; do
    [ -f "/usr/share/man/man1/$program.1.gz" ] || fail "the manual page of $program is not installed"
  done
  # The README's example and a program that runs, built with pkg-config.
  flags_text=$(pkg-config --cflags --libs velkcanopen) || fail "pkg-config does not find the installed velkcanopen"
  read -ra flags <<<"$flags_text"
  cc -Wall -Werror -o "$work/example" "$work/example.c" "${flags[@]}" ||
    fail "the README's C example does not build against the installed header with pkg-config"
  cc -Wall -Werror -o "$work/version" "$work/version.c" "${flags[@]}"
  [ "$("$work/version")" = "$version" ] || fail "a program built with pkg-config does not load library $version"
  # And with CMake's package.
  mkdir -p "$work/cmake"
  cp "$work/version.c" "$work/cmake/"
  cat >"$work/cmake/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.25)
project(release_check C)
find_package(VelkCANopen REQUIRED)
add_executable(version version.c)
target_link_libraries(version PRIVATE VelkCANopen::velkcanopen)
EOF
  cmake -S "$work/cmake" -B "$work/cmake/build" >"$work/cmake.log" 2>&1 && cmake --build "$work/cmake/build" >>"$work/cmake.log" 2>&1 ||
    fail "find_package(VelkCANopen) against the installed files failed: $(cat "$work/cmake.log")"
  [ "$("$work/cmake/build/version")" = "$version" ] || fail "a program built with find_package does not load library $version"
  step "the Debian packages, removed"
  listed=$(dpkg -L velkcanopen velkcanopen-tools)
  apt-get purge -y -qq velkcanopen-tools velkcanopen >"$work/apt.log" 2>&1 || fail "apt-get purge failed: $(cat "$work/apt.log")"
  installed=
  while IFS= read -r path; do
    if [ -e "$path" ] && [ ! -d "$path" ]; then fail "$path is left after the packages were purged"; fi
  done <<<"$listed"
  if pkg-config --exists velkcanopen 2>/dev/null; then fail "pkg-config still finds velkcanopen"; fi
fi

step "the Windows zip, under Wine"
mkdir -p "$work/zip"
unzip -q "$zip" -d "$work/zip"
for file in include/velkcanopen.h README-windows.txt LICENSE.txt THIRD-PARTY-NOTICES.txt \
  x64/VelkCANopen.dll x64/libVelkCANopen.dll.a x64/VelkCANopen.def x64/velkcan.exe x64/velkbridge.exe \
  x86/VelkCANopen.dll x86/libVelkCANopen.dll.a x86/VelkCANopen.def x86/velkcan.exe x86/velkbridge.exe; do
  [ -f "$work/zip/$file" ] || fail "$file is not in $zip"
done
. scripts/wine.sh
velk_wine_prefix "$PWD/build/wineprefix"
velk_wine_start
wine_started=1
for arch in x64 x86; do
  triplet=x86_64-w64-mingw32
  [ "$arch" = x86 ] && triplet=i686-w64-mingw32
  # The DLL exports what its .def names, by bare name.
  exported=$("$triplet-objdump" -p "$work/zip/$arch/VelkCANopen.dll" | awk '/\[Ordinal\/Name Pointer\] Table/ { on = 1; next } on && /\]/ { print $NF } on && !/\]/ { on = 0 }' | sort)
  defined=$(grep -E '^[[:space:]]+CAN_' "$work/zip/$arch/VelkCANopen.def" | sed -E 's/^[[:space:]]+//; s/@[0-9]+[[:space:]]*$//' | sort)
  [ -n "$exported" ] && [ "$exported" = "$defined" ] || fail "$arch/VelkCANopen.dll exports other names than its .def: $(diff <(echo "$exported") <(echo "$defined") || true)"
  output=$(cd "$work/zip/$arch" && timeout 120 wine ./velkcan.exe --bridge "$address" info 2>&1 | tr -d '\r') ||
    fail "$arch/velkcan.exe under Wine failed: $output"
  echo "$output" | grep -q "^firmware  *1\.0" || fail "$arch/velkcan.exe under Wine said: $output"
  echo "$output" | grep -q "^library  *$version$" || fail "$arch/velkcan.exe did not load DLL $version: $output"
  echo "$arch: $(echo "$output" | grep '^library')"
done
wineserver -k 2>/dev/null || true
wine_started=

step "the wheel, in a fresh virtual environment"
/usr/bin/python3 -m venv "$work/env"
"$work/env/bin/python" -m pip install --quiet --no-index "$wheel"
loaded=$(cd "$work" && env -u VELKCANOPEN_LIBRARY -u PYTHONPATH "$work/env/bin/python" -c \
  "import velkcanopen, velkcanopen._library as l; print(velkcanopen.__version__, l.library().path)")
case "$loaded" in
  "$version $work/env/"*) ;;
  *) fail "the wheel's package did not load its own library: $loaded" ;;
esac
# The README's Python example, from the top of the project as it says.
awk '/^```python$/ { on = 1; next } on && /^```$/ { exit } on' README.md >"$work/example.py"
output=$(env -u VELKCANOPEN_LIBRARY -u PYTHONPATH VELK_BRIDGE="$address" timeout 120 "$work/env/bin/python" "$work/example.py" 2>&1) ||
  fail "the README's Python example failed: $output"
echo "$output" | head -n 2 | tr '\n' ' ' | grep -q "^firmware (1, 0) nodes \[1, 2, 3\]" || fail "the README's Python example said: $output"
echo "$output" | grep -q "^PDO 0x181 " || fail "the README's Python example saw no PDO: $output"
echo "all artefacts of $version installed, used and removed"
