#!/usr/bin/env bash
# Installs the build and test dependencies that are missing (install-deps.sh, as
# root), then builds and runs the whole suite three times: the normal build
# with warnings as errors, the sanitizer build (clang with AddressSanitizer
# and UndefinedBehaviorSanitizer, plus the fuzz targets), and the 32-bit x86
# build.  Then it checks the manual pages and the Debian package made from
# the normal build (scripts/check-package.sh).  Exits non-zero when any build,
# test or check fails.
#   scripts/test.sh          all three builds and the checks
#   scripts/test.sh normal   the normal build, its tests and the checks only
set -euo pipefail
cd "$(dirname "$0")/.."

which=${1:-all}
case $which in
  all|normal) ;;
  *) echo "usage: $0 [normal]" >&2; exit 2 ;;
esac

jobs=$(nproc 2>/dev/null || echo 2)

bash scripts/install-deps.sh
if [ "$(id -u)" != 0 ]; then
  echo "== not root: tests that need namespaces or privileged ports are skipped and listed by ctest as Skipped"
fi

suite() {
  local dir=$1; shift
  echo "== building $dir: $*"
  cmake -S . -B "$dir" -DWERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs" >/dev/null
  echo "== testing $dir"
  # A test that fails fails the suite: it is not run again.
  # Two tests more than processors at a time: the longest ones mostly wait
  # on timers (a lock's 14 seconds, the daemon's clocks).
  (cd "$dir" && ctest -j "$((jobs + 2))" --output-on-failure --timeout 1200)
}

# The 32-bit x86 build.  GoogleTest is built for it once from the sources
# Debian ships with libgtest-dev (/usr/src/googletest), which needs no
# foreign architecture in apt.
suite_i386() {
  local gtest=$PWD/build-i386-gtest
  if [ ! -f "$gtest/install/lib/cmake/GTest/GTestConfig.cmake" ]; then
    echo "== building GoogleTest for i386"
    cmake -S /usr/src/googletest -B "$gtest/build" -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/i386.cmake" \
      -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$gtest/install" -DCMAKE_INSTALL_LIBDIR=lib >/dev/null
    cmake --build "$gtest/build" -j "$jobs" >/dev/null
    cmake --install "$gtest/build" >/dev/null
  fi
  suite build-i386 -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/i386.cmake" -DCMAKE_INSTALL_PREFIX=/usr \
    -DGTest_DIR="$gtest/install/lib/cmake/GTest" || return 1
  local f bad=0
  for f in build-i386/bin/*; do
    [ -f "$f" ] || continue
    # Debian 12's file says "Intel 80386", Debian 13's "Intel i386".
    file -L "$f" | grep -Eq 'ELF 32-bit LSB .*Intel (80386|i386)' || { echo "not a 32-bit x86 program: $(file "$f")"; bad=1; }
  done
  return $bad
}

status=0
# Every build is configured for the prefix /usr: the package is made from the
# first, so its built-in paths (the catalogs of test) must be those of /usr,
# and tests that mount over such a path then find it on any Debian machine.
suite build -DCMAKE_INSTALL_PREFIX=/usr || status=1
if [ "$which" = all ]; then
  if command -v clang++ >/dev/null; then
    CC=clang CXX=clang++ suite build-sanitize -DSANITIZE=ON -DCMAKE_INSTALL_PREFIX=/usr || status=1
  else
    echo "== clang++ missing: the sanitizer build did not run"
    status=1
  fi
  suite_i386 || status=1
fi
bash scripts/check-package.sh build || status=1
[ $status = 0 ] && echo "== all builds and checks passed" || echo "== FAILED"
exit $status
