#!/usr/bin/env bash
# Runs every benchmark program of a build directory once, in the same Wine session, shows what
# each prints, and ends with one table of the ROW lines they printed: one row per figure, the
# library's and the baseline's ns/op (median, min-max), their ratio, the goal, and whether the
# row meets it. Run under scripts/with-wine.sh. Fails when a benchmark program fails.
set -euo pipefail

build=${1:-build}
vm=${2:-Android_Bench}
cd "$build"

rows=$(mktemp)
out=$(mktemp)
trap 'rm -f "$rows" "$out"' EXIT

status=0
for program in bench_*.exe; do
  [ -e "$program" ] || continue
  echo "== $program"
  # Into a file, not a pipe: a Wine service started by the program would inherit a pipe and
  # hold it open after the program ends.
  if ! wine "$program" "$vm" >"$out" 2>&1 </dev/null; then
    echo "$program failed"
    status=1
  fi
  grep -v $'^ROW\t' "$out" || true
  grep $'^ROW\t' "$out" >>"$rows" || true
done

echo
awk -F'\t' '
  function spread(min, max) { return sprintf("%.1f-%.1f", min, max) }
  BEGIN {
    format = "%-50s %10s %15s %10s %15s %7s %6s %5s\n"
    printf format, "measured", "library", "(min-max)", "baseline", "(min-max)", "ratio", "goal", "meets"
  }
  {
    # The paired ratio where the program gives one, else the ratio of the two medians.
    ratio = NF >= 10 ? $10 : ($6 > 0 ? $3 / $6 : 0)
    printf format, $2, sprintf("%.1f", $3), spread($4, $5), sprintf("%.1f", $6), spread($7, $8),
      sprintf("%.2f", ratio), sprintf("%.2f", $9), ratio <= $9 ? "yes" : "NO"
  }
  END {
    print "ns/op: median of the rounds, min-max beside it. ratio: library / baseline; for rounds"
    print "taken in turn, the median of the ratios of each library round and its baseline round."
  }
' "$rows"
exit $status
