#!/usr/bin/env bash
# Runs every fuzz target of the sanitizer build for a given time, side by
# side (each target is one process), each on its build-tree corpus and its
# committed seeds, and prints for each: executions, coverage (cov and ft)
# at the end, and what it found.  For use before a release; it is not part
# of ctest, whose runs are a minute each.
#   scripts/fuzz-long.sh [-t SECONDS] [-b BUILD_DIR] [TARGET ...]
# SECONDS defaults to 600, BUILD_DIR to build-sanitize (configured with clang
# and -DSANITIZE=ON when missing, and its fuzz targets built), the targets
# to all of them.  A finding is left as crash-*, leak-*, timeout-* or oom-*
# in BUILD_DIR/fuzz-long/TARGET/, with the target's log beside it.  Exits 1
# when a target found something or failed to run, 0 otherwise.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=600
build=build-sanitize
while getopts t:b: opt; do
  case $opt in
    t) seconds=$OPTARG ;;
    b) build=$OPTARG ;;
    *) echo "usage: $0 [-t SECONDS] [-b BUILD_DIR] [TARGET ...]" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))

if [ ! -d "$build/fuzz-targets" ]; then
  CC=clang CXX=clang++ cmake -S . -B "$build" -DSANITIZE=ON -DCMAKE_INSTALL_PREFIX=/usr -DWERROR=ON >/dev/null
fi
# Absolute: a target may change its working directory before it writes.
build=$(realpath "$build")
if [ $# -eq 0 ]; then
  for f in "$build"/fuzz-targets/*; do set -- "$@" "$(basename "$f")"; done
fi
for name in "$@"; do
  [ -f "$build/fuzz-targets/$name" ] || { echo "no fuzz target $name in $build" >&2; exit 2; }
done
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" --target "$@" >/dev/null

pids=()
# Every target stops on its own at the time limit; the ones still running
# when this script is interrupted are stopped with it.
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done' EXIT
for name in "$@"; do
  out=$build/fuzz-long/$name
  rm -rf "$out"
  mkdir -p "$out"
  mapfile -t command < <(grep -v '^$' "$build/fuzz-targets/$name")
  mkdir -p "${command[-2]}"
  # -error_exitcode keeps a finding apart from the skip (77) of a target
  # that cannot run here.
  "${command[0]}" -max_total_time="$seconds" -print_final_stats=1 -error_exitcode=99 \
    -artifact_prefix="$out/" "${command[@]:1}" >"$out/log" 2>&1 &
  pids+=($!)
done

status=0
printf '%-24s %12s %8s %8s  %s\n' target executions cov ft found
for i in "${!pids[@]}"; do
  name=${*:i+1:1}
  out=$build/fuzz-long/$name
  rc=0
  wait "${pids[$i]}" || rc=$?
  executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$out/log" | tail -1)
  # The last status line that reports coverage: "#N ... cov: C ft: F ...".
  last=$(grep -E '^#[0-9]+.*cov: [0-9]+ ft: [0-9]+' "$out/log" | tail -1 || true)
  cov=$(sed -nE 's/.*cov: ([0-9]+).*/\1/p' <<<"$last")
  ft=$(sed -nE 's/.*ft: ([0-9]+).*/\1/p' <<<"$last")
  findings=$(find "$out" -maxdepth 1 -type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' \
    -o -name 'oom-*' -o -name 'slow-unit-*' \) -printf '%f ' | sed 's/ $//')
  case $rc in
    0) found=${findings:-nothing} ;;
    77) found="skipped (needs root)" ;;
    *) found="${findings:-exit status $rc}; see $out/log"; status=1 ;;
  esac
  printf '%-24s %12s %8s %8s  %s\n' "$name" "${executions:--}" "${cov:--}" "${ft:--}" "$found"
done
pids=()
exit $status
