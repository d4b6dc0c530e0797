#!/usr/bin/env bash
# Runs a Windows program of the cross-build under Wine, quietly, in the
# prefix that scripts/check.sh prepared (WINEPREFIX), so no test touches a
# user's own prefix.
export WINEDEBUG=${WINEDEBUG:--all}
exec wine "$@"
