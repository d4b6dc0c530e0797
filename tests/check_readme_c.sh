#!/bin/sh
# SPDX-License-Identifier: MIT
# Compiles every C example of the README and of the pages in docs/ (syntax
# and warnings only), so that the examples users copy stay true to the
# header. Examples that include
# <windows.h> are compiled by the Windows builds ("windows"), the others by
# the rest.
# Usage: check_readme_c.sh SOURCE_DIR COMPILER INCLUDE_DIR WORK_DIR [windows]
set -eu
source=$1 compiler=$2 include=$3 work=$4 target=${5:-}
mkdir -p "$work"
rm -f "$work"/readme_example_*.c
awk -v dir="$work" '
  /^```c$/ { n++; file = sprintf("%s/readme_example_%d.c", dir, n); inside = 1; next }
  /^```/ { inside = 0; next }
  inside { print > file }
' "$source/README.md" "$source"/docs/*.md
checked=0
for example in "$work"/readme_example_*.c; do
  [ -e "$example" ] || break
  if grep -q '#include <windows.h>' "$example"; then
    [ "$target" = windows ] || continue
  else
    [ "$target" = windows ] && continue
  fi
  if ! "$compiler" -std=c99 -fsyntax-only -Wall -Wextra -Wconversion -Werror -I"$include" "$example"; then
    echo "the documentation's example $(basename "$example") does not compile:" >&2
    cat "$example" >&2
    exit 1
  fi
  checked=$((checked + 1))
done
if [ "$checked" -eq 0 ]; then
  echo "no C example in $source/README.md or $source/docs for this build" >&2
  exit 1
fi
echo "$checked examples compile"
