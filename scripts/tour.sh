#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the library and velkcan, and runs the tour: the whole job on a
# bridge simulated inside the tool. Installs what that build needs first
# when run as root (the compiler, CMake, Ninja, CLI11 and nlohmann-json),
# none of what the tests and velkgate need besides.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
velk_install_missing tour
cmake --preset release >/dev/null
cmake --build --preset release --target velkcan
exec build/release/tools/velkcan --sim tour
