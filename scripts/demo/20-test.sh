#!/usr/bin/env bash
# test and [ answer a few expressions: each command line, then its exit
# status (0 true, 1 false or a syntax error, told apart by the diagnostic).
# Needs no root: the only file it looks at is its own temporary one.
set -uo pipefail
: "${BIN:?BIN must point at build/bin}"
echo "== test: conditional expressions (exit status 0 = true, 1 = false or error)"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf 'hello\n' > "$work/notes.txt"
: > "$work/empty"
cd "$work"

show() {  # NAME ARG...: run $BIN/NAME with the arguments, show line and status
  local name=$1; shift
  local line="$name" a
  for a in "$@"; do
    case $a in
      ''|*[!]A-Za-z0-9_./=+![-]*) line+=" '$a'" ;;
      *) line+=" $a" ;;
    esac
  done
  printf '$ %s\n' "$line"
  # exec -a gives the program the name as a script would (so "[" is the
  # bracket form) and keeps the shell's own builtin out of the way.
  (export LC_ALL=C; exec -a "$name" "$BIN/test" "$@") 2>&1 | sed 's/^/  /'
  printf '  -> exit status %d\n' "${PIPESTATUS[0]}"
}

show test 1 -lt 2
show test abc = abd
show [ -n "hello" ]
show test -f notes.txt -a -s notes.txt
show [ -s empty ]
show test ! -e missing.txt
show [ -l notes.txt -eq 9 ]
show test "(" x = x ")" -o 2 -gt 3
show test 12 -gt ten
show [ x = x
show test --version

# The German catalog, built into build/test/locale, shown in a private mount
# namespace where it stands in the directory the program looks in.
catalog=$BIN/../test/locale/de/LC_MESSAGES/brivel.mo
if [ "$(id -u)" != 0 ] || ! command -v unshare >/dev/null; then
  echo "(skipped: the German catalog demo needs root for a private mount namespace)"
elif [ ! -f "$catalog" ]; then
  echo "(skipped: no German catalog built; gettext is missing)"
else
  echo "-- the same errors with LC_ALL=C.UTF-8 LANGUAGE=de, catalog bound in a private mount namespace:"
  unshare -m bash -c '
    mount --make-rprivate / && mount -t tmpfs tmpfs /usr/share/locale &&
    mkdir -p /usr/share/locale/de/LC_MESSAGES && cp "$1" /usr/share/locale/de/LC_MESSAGES/ || exit 1
    export LC_ALL=C.UTF-8 LANGUAGE=de
    (exec -a test "$2/test" 12 -gt ten) 2>&1 | sed "s/^/  /"
    (exec -a "[" "$2/test" x = x) 2>&1 | sed "s/^/  /"
  ' demo "$catalog" "$BIN"
fi
exit 0
