#!/usr/bin/env bash
# What `make build` runs: configures and builds one build directory, one build at a time. Two
# makes in one build directory (make test in two shells, make demo beside make test) would
# otherwise run two CMake builds in one tree, which delete and overwrite each other's objects and
# libraries. A lock on a file in the build directory lets one build run; another says in one line
# that it waits, then runs (and mostly finds everything built). Only the build is serialised: the
# runs that follow it go on side by side.
#
#   scripts/build.sh BUILD_DIR JOBS
set -euo pipefail

[ $# -eq 2 ] || {
  echo "usage: $0 BUILD_DIR JOBS" >&2
  exit 2
}
build=$1
jobs=$2
root=$(cd "$(dirname "$0")/.." && pwd)

mkdir -p "$build"
# A build directory keeps itself out of git status, whatever its name and wherever it is.
[ -f "$build/.gitignore" ] || printf '# Made by make: nothing in this build directory belongs in git.\n*\n' >"$build/.gitignore"

# The kernel drops the lock when this script ends, however it ends.
exec 9>"$build/.build.lock"
if ! flock -n 9; then
  echo "make: another make is building in $build/; waiting for its build to finish"
  flock 9
fi

echo "cmake -S . -B $build -DCMAKE_TOOLCHAIN_FILE=$root/cmake/mingw-i686.cmake -DCMAKE_BUILD_TYPE=Release"
cmake -S "$root" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-i686.cmake" -DCMAKE_BUILD_TYPE=Release >/dev/null
echo "cmake --build $build -j $jobs"
cmake --build "$build" -j "$jobs"
