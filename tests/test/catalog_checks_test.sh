#!/bin/sh
# The catalog checks catch what they are there for, on a copy of the tree: a
# message added to the code without translations fails the check of every
# catalog, and a catalog with a fuzzy or an untranslated entry does not
# compile.
# Usage: catalog_checks_test.sh SOURCE_DIR SOURCE...
set -eu
top=$1
shift
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/src/test"
cp -R "$top/test/po" "$work/src/test/po"
for f in "$@"; do
  mkdir -p "$work/src/$(dirname "$f")"
  cp "$top/$f" "$work/src/$f"
done
check=$top/tests/test/catalog_matches_code.sh
status=0

if ! "$check" "$work/src" "$@" >"$work/out" 2>&1; then
  echo "FAILED: the unchanged copy of the tree does not pass:"
  cat "$work/out"
  exit 1
fi
printf '\nconst char* added_message() { return tr("a message new to the code\\n"); }\n' >>"$work/src/$1"
if "$check" "$work/src" "$@" >"$work/out" 2>&1; then
  echo "FAILED: a message without translations passes the check"
  status=1
fi
for po in "$work"/src/test/po/*.po; do
  name=test/po/${po##*/}
  grep -q "^$name: keys of the code are missing" "$work/out" ||
    { echo "FAILED: the new message is not reported for $name"; status=1; }
done

compile=$top/test/po/compile-catalog.sh
po=$work/src/test/po/de.po
"$compile" "$po" "$work/de.mo" || { echo "FAILED: the German catalog does not compile"; status=1; }
# The first message made fuzzy, then left untranslated.
sed '0,/^msgid "missing/s//#, fuzzy\n&/' "$po" >"$work/fuzzy.po"
awk '/^msgid "missing/ { print; getline; print "msgstr \"\""; next } { print }' "$po" >"$work/untranslated.po"
for bad in fuzzy untranslated; do
  cmp -s "$po" "$work/$bad.po" && { echo "FAILED: the $bad copy is the catalog itself"; status=1; }
  if "$compile" "$work/$bad.po" "$work/$bad.mo" 2>"$work/out"; then
    echo "FAILED: the catalog with an entry made $bad compiles"
    status=1
  elif [ -e "$work/$bad.mo" ]; then
    echo "FAILED: the catalog with an entry made $bad is left compiled"
    status=1
  fi
done
exit $status
