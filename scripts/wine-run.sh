#!/usr/bin/env bash
# Runs a Windows program of the cross-build under Wine, quietly, in the
# prefix that scripts/check.sh prepared (WINEPREFIX), so no test touches a
# user's own prefix. The program's output goes through a file: services that
# Wine starts on the way must not hold the caller's pipe open after the
# program has ended.
export WINEDEBUG=${WINEDEBUG:--all}
out=$(mktemp)
wine "$@" >"$out" 2>&1 </dev/null
status=$?
cat "$out"
rm -f "$out"
exit $status
