#!/usr/bin/env bash
# quillet: folds a sample /etc/gshadow back into a sample /etc/group inside
# a private mount namespace with a tmpfs over /etc, and prints the files
# before and after.  The real /etc is never read or changed; the password
# hashes are made up.
set -euo pipefail
BIN=${BIN:-$(cd "$(dirname "$0")/../.." && pwd)/build/bin}

echo "== quillet: fold the shadow group passwords back into /etc/group"
if [ ! -x "$BIN/quillet" ]; then
  echo "   skipped: $BIN/quillet is not built"
  exit 0
fi

# Everything below runs in the throwaway namespace.
demo='
set -eu
mount -t tmpfs -o mode=0755 quillet-demo /etc
cat >/etc/group <<END
root:x:0:
staff:x:50:alice,bob
wheel:!:10:root
nopass:x:60:
END
cat >/etc/gshadow <<END
root:*::
staff:\$6\$Dm2s4E1f\$6ZrJb0bK1yq7sQW5nW3r1vEw8m0v2cT9pQx4hL1aS7dF3gH5jK9lZ0xC2vB4nM6qW8eR1tY3uI5oP7aS9dF1g:alice:alice,bob
wheel:\$6\$Qm8x2K4p\$Vb3nM5qW7eR9tY1uI3oP5aS7dF9gH1jK3lZ5xC7vB9nM1qW3eR5tY7uI9oP1aS3dF5gH7jK9lZ1xC3vB5nM7:root:
END
chmod 0644 /etc/group
chmod 0600 /etc/gshadow
show() {
  for f in "$@"; do
    if [ -e "$f" ]; then echo "--- $f ($(stat -c "mode %a, owner %u:%g" "$f"))"; cat "$f"; else echo "--- no $f"; fi
  done
}
echo "before:"
show /etc/group /etc/gshadow
echo
echo "\$ quillet"
status=0
"$1/quillet" || status=$?
echo "exit status $status"
echo
echo "after:"
show /etc/group /etc/group-
if [ -e /etc/gshadow ]; then echo "--- /etc/gshadow is still there"; else echo "--- /etc/gshadow is gone"; fi
# The part fails unless the conversion happened exactly so.
if [ "$status" != 0 ] || [ -e /etc/gshadow ] || ! diff -u - /etc/group >/dev/null <<END
root:*:0:
staff:\$6\$Dm2s4E1f\$6ZrJb0bK1yq7sQW5nW3r1vEw8m0v2cT9pQx4hL1aS7dF3gH5jK9lZ0xC2vB4nM6qW8eR1tY3uI5oP7aS9dF1g:50:alice,bob
wheel:!:10:root
nopass:x:60:
END
then
  echo "FAILED: quillet did not fold the shadow passwords into /etc/group as shown above"
  exit 1
fi
echo "(staff and root took their shadow passwords; wheel kept its own \"!\"; nopass has no shadow"
echo " record and keeps \"x\"; /etc/group- is the backup of the old file)"
'

if [ "$(id -u)" = 0 ]; then
  unshare --mount --propagation private bash -c "$demo" demo "$BIN"
elif unshare --user --map-root-user --mount true 2>/dev/null; then
  echo "   (not root: running in a user namespace with a private mount namespace)"
  unshare --user --map-root-user --mount --propagation private bash -c "$demo" demo "$BIN"
else
  echo "   skipped: needs root, or unprivileged user namespaces, for a private mount"
  echo "   namespace with a tmpfs over /etc; this system allows neither to $(id -un)"
fi
exit 0
