#!/usr/bin/env bash
# test and [ answer a few expressions: each command line, then its exit
# status (0 true, 1 false or a syntax error, told apart by the diagnostic).
# Needs no root: the only file it looks at is its own temporary one.  The
# part fails when an answer is not the one the expression has.
set -uo pipefail
: "${BIN:?BIN must point at build/bin}"
# Makes the German locale below; found before the script leaves its directory.
make_locales=$(cd "$(dirname "$0")/../.." && pwd)/tests/support/make_locales.sh
echo "== test: conditional expressions (exit status 0 = true, 1 = false or error)"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf 'hello\n' > "$work/notes.txt"
: > "$work/empty"
cd "$work"

wrong=0
show() {  # STATUS NAME ARG...: run $BIN/test as NAME, show line and status
  local expected=$1 name=$2; shift 2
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
  local status=${PIPESTATUS[0]}
  printf '  -> exit status %d\n' "$status"
  if [ "$status" != "$expected" ]; then
    echo "  WRONG: the answer is exit status $expected"
    wrong=1
  fi
}

show 0 test 1 -lt 2
show 1 test abc = abd
show 0 [ -n "hello" ]
show 0 test -f notes.txt -a -s notes.txt
show 1 [ -s empty ]
show 0 test ! -e missing.txt
show 0 [ -l notes.txt -eq 9 ]
show 0 test "(" x = x ")" -o 2 -gt 3
show 1 test 12 -gt ten
show 1 [ x = x
show 0 test --version

# The German catalog, built into build/test/locale, shown in a private mount
# namespace where it stands in the directory the program looks in, and read
# in a real German locale made for the demo (found through LOCPATH).
catalog=$BIN/../test/locale/de/LC_MESSAGES/brivel.mo
# Where this build of test looks for its catalogs (a build setting).
locale_dir=$(sed -n 's/^TEST_LOCALE_DIR:PATH=//p' "$BIN/../CMakeCache.txt" 2>/dev/null || true)
if [ "$(id -u)" != 0 ] || ! command -v unshare >/dev/null; then
  echo "(skipped: the German catalog demo needs root for a private mount namespace)"
elif [ ! -f "$catalog" ]; then
  echo "(skipped: no German catalog built; gettext is missing)"
elif [ ! -d "$locale_dir" ]; then
  echo "FAILED: test looks for its catalogs in '$locale_dir', which this system lacks"
  wrong=1
elif ! "$make_locales" "$work/locales" de_DE.UTF-8; then
  echo "FAILED: cannot make the German locale de_DE.UTF-8"
  wrong=1
else
  echo "-- the same errors with LANG=de_DE.UTF-8, catalog bound over $locale_dir in a private mount namespace:"
  # Fails when a message comes out as in the C locale: the catalog was not used.
  unshare -m bash -c '
    mount --make-rprivate / && mount -t tmpfs tmpfs "$3" &&
    mkdir -p "$3/de/LC_MESSAGES" && cp "$1" "$3/de/LC_MESSAGES/" || exit 1
    bin=$2 locales=$4
    say() {  # NAME ARG...: the message in German, told apart from the C one
      local c de
      c=$(export LC_ALL=C; exec -a "$1" "$bin/test" "${@:2}" 2>&1)
      de=$(unset LC_ALL LC_MESSAGES LANGUAGE; export LANG=de_DE.UTF-8 LOCPATH="$locales"
           exec -a "$1" "$bin/test" "${@:2}" 2>&1)
      printf "  %s\n" "$de"
      [ "$de" != "$c" ] || { echo "  WRONG: not translated"; return 1; }
    }
    say test 12 -gt ten && say "[" x = x
  ' demo "$catalog" "$BIN" "$locale_dir" "$work/locales" || wrong=1
fi
[ "$wrong" = 0 ] || echo "FAILED: test gave a wrong answer or message above"
exit "$wrong"
