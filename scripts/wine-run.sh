#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs a Windows program of the cross-build under Wine, quietly, in the
# prefix that scripts/check.sh prepared (WINEPREFIX), so no test touches a
# user's own prefix. The program's output goes through a file: services that
# Wine starts on the way must not hold the caller's pipe open after the
# program has ended.
export WINEDEBUG=${WINEDEBUG:--all}
out=$(mktemp)
# Under load Wine now and then fails to start a program at all ("could not
# be started"): the program never ran, so running it again hides nothing.
for attempt in 1 2 3; do
  wine "$@" >"$out" 2>&1 </dev/null
  status=$?
  [ $status -ne 0 ] && grep -q '^Application could not be started' "$out" || break
  echo "wine-run: $1 could not be started (attempt $attempt)" >&2
  sleep 1
done
cat "$out"
# A program that crashed on a thread other than its first can still end
# with status 0 under Wine: Wine's crash report is what tells.
if [ $status -eq 0 ] && grep -q -e '^wine: Unhandled ' -e '^Unhandled exception: ' "$out"; then
  echo "wine-run: $1 crashed (see Wine's report above)" >&2
  status=1
fi
rm -f "$out"
exit $status
