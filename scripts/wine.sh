# SPDX-License-Identifier: MIT
# shellcheck shell=bash
# Sourced by the scripts that run Windows programs under Wine.

# Uses the Wine prefix PATH, made afresh when it was made before 32-bit Wine
# was installed (it then runs no 32-bit program), with no server left
# running from making it.
velk_wine_prefix() {
  export WINEPREFIX="$1" WINEDEBUG=-all
  [ -d "$WINEPREFIX/drive_c/windows/syswow64" ] || rm -rf "$WINEPREFIX"
  wineboot -i >/dev/null 2>&1 </dev/null || true  # makes the prefix
  wineserver -k 2>/dev/null || true
}

# A server that stays up between the programs, and its services started once
# with their output nowhere: a program started while a server that had no
# clients left is shutting down can wait for it forever.
velk_wine_start() {
  wineserver -p
  wineboot >/dev/null 2>&1 </dev/null || true
}
