#!/usr/bin/env bash
# Applies a list of single-line changes to a scratch copy of the tree, one at a time, rebuilds,
# runs the named test program under a time limit and says whether a test caught the change.
#
#   scripts/mutate.sh scripts/mutants/sensor.txt [more lists...]
#
# A list holds blocks separated by blank lines:
#   ## what the change does
#   file: devices/sensor/sensor_device.cpp
#   from: exact text on one line, found exactly once in the file
#   to: its replacement (empty drops the step)
#   test: sensor_tests [--gtest_filter=Pattern]
#
# KILLED: the test program failed or passed its time limit; SURVIVED: it passed; NO BUILD: the
# change does not compile; BAD: the from text is not found exactly once. The copy and its build
# live in $MUTATE_DIR (default build-mutants/ in the tree), so a repeated pass only rebuilds
# what a change touches. Exits non-zero when a change survived or could not be applied.
set -uo pipefail

me=mutate.sh
[ $# -ge 1 ] || {
  echo "usage: $me LIST [LIST...]" >&2
  exit 2
}
top=$(git rev-parse --show-toplevel 2>/dev/null) || {
  echo "$me: run it inside the project's tree" >&2
  exit 2
}
limit=${MUTATE_TIME_LIMIT:-120} # seconds a test program may take before it counts as caught
work=${MUTATE_DIR:-$top/build-mutants}
src=$work/src
build=$work/build
jobs=${JOBS:-4}
mkdir -p "$src"

# The scratch copy: tracked and new files of the tree as they are now, uncommitted changes
# included. Only files that differ from the copy are written, with a new time, so that the
# scratch build rebuilds exactly what changed since the last pass, whatever the files' own times;
# files the tree no longer has are removed.
incoming=$work/incoming
rm -rf "$incoming"
mkdir -p "$incoming"
(cd "$top" && git ls-files -z -co --exclude-standard) |
  (cd "$top" && tar --null -T - -cf -) | (cd "$incoming" && tar -xf -)
(cd "$incoming" && find . -type f -print0) | while IFS= read -r -d '' f; do
  if ! cmp -s "$incoming/$f" "$src/$f"; then
    mkdir -p "$(dirname "$src/$f")"
    cp "$incoming/$f" "$src/$f"
  fi
done
(cd "$src" && find . -type f -print0) | while IFS= read -r -d '' f; do
  [ -e "$incoming/$f" ] || rm -f "$src/$f"
done
rm -rf "$incoming"
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$src" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$src/cmake/mingw-i686.cmake" \
    -DCMAKE_BUILD_TYPE=Release >/dev/null || exit 1
fi
cmake --build "$build" -j "$jobs" >/dev/null || {
  echo "$me: the unchanged tree does not build in $build" >&2
  exit 1
}
export WINEPREFIX=$build/wineprefix

# Replaces the from text by the to text; 0 when it was found exactly once.
apply() {
  python3 - "$1" "$2" "$3" <<'PY'
import sys
path, old, new = sys.argv[1], sys.argv[2], sys.argv[3]
text = open(path, encoding="utf-8").read()
if not old or text.count(old) != 1:
    sys.exit(1)
open(path, "w", encoding="utf-8").write(text.replace(old, new, 1))
PY
}

survived=0
bad=0
run_one() {
  local title=$1 file=$2 from=$3 to=$4 test=$5
  local verdict start=$SECONDS
  local program=${test%% *} args=""
  [ "$program" != "$test" ] && args=${test#* }
  cp "$src/$file" "$work/original" 2>/dev/null || {
    printf '%-9s %4s  %s (no file %s)\n' BAD - "$title" "$file"
    bad=$((bad + 1))
    return
  }
  if ! apply "$src/$file" "$from" "$to"; then
    verdict=BAD
    bad=$((bad + 1))
  # Neither the build nor the program may read the list this loop reads from its input: a
  # program that reads its standard input would swallow the blocks after this one.
  elif ! cmake --build "$build" -j "$jobs" </dev/null >"$work/build.log" 2>&1; then
    verdict="NO BUILD"
  elif "$src/scripts/with-wine.sh" sh -c "cd '$build' && timeout -k 5 $limit wine $program.exe $args" \
    </dev/null >"$work/last.log" 2>&1; then
    verdict=SURVIVED
    survived=$((survived + 1))
  else
    verdict=KILLED
  fi
  cp "$work/original" "$src/$file"
  printf '%-9s %4ss  %s  [%s]\n' "$verdict" $((SECONDS - start)) "$title" "$test"
}

for list in "$@"; do
  echo "== $list"
  title="" file="" from="" to="" test="" have_to=no
  flush() {
    if [ -n "$title" ]; then
      if [ -z "$file" ] || [ -z "$from" ] || [ "$have_to" = no ] || [ -z "$test" ]; then
        printf '%-9s %4s  %s (incomplete block)\n' BAD - "$title"
        bad=$((bad + 1))
      else
        run_one "$title" "$file" "$from" "$to" "$test"
      fi
    fi
    title="" file="" from="" to="" test="" have_to=no
  }
  while IFS= read -r line || [ -n "$line" ]; do
    case "$line" in
    "## "*) flush; title=${line#\#\# } ;;
    "file: "*) file=${line#file: } ;;
    "from: "*) from=${line#from: } ;;
    "to:"*) to=${line#to:}; to=${to# }; have_to=yes ;;
    "test: "*) test=${line#test: } ;;
    "") flush ;;
    esac
  done <"$list"
  flush
done
# The last rebuild leaves the scratch build as the tree is.
cmake --build "$build" -j "$jobs" >/dev/null 2>&1
echo "$survived survived, $bad could not be applied"
[ "$survived" -eq 0 ] && [ "$bad" -eq 0 ]
