#!/usr/bin/env bash
# Installs the Debian packages of scripts/packages.txt that are missing
# (apt-get, as root), for scripts/demo.sh and scripts/test.sh alike.
#   scripts/install-deps.sh        every package: the build, the tests, the package checks
#   scripts/install-deps.sh demo   only those marked "demo": the build and the demo
# As another user it names what is missing and returns 0: what needs the
# missing packages then fails or is skipped, and says so.
set -euo pipefail
cd "$(dirname "$0")/.."

want=${1:-all}
case $want in
  all|demo) ;;
  *) echo "usage: $0 [demo]" >&2; exit 2 ;;
esac

# The 32-bit build links libseccomp's i386 static library, which apt offers
# only once dpkg knows the architecture.
if [ "$want" = all ] && [ "$(id -u)" = 0 ] && ! dpkg --print-foreign-architectures | grep -qx i386; then
  echo "== adding the i386 architecture (libseccomp-dev:i386 for the 32-bit build)"
  dpkg --add-architecture i386
fi

missing=()
# Each line: a package, then "demo" when the demo needs it too.
while read -r pkg tag _; do
  [ -n "$pkg" ] || continue
  [ "$want" = all ] || [ "$tag" = demo ] || continue
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'ok installed' || missing+=("$pkg")
done < <(sed 's/#.*//' scripts/packages.txt)

[ ${#missing[@]} -gt 0 ] || exit 0
if [ "$(id -u)" != 0 ]; then
  echo "== not root, cannot install: ${missing[*]}"
  echo "   (run as root, or install them with apt-get)"
  exit 0
fi
echo "== installing: ${missing[*]}"
apt-get -o DPkg::Lock::Timeout=900 update -qq
DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 install -y -qq --no-install-recommends \
  "${missing[@]}" >/dev/null
