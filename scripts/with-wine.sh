#!/usr/bin/env bash
# Runs a command with a Wine prefix of the project's own and a Wine server whose output is kept
# away from ours. Several runs may share one prefix at the same time (make demo while make test
# runs): the first one starts the server, later ones use it, and the last one to end stops it.
# Whenever it cannot go on, it says why in one line on standard error and fails.
set -uo pipefail

me=with-wine.sh
die() {
  echo "$me: $*" >&2
  exit 1
}

root=$(cd "$(dirname "$0")/.." && pwd)
export WINEPREFIX="${WINEPREFIX:-$root/build/wineprefix}"
export WINEDLLOVERRIDES="mscoree=;mshtml="
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEARCH=win32
lock_wait=300 # seconds another run may take to start or stop the server

for tool in wine wineserver wineboot flock; do
  command -v "$tool" >/dev/null 2>&1 || die "$tool not found: install it as root with: sudo scripts/install-deps.sh, or su -c 'scripts/install-deps.sh'"
done
mkdir -p "$WINEPREFIX" 2>/dev/null || die "cannot create the Wine prefix directory $WINEPREFIX"
# Wine refuses a prefix that belongs to someone else, for example one made by an earlier run as
# root.
[ -O "$WINEPREFIX" ] || die "$WINEPREFIX belongs to $(stat -c %U "$WINEPREFIX"), not to $(id -un): remove it (rm -rf $WINEPREFIX) and run again"

# Every run holds a shared lock on the users file while it runs; the start lock lets one run at a
# time start or stop the server. The kernel drops both when a run dies, however it dies. The
# server, Wine's services and the command get neither descriptor, so only this script holds them.
exec 8>"$WINEPREFIX/.with-wine-users.lock" || die "cannot open a lock file in $WINEPREFIX"
exec 9>"$WINEPREFIX/.with-wine-start.lock" || die "cannot open a lock file in $WINEPREFIX"

take_start_lock() {
  flock -w "$lock_wait" 9 ||
    die "another run has been starting or stopping the Wine server of $WINEPREFIX for ${lock_wait} s; giving up"
}

leave() {
  local status=$?
  trap - EXIT
  if ! flock -w "$lock_wait" 9; then
    echo "$me: could not take the start lock to stop the Wine server of $WINEPREFIX" >&2
    exit $((status == 0 ? 1 : status))
  fi
  flock -u 8
  # Nobody else holds the users lock: this was the last run, and it stops the server.
  if flock -n -x 8; then
    wineserver -k </dev/null >/dev/null 2>&1 8>&- 9>&-
  fi
  exit "$status"
}

take_start_lock
first=no
if flock -n -x 8; then
  first=yes
fi
flock -s 8 || die "cannot share the users lock of $WINEPREFIX"
trap leave EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

# Status 2: a server of this prefix is already running (another run's, or one left behind by a
# run that was killed); it is used as it is and stopped by the last run.
wineserver -p </dev/null >/dev/null 2>&1 8>&- 9>&-
started=$?
if [ "$started" -ne 0 ] && [ "$started" -ne 2 ]; then
  die "cannot start the Wine server for $WINEPREFIX (wineserver -p exited with $started)"
fi
if [ "$first" = yes ] || [ ! -f "$WINEPREFIX/system.reg" ]; then
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    echo "creating the Wine prefix in $WINEPREFIX"
  fi
  # Booting the prefix starts Wine's own services now, with their output away from ours; started
  # later by a test they would inherit its output and hold a reading pipe open.
  wineboot </dev/null >/dev/null 2>&1 8>&- 9>&- ||
    die "wineboot failed in $WINEPREFIX (exit status $?)"
fi
flock -u 9

"$@" 8>&- 9>&-
