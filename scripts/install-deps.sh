#!/usr/bin/env bash
# Installs what the build, the tests and `make format` need on a Debian 12 machine, where it is
# missing, and says what it installed or that nothing was missing. Only this needs root; run it
# once, then build and test as yourself.
#
#   scripts/install-deps.sh          as root: install what is missing; as a user: say what is
#   scripts/install-deps.sh --check  what make runs first: silent when the build has what it needs
set -euo pipefail

check=no
[ "${1:-}" = --check ] && check=yes
as_root="sudo scripts/install-deps.sh, or where there is no sudo: su -c 'scripts/install-deps.sh'"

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

if [ "$check" = yes ] || [ "$(id -u)" -ne 0 ]; then
  if [ ${#need[@]} -ne 0 ]; then
    echo "missing packages: ${need[*]} ${optional[*]}; install them once as root with: $as_root" >&2
    exit 1
  fi
  if [ "$check" = no ]; then
    if [ ${#optional[@]} -ne 0 ]; then
      echo "the build has what it needs; only make format lacks ${optional[*]}: install it as root with: $as_root"
    else
      echo "nothing is missing: every package the build, the tests and make format need is installed"
    fi
  fi
  exit 0
fi

need+=("${optional[@]}")
if [ ${#need[@]} -eq 0 ]; then
  echo "nothing was missing: every package the build, the tests and make format need is installed"
  exit 0
fi
echo "installing: ${need[*]} (about a minute)"
export DEBIAN_FRONTEND=noninteractive
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  echo "enabling the i386 architecture for wine32"
  dpkg --add-architecture i386
fi
apt-get update -qq
apt-get install -y -qq "${need[@]}" >/dev/null
echo "installed: ${need[*]}"
