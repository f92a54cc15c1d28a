#!/usr/bin/env bash
# Installs the build and test dependencies that are missing (apt-get, as
# root), then builds and runs the whole suite twice: the normal build with
# warnings as errors, and the sanitizer build (clang with AddressSanitizer and
# UndefinedBehaviorSanitizer, plus the fuzz targets).  Exits non-zero when
# either build or any test fails.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc 2>/dev/null || echo 2)

missing=()
for pkg in $(sed 's/#.*//' scripts/packages.txt); do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'ok installed' || missing+=("$pkg")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" = 0 ]; then
    echo "== installing: ${missing[*]}"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  else
    echo "== not root, cannot install: ${missing[*]}"
    echo "   (run as root, or install them with apt-get; tests that need them will fail)"
  fi
fi
if [ "$(id -u)" != 0 ]; then
  echo "== not root: tests that need namespaces or privileged ports are skipped and listed by ctest as Skipped"
fi

suite() {
  local dir=$1; shift
  echo "== building $dir: $*"
  cmake -S . -B "$dir" -DWERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs" >/dev/null
  echo "== testing $dir"
  (cd "$dir" && ctest -j "$jobs" --output-on-failure --timeout 1200)
}

status=0
suite build || status=1
if command -v clang++ >/dev/null; then
  CC=clang CXX=clang++ suite build-sanitize -DSANITIZE=ON || status=1
else
  echo "== clang++ missing: the sanitizer build did not run"
  status=1
fi
[ $status = 0 ] && echo "== both builds passed" || echo "== FAILED"
exit $status
