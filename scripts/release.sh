#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the release artefacts from nothing built, each named with the
# version in VERSION, into build/artefacts/:
#   velkcanopen_VERSION_amd64.deb        the library, header, CMake and pkg-config files
#   velkcanopen-tools_VERSION_amd64.deb  velkcan, velkbridge, velkgate, the data sheets
#   VelkCANopen-VERSION-windows.zip      x86/ and x64/: the DLL, import library, .def, programs
#   velkcanopen-VERSION-py3-none-linux_x86_64.whl  the Python package with the library inside
#   SHA256SUMS
# Usage: scripts/release.sh [--allow-dirty]
# A release comes from committed sources: with uncommitted changes it stops,
# unless --allow-dirty (for a trial). Needs no network beyond what the
# builds themselves need (npm's cache for the dashboard).
set -euo pipefail
cd "$(dirname "$0")/.."
allow_dirty=
for arg in "$@"; do
  case "$arg" in
    --allow-dirty) allow_dirty=1 ;;
    *) echo "release.sh: unknown argument $arg (usage: scripts/release.sh [--allow-dirty])" >&2; exit 2 ;;
  esac
done
if [ -z "$allow_dirty" ] && [ -n "$(git status --porcelain 2>/dev/null)" ]; then
  echo "release.sh: the tree has uncommitted changes (git status): commit them first, or pass --allow-dirty for a trial" >&2
  exit 1
fi
version=$(head -n 1 VERSION)
if ! [[ "$version" =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]]; then
  echo "release.sh: VERSION says '$version', not MAJOR.MINOR.PATCH" >&2
  exit 1
fi
out=build/artefacts
stage=build/artefacts-stage
step() { echo "=== $*"; }
rm -rf "$out" "$stage" build/package build/package-windows build/package-windows-x86
mkdir -p "$out" "$stage"

step "Linux: the library and the programs (build/package)"
cmake --preset package >/dev/null
cmake --build build/package
step "Debian packages"
(cd build/package && cpack -G DEB -B "$PWD/cpack" >/dev/null)
mv build/package/cpack/*.deb "$out/"

# The terms of what the Windows programs have compiled in: CLI11, JSON for
# Modern C++ and MinGW-w64's runtime (its threads library), from the build
# machine's copies.
windows="$stage/windows"
mkdir -p "$windows/include"
for arch in x64 x86; do
  preset=package-windows
  triplet=x86_64-w64-mingw32
  if [ "$arch" = x86 ]; then preset=package-windows-x86 triplet=i686-w64-mingw32; fi
  step "Windows $arch (build/$preset)"
  cmake --preset "$preset" >/dev/null
  cmake --build "build/$preset"
  mkdir -p "$windows/$arch"
  cp "build/$preset/bin/VelkCANopen.dll" "build/$preset/src/libVelkCANopen.dll.a" "$windows/$arch/"
  for program in velkcan velkbridge; do
    "$triplet-strip" -o "$windows/$arch/$program.exe" "build/$preset/bin/$program.exe"
  done
done
cp src/VelkCANopen-x86.def "$windows/x86/VelkCANopen.def"
{
  echo "; The DLL's exports as 64-bit programs link against them: one calling"
  echo "; convention, bare names."
  echo "LIBRARY VelkCANopen.dll"
  echo "EXPORTS"
  grep -E '^[[:space:]]+CAN_' src/VelkCANopen-x86.def | sed -E 's/@[0-9]+[[:space:]]*$//'
} > "$windows/x64/VelkCANopen.def"
cp include/velkcanopen.h "$windows/include/"
# The page for Windows hosts, with the line ends Notepad reads.
sed 's/$/\r/' docs/windows.md > "$windows/README-windows.txt"
sed 's/$/\r/' LICENSE > "$windows/LICENSE.txt"
cmake "-DPARTS=CLI11=/usr/share/doc/libcli11-dev/copyright|JSON for Modern C++=/usr/share/doc/nlohmann-json3-dev/copyright|MinGW-w64 runtime=/usr/share/doc/mingw-w64-common/copyright" \
  "-DOUTPUT=$windows/THIRD-PARTY-NOTICES.txt" -P cmake/terms.cmake
step "VelkCANopen-$version-windows.zip"
(cd "$windows" && zip -q -r -X "$OLDPWD/$out/VelkCANopen-$version-windows.zip" .)

step "Python wheel"
# A copy of the package with the optimised library beside its modules,
# where it is looked for first; the copy keeps the source tree clean.
wheel="$stage/wheel"
mkdir -p "$wheel/python"
cp VERSION "$wheel/"
cp -r python/velkcanopen python/pyproject.toml python/setup.py python/README.md "$wheel/python/"
find "$wheel/python" -name __pycache__ -prune -exec rm -rf {} +
strip --strip-unneeded -o "$wheel/python/velkcanopen/libvelkcanopen.so.0" build/package/src/libvelkcanopen.so.0
/usr/bin/python3 -m pip wheel --quiet --no-deps --no-index --no-build-isolation -w "$wheel/dist" "$wheel/python"
# Built as pure Python, which it is not with the library inside: tagged for
# this platform, any Python 3 (the package loads the library through ctypes).
/usr/bin/python3 -m wheel unpack --dest "$wheel/unpacked" "$wheel/dist/velkcanopen-$version-py3-none-any.whl" >/dev/null
meta="$wheel/unpacked/velkcanopen-$version/velkcanopen-$version.dist-info/WHEEL"
sed -i -e 's/^Root-Is-Purelib: true$/Root-Is-Purelib: false/' -e 's/^Tag: py3-none-any$/Tag: py3-none-linux_x86_64/' "$meta"
/usr/bin/python3 -m wheel pack --dest-dir "$out" "$wheel/unpacked/velkcanopen-$version" >/dev/null

(cd "$out" && sha256sum -- *.deb *.zip *.whl > SHA256SUMS)
rm -rf "$stage"
step "artefacts in $out"
(cd "$out" && ls -l)
