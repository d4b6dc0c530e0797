#!/bin/sh
# SPDX-License-Identifier: MIT
# Installs the build into a scratch prefix and builds a user's project
# against it, through the CMake package and through pkg-config.
set -eu
build=$1; source=$2; scratch=$3
rm -rf "$scratch"
cmake --install "$build" --prefix "$scratch/prefix" >/dev/null
cmake -S "$source/tests/consumer" -B "$scratch/consumer" -DCMAKE_PREFIX_PATH="$scratch/prefix" >/dev/null
cmake --build "$scratch/consumer" >/dev/null
LD_LIBRARY_PATH="$scratch/prefix/lib" "$scratch/consumer/consumer"
libdir=$(ls -d "$scratch/prefix"/lib*/pkgconfig | head -n 1)
flags=$(PKG_CONFIG_PATH="$libdir" pkg-config --cflags --libs velkcanopen)
cc "$source/tests/consumer/main.c" $flags -o "$scratch/pc-consumer"
LD_LIBRARY_PATH="$scratch/prefix/lib" "$scratch/pc-consumer"
rm -rf "$scratch"
echo "installed library found by CMake and by pkg-config"
