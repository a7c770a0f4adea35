#!/usr/bin/env bash
# Runs every benchmark program of a build directory once, in the same Wine session, and prints one
# table of the ROW lines they printed: one row per figure, the library's and the baseline's time
# per operation (median, min-max), their ratio, the goal, and whether the row meets it, then what
# each row's baseline is. What the programs print besides (their breakdowns, their rows as they
# printed them) goes to a log file in the build directory, whose path ends the output. Run under
# scripts/with-wine.sh.
#
# Each program has BENCH_TIME_LIMIT seconds (default 180); one that does not end by then is
# stopped, reported as failed by name, and the next one runs. The table then holds the rows the
# others printed (and any the stopped one printed before it was stopped). Fails when a program
# failed or was stopped.
set -euo pipefail

build=${1:-build}
# A VM name of this run's own: two runs at once never share the VM's registry keys.
vm=${2:-Android_Bench$$}
limit=${BENCH_TIME_LIMIT:-180}
# One log per run, named by its start and process id, so that runs side by side keep theirs.
log_name=bench-logs/bench-$(date +%Y%m%d-%H%M%S)-$$.log
cd "$build"
mkdir -p bench-logs
log="$build/$log_name"
: >"$log_name"

rows=$(mktemp)
out=$(mktemp)
trap 'rm -f "$rows" "$out"' EXIT

programs=()
for program in bench_*.exe; do
  [ -e "$program" ] && programs+=("$program")
done
echo "bench: ${#programs[@]} programs; their own output goes to $log"

failed=()
n=0
for program in "${programs[@]}"; do
  n=$((n + 1))
  echo "bench: $n/${#programs[@]} $program"
  # Into a file, not a pipe: a Wine service started by the program would inherit a pipe and
  # hold it open after the program ends. timeout ends the program's whole process group, front
  # ends included; -k kills what does not end on the first signal.
  code=0
  timeout -k 10 "$limit" wine "$program" "$vm" >"$out" 2>&1 </dev/null || code=$?
  {
    echo "== $program (exit status $code)"
    cat "$out"
  } >>"$log_name"
  grep $'^ROW\t' "$out" >>"$rows" || true
  if [ "$code" -eq 124 ] || [ "$code" -eq 137 ]; then
    echo "$program FAILED: it did not end within $limit s (BENCH_TIME_LIMIT) and was stopped; going on"
    failed+=("$program (stopped after $limit s)")
  elif [ "$code" -ne 0 ]; then
    echo "$program FAILED: exit status $code; its output is in $log"
    failed+=("$program (exit status $code)")
  fi
done

echo
awk -F'\t' '
  # The unit that fits a row, chosen by its largest median, so that one row reads in one unit.
  function unit_of(ns) { return ns >= 1e6 ? "ms" : ns >= 1e3 ? "µs" : "ns" }
  function scale_of(u) { return u == "ms" ? 1e6 : u == "µs" ? 1e3 : 1 }
  # Three significant digits or so: 9304000 ns reads 9.30 ms, 186082 ns 186 µs.
  function num(v) { return v >= 100 ? sprintf("%.0f", v) : v >= 10 ? sprintf("%.1f", v) : sprintf("%.2f", v) }
  function time(median, min, max, u,    s) {
    s = scale_of(u)
    return num(median / s) " " u " (" num(min / s) "-" num(max / s) ")"
  }
  # Width in characters: "µ" is two bytes to an awk that counts bytes.
  function width(text,    copy, n) {
    copy = text
    n = gsub(/µ/, "", copy)
    return length(copy) + n
  }
  function pad(text, w,    n) {
    n = w - width(text)
    return n > 0 ? text sprintf("%" n "s", "") : text
  }
  function rpad(text, w,    n) {
    n = w - width(text)
    return n > 0 ? sprintf("%" n "s", "") text : text
  }
  # What the goal of a row compares the library with, for a label that does not name it after "vs"
  # or "/": the baseline its program measures, under a name shared by the rows that use it.
  function names_baseline(what) { return what ~ /[ (](vs|\/) / }
  function baseline_of(what) {
    if (what ~ /^InputEnqueueMessage/) {
      return "InputEnqueueMessage: entering a critical section, copying the message into a 64 KiB ring, leaving it"
    }
    if (what ~ /^GlPort register read/) {
      return "GlPort register read: opening the registry key, querying the value, closing the key, directly"
    }
    if (what ~ /^camera frame-ready/) {
      return "camera frame-ready: a 24-byte pipe message there and back plus a copy of the same bytes"
    }
    if (what ~ /^frame mirror copy/) {
      return "frame mirror copy: memcpy of the same bytes into a paging-file view by a thread woken from a 17 ms sleep"
    }
    return what ": see the program'"'"'s own lines in the log"
  }
  {
    n++
    what[n] = $2
    u = unit_of($3 > $6 ? $3 : $6)
    lib[n] = time($3, $4, $5, u)
    base[n] = time($6, $7, $8, u)
    # The paired ratio where the program gives one, else the ratio of the two medians.
    r = NF >= 10 ? $10 : ($6 > 0 ? $3 / $6 : 0)
    ratio[n] = sprintf("%.2f", r)
    goal[n] = sprintf("%.2f", $9)
    meets[n] = r <= $9 ? "yes" : "NO"
  }
  END {
    wl = width("measured"); wa = width("library"); wb = width("baseline")
    for (i = 1; i <= n; i++) {
      if (width(what[i]) > wl) wl = width(what[i])
      if (width(lib[i]) > wa) wa = width(lib[i])
      if (width(base[i]) > wb) wb = width(base[i])
    }
    print pad("measured", wl) "  " pad("library", wa) "  " pad("baseline", wb) "  ratio   goal  meets"
    for (i = 1; i <= n; i++) {
      print pad(what[i], wl) "  " pad(lib[i], wa) "  " pad(base[i], wb) "  " rpad(ratio[i], 5) "  " rpad(goal[i], 5) "  " meets[i]
    }
    print ""
    print "Times per operation: median of the rounds, min-max in parentheses. ratio: library /"
    print "baseline; for rounds taken in turn, the median of the ratios of each library round and its"
    print "baseline round. goal: the highest ratio the row may have. The baseline, measured in the same"
    print "run, is what the platform itself takes for the same work, named after \"vs\" or \"/\" in the"
    print "label; for the other rows:"
    for (i = 1; i <= n; i++) {
      if (!names_baseline(what[i]) && !(baseline_of(what[i]) in shown)) {
        shown[baseline_of(what[i])] = 1
        print "  " baseline_of(what[i])
      }
    }
  }
' "$rows"

echo
echo "The programs' own output (breakdowns, rows as printed): $log"

if [ ${#failed[@]} -ne 0 ]; then
  echo
  for entry in "${failed[@]}"; do
    echo "failed: $entry"
  done
  exit 1
fi
