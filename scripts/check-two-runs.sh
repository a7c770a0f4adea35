#!/usr/bin/env bash
# Checks that two makes in one build directory (make test in two shells, make demo beside make
# test) keep out of each other's way:
#   1. the build step runs one at a time: while one make builds, a second says in one line that it
#      waits and starts its build only once the first one's has ended (a stand-in for cmake on
#      PATH records when each build starts and ends, and holds the first until the check lets it
#      go); a build directory that make made keeps itself out of git status;
#   2. two with_wine_runs checks at once both pass: each has its work directory and prefix;
#   3. two demos at once, with their VM names as make demo gives them, both show every device
#      working and each finds its own pictures.
# Argument: the build directory of the programs (the demo's). Run under scripts/with-wine.sh, as
# CTest does under make test.
set -uo pipefail

[ $# -eq 1 ] || {
  echo "usage: $0 BUILD_DIR" >&2
  exit 2
}
build=$(cd "$1" && pwd) || exit 2
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d "$build/two-runs-check.XXXXXX") || exit 2
limit=120 # seconds any one step may take; only ends a hung check

pids=()
cleanup() {
  touch "$work/release" 2>/dev/null
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "check-two-runs: $*" >&2
  exit 1
}

# Waits until the command succeeds, at most $limit seconds.
wait_for() {
  local what=$1
  shift
  for _ in $(seq $((limit * 10))); do
    "$@" && return 0
    sleep 0.1
  done
  fail "$what did not happen within $limit s"
}

# --- 1. One build at a time ---------------------------------------------------------------------
# The stand-in for cmake: configuring does nothing; a build writes "start <id>", waits for the
# release file when it is the first build, then writes "end <id>".
mkdir -p "$work/bin"
cat >"$work/bin/cmake" <<'EOF'
#!/usr/bin/env bash
[ "$1" = --build ] || exit 0
echo "start $$" >>"$TWO_RUNS_WORK/builds"
if [ ! -e "$TWO_RUNS_WORK/first" ]; then
  echo $$ >"$TWO_RUNS_WORK/first"
  for _ in $(seq 1200); do
    [ -e "$TWO_RUNS_WORK/release" ] && break
    sleep 0.1
  done
fi
echo "end $$" >>"$TWO_RUNS_WORK/builds"
EOF
chmod +x "$work/bin/cmake"
# A repository of its own, so that the check sees what git status says of a build directory made
# there, whatever the project's own .gitignore lists.
repo="$work/repo"
mkdir -p "$repo"
have_git=no
if command -v git >/dev/null 2>&1 && git -C "$repo" init -q 2>/dev/null; then
  have_git=yes
fi
one_make() {
  # Nothing of the make that runs this check reaches the makes checked (its flags, its BUILD, its
  # jobserver).
  env -u MAKEFLAGS -u MAKELEVEL -u MFLAGS -u MAKEOVERRIDES PATH="$work/bin:$PATH" \
    TWO_RUNS_WORK="$work" make -C "$root" build BUILD="$repo/other" JOBS=1 >"$work/$1.out" 2>&1
}
one_make a &
pids+=($!)
pid_a=$!
wait_for "the first make's build" test -e "$work/first"
one_make b &
pids+=($!)
pid_b=$!
# The second make either says that it waits or, wrongly, starts building beside the first.
second_waits_or_builds() {
  grep -q "waiting for its build" "$work/b.out" || [ "$(grep -c '^start' "$work/builds")" -gt 1 ]
}
wait_for "the second make's line that it waits" second_waits_or_builds
[ "$(grep -c '^start' "$work/builds")" -eq 1 ] ||
  fail "a second build started while the first was running: $(tr '\n' ' ' <"$work/builds")"
touch "$work/release"
wait "$pid_a" || fail "the first make failed: $(cat "$work/a.out")"
wait "$pid_b" || fail "the second make failed: $(cat "$work/b.out")"
expected="start $(cat "$work/first") end $(cat "$work/first") start"
[ "$(awk '{ printf "%s ", $0 }' "$work/builds" | cut -d' ' -f1-5)" = "$expected" ] ||
  fail "the builds overlapped: $(tr '\n' ' ' <"$work/builds")"
if [ "$(grep -c 'waiting' "$work/b.out")" -ne 1 ] || grep -q 'waiting' "$work/a.out"; then
  fail "not one line from the second make that it waits: $(cat "$work/a.out" "$work/b.out")"
fi
if [ "$have_git" = yes ]; then
  [ -z "$(git -C "$repo" status --porcelain)" ] ||
    fail "a build directory made by make shows in git status: $(git -C "$repo" status --porcelain)"
fi

# --- 2. Two with_wine_runs checks at once --------------------------------------------------------
checks=()
for name in a b; do
  timeout "$limit" "$root/scripts/check-with-wine.sh" "$work" >"$work/wine-$name.out" 2>&1 &
  pids+=($!)
  checks+=($!)
done
for pid in "${checks[@]}"; do
  wait "$pid" || fail "one of two with-wine checks at once failed (status $?): $(cat "$work"/wine-*.out)"
done

# --- 3. Two demos at once ------------------------------------------------------------------------
demos=()
names=(a b)
for name in "${names[@]}"; do
  (cd "$build" && exec timeout "$limit" wine monitor_demo.exe "Android_$$$name" \
    >"$work/demo-$name.out" 2>&1 </dev/null) &
  pids+=($!)
  demos+=($!)
done
for i in 0 1; do
  name=${names[i]}
  out="$work/demo-$name.out"
  wait "${demos[i]}" || fail "one of two demos at once failed (status $?): $(tail -n 20 "$out")"
  for line in "orvvideo:  all 3 frames saved" "orvcamera: all 8 front-end frames" "all 7 devices destroyed"; do
    grep -q "$line" "$out" || fail "demo $name beside another did not show '$line': $(tail -n 20 "$out")"
  done
  # The pictures its summary names are there once both demos have ended.
  while read -r picture; do
    [ -f "$picture" ] || fail "demo $name's picture $picture is gone once both demos ended"
    case "$picture" in
      */video-frame-[0-9]*-[0-9].bmp) rm -f "$picture" ;; # named for that run only
    esac
  done < <(grep -o '/[^ ]*video-frame-[0-9-]*\.bmp' "$out")
done

echo "check-two-runs: two builds took turns, two with-wine checks and two demos ran side by side"
