#!/usr/bin/env bash
# Runs a command with a Wine prefix of the project's own and a Wine server started here, its
# output kept away from ours, and stopped on every way out.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
export WINEPREFIX="${WINEPREFIX:-$root/build/wineprefix}"
export WINEDLLOVERRIDES="mscoree=;mshtml="
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEARCH=win32

stop() { wineserver -k >/dev/null 2>&1 || true; }
trap stop EXIT

mkdir -p "$WINEPREFIX"
wineserver -p </dev/null >/dev/null 2>&1
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "creating the Wine prefix in $WINEPREFIX"
fi
# Booting the prefix starts Wine's own services here, with their output away from ours; started
# later by a test they would inherit its output and hold a reading pipe open.
wineboot </dev/null >/dev/null 2>&1
"$@"
