#!/bin/sh
# Compiles one translation.  Fails on what msgfmt --check finds, and on any
# fuzzy or untranslated entry, which msgfmt by itself lets through: a
# catalog is installed complete or not at all.
# Usage: compile-catalog.sh LL.po OUTPUT.mo
set -eu
po=$1
mo=$2
# msgfmt's own report in its untranslated words, so that it can be read here.
if ! stats=$(LC_ALL=C LANGUAGE= "${MSGFMT:-msgfmt}" --check --statistics --output-file="$mo" "$po" 2>&1); then
  printf '%s\n' "$stats" >&2
  rm -f "$mo"
  exit 1
fi
case $stats in
  *fuzzy*|*untranslated*)
    printf '%s: not complete: %s\n' "$po" "$stats" >&2
    rm -f "$mo"
    exit 1
    ;;
esac
