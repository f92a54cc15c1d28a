#!/usr/bin/env bash
# container_root.sh SUITE DIR: makes a Debian root (SUITE trixie or
# bookworm) that rallon's units are booted in (rallon_units_container_test):
# a minimal root from Debian's mirror (debootstrap, variant minbase) with
# systemd as its init, login, Debian's talk client, tmux and /etc/services.  The root is kept at DIR,
# outside any build, and made again only when it is missing or was made from
# another package list; the test boots it with a throwaway overlay, so it is
# never changed.  Needs root; exits 77 (skipped) as another user.
set -euo pipefail
suite=${1:?usage: container_root.sh SUITE DIR}
dir=${2:?usage: container_root.sh SUITE DIR}
packages=systemd,systemd-sysv,netbase,tmux,talk
mirror=${DEBIAN_MIRROR:-http://deb.debian.org/debian}
recipe="$suite $packages"

if [ "$(id -u)" != 0 ]; then
  echo "needs root (debootstrap)"
  exit 77
fi
mkdir -p "$(dirname "$dir")"
# One maker at a time (several builds' suites may ask at once).
exec 9>"$dir.lock"
flock -w 1200 9
if [ "$(cat "$dir/.recipe" 2>/dev/null)" = "$recipe" ]; then
  echo "$dir: made already ($recipe)"
  exit 0
fi

work="$dir.new"
# debootstrap mounts /proc and /sys in the root it makes; a run that fails
# may leave them there.
unmount_below() {
  local m
  for m in $(awk -v top="$1/" 'index($2, top) == 1 { print $2 }' /proc/mounts | sort -r); do
    umount -l "$m" || true
  done
}
clean() {
  unmount_below "$work"
  rm -rf --one-file-system "$work"
}
trap clean EXIT
clean
echo "making $dir: debootstrap --variant=minbase --include=$packages $suite from $mirror"
start=$(date +%s)
timeout 1100 debootstrap --variant=minbase --include="$packages" "$suite" "$work" "$mirror" >"$dir.log" 2>&1 || {
  tail -n 30 "$dir.log"
  exit 1
}
echo "$recipe" >"$work/.recipe"
unmount_below "$dir"
rm -rf --one-file-system "$dir"
mv "$work" "$dir"
echo "made $dir in $(( $(date +%s) - start )) s ($(du -sh "$dir" | cut -f1))"
