#!/usr/bin/env bash
# Checks that runs of with-wine.sh sharing one Wine prefix never stop each other: two runs that
# overlap, the later one ending first and then the earlier one ending first, both finish, and no
# server is left once the last has ended. Also checks that a run that cannot go on says why.
# Argument: a directory in which the check makes a work directory of its own (its Wine prefix,
# the holders' fifos and marks), removed at its end: checks run side by side (two make test in one
# build directory) never share a fifo, and each finds no server but its own runs'.
set -uo pipefail

[ $# -eq 1 ] || {
  echo "usage: $0 DIR" >&2
  exit 2
}
work=$(mkdir -p "$1" && mktemp -d "$(cd "$1" && pwd)/with-wine-check.XXXXXX") || exit 2
ww="$(cd "$(dirname "$0")" && pwd)/with-wine.sh"
export WINEPREFIX="$work/prefix"
limit=120 # seconds any one step may take; only ends a hung check

fail() {
  echo "check-with-wine: $*" >&2
  exit 1
}

# However the check ends, the holders' fifos are closed (their Wine processes end), the holders
# are waited for, the check's own server is stopped and waited for (it writes the prefix's
# registry as it ends), and the work directory is removed.
holders=()
cleanup() {
  local fd
  for fd in ${a:-} ${b:-}; do
    eval "exec $fd>&-" 2>/dev/null
  done
  for pid in "${holders[@]}"; do
    wait "$pid" 2>/dev/null
  done
  WINEDEBUG=-all wineserver -k >/dev/null 2>&1
  WINEDEBUG=-all timeout "$limit" wineserver -w >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT

# Starts a run whose Wine process lives until its fifo gets a line; it writes NAME.up once the
# process runs. Its pid goes into the variable named by the second argument.
start_holder() {
  local name=$1
  rm -f "$work/$name.up" "$work/$name.fifo"
  mkfifo "$work/$name.fifo"
  (cd "$work" && exec "$ww" sh -c "timeout $limit wine cmd /c 'echo up>$name.up&set /p line=' <$name.fifo >/dev/null 2>&1") &
  eval "$2=$!"
  holders+=("$!")
  # Open the writing end; the holder's shell opens the reading end.
  eval "exec {$name}>\"$work/$name.fifo\""
  for _ in $(seq $((limit * 5))); do
    [ -f "$work/$name.up" ] && return 0
    sleep 0.2
  done
  fail "the Wine process of run $name did not start"
}

# Lets the holder's Wine process end and expects its run to succeed.
finish_holder() {
  local name=$1 pid=$2 fd
  eval "fd=\$$name"
  echo go >&"$fd"
  eval "exec $fd>&-"
  wait "$pid" || fail "run $name failed with status $?: another run stopped its Wine server"
}

no_server_left() {
  if WINEDEBUG=-all wineserver -k >/dev/null 2>&1; then
    fail "a Wine server was left running after the last run: $1"
  fi
}

# The later run ends first; the earlier one's Wine process must survive it.
start_holder a pid_a
"$ww" wine cmd /c exit 0 >/dev/null 2>&1 || fail "a second run beside a first one failed with status $?"
finish_holder a "$pid_a"
no_server_left "later run ended first"

# The earlier run ends first; the later one's Wine process must survive it.
start_holder a pid_a
start_holder b pid_b
finish_holder a "$pid_a"
finish_holder b "$pid_b"
no_server_left "earlier run ended first"

# A run that cannot go on says why in one line.
err=$(WINEPREFIX=/proc/with-wine-check "$ww" true 2>&1 >/dev/null)
status=$?
[ "$status" -ne 0 ] || fail "a run with an unusable prefix succeeded"
[ "$(printf '%s\n' "$err" | wc -l)" -eq 1 ] && [ "${err#with-wine.sh: }" != "$err" ] ||
  fail "a run with an unusable prefix did not say why in one line: '$err'"

echo "check-with-wine: overlapping runs both finished; the last one stopped the server"
