#!/usr/bin/env bash
# Start-up cost of test and [ against the floor: a C program that makes only
# the calls every run must make (setlocale, bindtextdomain, textdomain) and
# one stat().  Prints, for LANG=C and a UTF-8 locale, the ratio of
# instruction counts (callgrind; stable on a busy machine) and of wall times
# over many runs.  Target: at most 1.15 times the floor in every case.
# Needs valgrind (scripts/packages.txt); uses build/bin from a normal build.
# Usage: scripts/bench-test.sh [RUNS]   (default 3000)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-3000}
bin=$PWD/build/bin
[ -x "$bin/test" ] || { echo "build first: cmake -S . -B build && cmake --build build" >&2; exit 2; }
command -v valgrind >/dev/null || { echo "valgrind is missing (apt-get install valgrind)" >&2; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/floor-dir"
cc -O2 -o "$work/floor-dir/floor" tests/test/bench/floor.c
cc -O2 -o "$work/spawn_loop" tests/test/bench/spawn_loop.c
touch "$work/file"

instructions() {  # LANG PROGRAM ARGV0 ARGS...
  # valgrind hands the program the name it was given as argv[0]: the program
  # is found through PATH so that "[" really is invoked as "[".
  local lang=$1 program=$2; shift 2
  local out
  out=$(cd / && env -i LANG="$lang" PATH="$(dirname "$program"):/usr/bin:/bin" valgrind --tool=callgrind \
      --callgrind-out-file=/dev/null "$1" "${@:2}" 2>&1 >/dev/null) || true
  sed -n 's/.*Collected : *\([0-9]*\).*/\1/p' <<<"$out"
}

once() {  # LANG PROGRAM ARGV0 ARGS...: wall time of $runs runs, in ns
  local lang=$1 program=$2; shift 2
  env -i LANG="$lang" PATH=/usr/bin:/bin "$work/spawn_loop" "$runs" "$program" "$@"
}

# Rounds of the floor and of the case alternate, so that a change in the
# machine's load falls on both; the best round of each counts.
rounds=5
wall_pair() {  # LANG PROGRAM ARGV0 ARGS...: prints "case_ns floor_ns"
  local lang=$1
  local best_case= best_floor= t
  for _ in $(seq $rounds); do
    t=$(once "$lang" "$work/floor-dir/floor" floor "$work/file")
    if [ -z "$best_floor" ] || [ "$t" -lt "$best_floor" ]; then best_floor=$t; fi
    t=$(once "$@")
    if [ -z "$best_case" ] || [ "$t" -lt "$best_case" ]; then best_case=$t; fi
  done
  echo "$best_case $best_floor"
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }

printf '%-10s %-18s %14s %14s %7s %12s %12s %7s\n' locale case instr floor ratio "us/run" "floor us" ratio
worst=0
for lang in C C.UTF-8; do
  floor_instr=$(instructions "$lang" "$work/floor-dir/floor" floor "$work/file")
  for case in "test -f FILE" "test 1 -lt 2" "[ -n x ]"; do
    read -r -a words <<<"$case"
    args=("${words[@]/FILE/$work/file}")
    program=$bin/test
    [ "${args[0]}" = "[" ] && program=$bin/[
    instr=$(instructions "$lang" "$program" "${args[@]}")
    read -r t floor_wall < <(wall_pair "$lang" "$program" "${args[@]}")
    ri=$(ratio "$instr" "$floor_instr")
    rw=$(ratio "$t" "$floor_wall")
    printf '%-10s %-18s %14s %14s %7s %12.1f %12.1f %7s\n' "$lang" "$case" "$instr" "$floor_instr" "$ri" \
      "$(ratio "$t" "$((runs * 1000))")" "$(ratio "$floor_wall" "$((runs * 1000))")" "$rw"
    worst=$(awk -v w="$worst" -v a="$ri" -v b="$rw" 'BEGIN { m = w; if (a > m) m = a; if (b > m) m = b; print m }')
  done
done
echo "worst ratio: $worst (target <= 1.15); $runs runs a round, best of $rounds alternating rounds"
