#!/usr/bin/env bash
# Runs a command in a clean copy of this repository on a fresh, minimal
# Debian machine, as a new user on such a machine would: by default the
# normal build, its tests and the package check (scripts/test.sh normal) on
# Debian 13.
#   scripts/fresh-debian.sh [RELEASE [COMMAND...]]
#     RELEASE  trixie (Debian 13, the default) or bookworm (Debian 12)
#     COMMAND  run by bash in the copy, e.g. "bash scripts/demo.sh"
# The root is made once per machine (debootstrap --variant=minbase) and kept
# in /var/cache/orvane-brivel, made again when missing or made from another
# recipe.  Each run enters it afresh through a throwaway overlay, as its own
# machine: its own mount, process, host name, IPC and control-group
# namespaces, pivot_root into the overlay, a new /proc, /sys and a minimal
# /dev, tmpfs /run and /tmp, and the unified control-group hierarchy alone
# at /sys/fs/cgroup, as on a machine booted by systemd.  The host's network is shared, for apt.  The
# host's /var/cache/orvane-brivel is shared too, so that the tests inside
# reuse the roots made there.  Packages are downloaded afresh, as on a new
# machine.  The clean copy is a clone of the commit checked out
# (uncommitted changes stay outside).  When the command ends, or this script
# is stopped, the machine's init is killed, which ends every process in it
# and with its mount namespace every mount; the overlay is then removed.
# Needs root; exits with the command's status.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cache=/var/cache/orvane-brivel
mirror=${DEBIAN_MIRROR:-http://deb.debian.org/debian}

# The second stage: pid 1 of the new namespaces, still in the host's root.
if [ "${1:-}" = --inside ]; then
  shift
  root=$1 run=$2 release=$3; shift 3
  new=$run/root
  mkdir -p "$run/upper" "$run/work" "$new"
  mount -t overlay overlay -o "lowerdir=$root,upperdir=$run/upper,workdir=$run/work" "$new"
  git -c advice.detachedHead=false clone -q "$top" "$new/root/orvane-brivel"
  mkdir -p "$new/var/cache/orvane-brivel"
  mount --rbind "$cache" "$new/var/cache/orvane-brivel"
  mount -t proc proc "$new/proc"
  mount -t sysfs sysfs "$new/sys"
  mount -t cgroup2 cgroup2 "$new/sys/fs/cgroup"
  mount -t tmpfs -o mode=755,nosuid tmpfs "$new/dev"
  for d in null zero full random urandom tty; do
    touch "$new/dev/$d"
    mount --bind "/dev/$d" "$new/dev/$d"
  done
  mkdir "$new/dev/pts" "$new/dev/shm"
  mount -t devpts -o newinstance,ptmxmode=0666,mode=620,gid=5 devpts "$new/dev/pts"
  ln -s pts/ptmx "$new/dev/ptmx"
  mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs "$new/dev/shm"
  ln -s /proc/self/fd "$new/dev/fd"
  mount -t tmpfs -o mode=755,nosuid,nodev tmpfs "$new/run"
  mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs "$new/tmp"
  cp -L /etc/resolv.conf "$new/etc/resolv.conf"
  hostname "debian-$release"
  echo "debian-$release" >"$new/etc/hostname"
  mkdir -p "$new/.old-root"
  cd "$new"
  pivot_root . .old-root
  umount -l /.old-root
  rmdir /.old-root
  cd /root/orvane-brivel
  # A new machine's login environment; bash as pid 1 reaps the orphans.
  env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root USER=root \
    TERM="${TERM:-dumb}" ${CI:+CI="$CI"} bash -c "$1" &
  wait $!
  exit
fi

release=${1:-trixie}
case $release in
  trixie|bookworm) ;;
  *) echo "usage: $0 [trixie|bookworm [COMMAND...]]" >&2; exit 2 ;;
esac
[ $# -gt 0 ] && shift
command=${*:-bash scripts/test.sh normal}
if [ "$(id -u)" != 0 ]; then
  echo "$0: needs root (debootstrap, namespaces, mounts)" >&2
  exit 1
fi

# The root, made when missing or when its recipe changed.
root=$cache/debian-$release-root
recipe="$release minbase"
mkdir -p "$cache"
# Runs that use the root hold its lock shared, and go on side by side; the
# run that makes it holds it alone, so that no root changes under a run.
exec 9>"$root.lock"
flock -s -w 1200 9
if [ "$(cat "$root/.recipe" 2>/dev/null)" != "$recipe" ]; then
  flock -x -w 1200 9
fi
if [ "$(cat "$root/.recipe" 2>/dev/null)" != "$recipe" ]; then
  echo "== making $root: debootstrap --variant=minbase $release from $mirror"
  made=$(date +%s)
  rm -rf --one-file-system "$root.new"
  if ! timeout 1100 debootstrap --variant=minbase "$release" "$root.new" "$mirror" >"$root.log" 2>&1; then
    tail -n 30 "$root.log"
    # debootstrap mounts /proc and /sys in the root it makes.
    for m in $(awk -v top="$root.new/" 'index($2, top) == 1 { print $2 }' /proc/mounts | sort -r); do
      umount -l "$m" || true
    done
    rm -rf --one-file-system "$root.new"
    exit 1
  fi
  # A new machine has an empty package cache and no lists.
  rm -rf "$root.new"/var/cache/apt/archives/*.deb "$root.new"/var/lib/apt/lists/*_Packages
  echo "$recipe" >"$root.new/.recipe"
  rm -rf --one-file-system "$root"
  mv "$root.new" "$root"
  echo "   made in $(( $(date +%s) - made )) s ($(du -sh "$root" | cut -f1))"
fi
flock -s 9

run=$(mktemp -d /var/tmp/orvane-brivel-debian.XXXXXX)
pid=
stop() {
  # Killing the init of the process namespace ends every process in it.
  if [ -n "$pid" ]; then
    local init
    init=$(cat "/proc/$pid/task/$pid/children" 2>/dev/null || true)
    for p in $init; do kill -KILL "$p" 2>/dev/null || true; done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  rm -rf --one-file-system "$run"
}
trap stop EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
echo "== Debian $release, fresh: $command"
started=$(date +%s)
status=0
unshare --mount --propagation private --pid --fork --kill-child --uts --ipc --cgroup \
  bash "$0" --inside "$root" "$run" "$release" "$command" &
pid=$!
wait $pid || status=$?
pid=
echo "== Debian $release: exit status $status after $(( $(date +%s) - started )) s"
exit $status
