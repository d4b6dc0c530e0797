#!/usr/bin/env bash
# Builds the library and velkcan, and runs the tour: the whole job on a
# bridge simulated inside the tool. Installs missing build packages first
# when run as root.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
velk_install_missing
cmake --preset release >/dev/null
cmake --build --preset release --target velkcan
exec build/release/tools/velkcan --sim tour
