#!/bin/sh
# Fails when an executable in the given directory needs a shared library other
# than libc and the dynamic loader.  Usage: check_libc_only.sh BINDIR SANITIZED
bindir=$1
if [ "${2:-0}" = 1 ]; then
  echo "skipped: a sanitizer build links its runtime's libraries"
  exit 77
fi
status=0
found=0
for f in "$bindir"/*; do
  [ -f "$f" ] && [ -x "$f" ] || continue
  readelf -h "$f" >/dev/null 2>&1 || continue
  found=1
  needed=$(readelf -d "$f" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
  for lib in $needed; do
    case $lib in
      libc.so.*|ld-linux*.so.*) ;;
      *) echo "$f needs $lib"; status=1 ;;
    esac
  done
  echo "$f: ${needed:-static}" | tr '\n' ' '; echo
done
[ $found = 1 ] || { echo "skipped: no programs built in $bindir yet"; exit 77; }
exit $status
