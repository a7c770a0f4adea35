#!/usr/bin/env bash
# Installs what the build, the tests and `make format` need on a Debian 12 machine, where it is
# missing. Only this needs root; run it once, then build and test as yourself.
set -euo pipefail

need=()
command -v i686-w64-mingw32-g++-posix >/dev/null 2>&1 || need+=(g++-mingw-w64-i686 binutils-mingw-w64-i686)
command -v cmake >/dev/null 2>&1 || need+=(cmake)
command -v make >/dev/null 2>&1 || need+=(make)
[ -d /usr/src/googletest/googletest ] || need+=(googletest)
command -v wine >/dev/null 2>&1 || need+=(wine)
dpkg -s wine32:i386 >/dev/null 2>&1 || need+=(wine32:i386)
# Only `make format` needs it: a build without it goes on.
optional=()
command -v clang-format >/dev/null 2>&1 || optional+=(clang-format)

if [ "$(id -u)" -ne 0 ]; then
  if [ ${#need[@]} -ne 0 ]; then
    echo "missing packages: ${need[*]} ${optional[*]}; install them once with: sudo scripts/install-deps.sh" >&2
    exit 1
  fi
  exit 0
fi
need+=("${optional[@]}")
if [ ${#need[@]} -eq 0 ]; then
  exit 0
fi
echo "installing: ${need[*]}"
export DEBIAN_FRONTEND=noninteractive
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  dpkg --add-architecture i386
fi
apt-get update -qq
apt-get install -y -qq "${need[@]}" >/dev/null
