#!/usr/bin/env bash
# Scale benchmark of quillet: generates /etc/group and /etc/gshadow of 10k,
# 100k and 1M groups, converts each on a real disk (a directory under
# /var/tmp bound over /etc in a private mount namespace; a tmpfs would hide
# the cost of the I/O), and prints for each size the wall time, the peak
# memory, the peak memory per input line and the time to copy both files with
# an fsync on the same disk, then the ratios the targets are stated in.  Each
# round converts a fresh copy of the fixtures and then times the copy, so
# that both see the machine's load alike; the best round of each counts.
#
#   tests/quillet/bench/convert.sh [bin-dir] [sizes...]
#
# bin-dir defaults to build/bin; BENCH_RUNS (default 5) rounds per size.
# Needs root (mount namespaces); not a test.
set -euo pipefail
cd "$(dirname "$0")/../../.."
bin=$(realpath "${1:-build/bin}")
shift || true
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(10000 100000 1000000)
runs=${BENCH_RUNS:-5}   # the best of these many runs counts

if [ "$(id -u)" != 0 ]; then
  echo "quillet benchmark: needs root for its private mount namespace; skipped"
  exit 0
fi
[ -x "$bin/quillet" ] || { echo "no $bin/quillet: build first" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "needs /usr/bin/time (Debian package time) for the peak memory" >&2; exit 1; }

work=$(mktemp -d /var/tmp/quillet-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
fs=$(findmnt -no FSTYPE -T "$work" 2>/dev/null || stat -f -c %T "$work")
if [ "$fs" = tmpfs ]; then
  echo "$work is on a tmpfs; the benchmark needs a disk" >&2
  exit 1
fi

# One group of members per group line and a full-length hash per shadow line,
# as on a real system.
generate() {
  awk -v n="$1" -v group="$2" -v gshadow="$3" 'BEGIN {
    hash = "";
    for (i = 0; i < 86; i++) hash = hash substr("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789./", i % 64 + 1, 1);
    for (i = 0; i < n; i++) {
      name = sprintf("grp%07d", i);
      members = (i % 4 == 0) ? "" : sprintf("user%d,user%d", i, i + 1);
      printf "%s:x:%d:%s\n", name, 10000 + i, members > group;
      printf "%s:$6$%016d$%s:adm%d:%s\n", name, i, hash, i % 10, members > gshadow;
    }
  }'
}

# Seconds with nanoseconds, for differences; arithmetic in floating point.
now() { date +%s.%N; }
calc() { awk "BEGIN { print $1 }"; }

# Runs one conversion of the fixtures in $work/etc; prints "start end kbytes".
# Inside the namespace /etc is the fixture directory, so only programs that
# need nothing from /etc run there.
convert_once() {
  rm -rf "$work/etc"
  mkdir "$work/etc"
  cp "$work/src/group" "$work/src/gshadow" "$work/etc/"
  sync -f "$work/etc/group"
  unshare --mount --propagation private bash -c '
    set -e
    mount --bind "$1/etc" /etc
    t0=$(date +%s.%N)
    /usr/bin/time -f %M -o "$1/rss" "$2/quillet"
    t1=$(date +%s.%N)
    echo "$t0 $t1 $(cat "$1/rss")"
    if [ -e /etc/gshadow ] || [ ! -e /etc/group- ]; then echo "the conversion did not complete" >&2; fi
  ' bench "$work" "$bin"
}

# Copies both files next to themselves and fsyncs the copies; prints seconds.
copy_once() {
  rm -f "$work/etc/group.copy" "$work/etc/gshadow.copy"
  cp "$work/src/group" "$work/src/gshadow" "$work/etc/" 2>/dev/null || true
  sync -f "$work/etc/group"
  local t0 t1
  t0=$(now)
  cp "$work/etc/group" "$work/etc/group.copy"
  cp "$work/etc/gshadow" "$work/etc/gshadow.copy"
  sync "$work/etc/group.copy" "$work/etc/gshadow.copy"
  t1=$(now)
  calc "$t1 - $t0"
}

min() { printf '%s\n' "$@" | sort -g | head -1; }

echo "quillet $bin/quillet on $fs ($work), best of $runs runs"
printf '%9s %9s %9s %10s %10s %10s %12s %12s\n' groups lines input_MB convert_s peak_kB bytes/line copy+fsync_s convert/copy
declare -A conv copy perline
for n in "${sizes[@]}"; do
  rm -rf "$work/src"
  mkdir "$work/src"
  generate "$n" "$work/src/group" "$work/src/gshadow"
  lines=$(( $(wc -l <"$work/src/group") + $(wc -l <"$work/src/gshadow") ))
  bytes=$(( $(stat -c %s "$work/src/group") + $(stat -c %s "$work/src/gshadow") ))
  times=() rss=() copies=()
  for ((r = 0; r < runs; r++)); do
    read -r t0 t1 k < <(convert_once)
    times+=("$(calc "$t1 - $t0")")
    rss+=("$k")
    copies+=("$(copy_once)")
  done
  conv[$n]=$(min "${times[@]}")
  copy[$n]=$(min "${copies[@]}")
  kb=$(printf '%s\n' "${rss[@]}" | sort -g | tail -1)
  perline[$n]=$(calc "$kb * 1024 / $lines")
  printf '%9d %9d %9.1f %10.4f %10d %10.1f %12.4f %12.2f\n' "$n" "$lines" "$(calc "$bytes / 1e6")" \
    "${conv[$n]}" "$kb" "${perline[$n]}" \
    "${copy[$n]}" "$(calc "${conv[$n]} / ${copy[$n]}")"
done

if [ -n "${conv[100000]:-}" ] && [ -n "${conv[1000000]:-}" ]; then
  echo
  growth=$(calc "${conv[1000000]} / ${conv[100000]}")
  vs_copy=$(calc "${conv[1000000]} / ${copy[1000000]}")
  verdict() { if [ "$(calc "($1) ? 1 : 0")" = 1 ]; then echo met; else echo MISSED; fi; }
  printf 'time 1M / 100k:        %6.2f  (target at most 12)   %s\n' "$growth" "$(verdict "$growth <= 12")"
  printf 'time 1M / copy+fsync:  %6.2f  (target at most 6)    %s\n' "$vs_copy" "$(verdict "$vs_copy <= 6")"
  printf 'peak bytes/line at 1M: %6.1f  (target below 300)    %s\n' "${perline[1000000]}" \
    "$(verdict "${perline[1000000]} < 300")"
fi
