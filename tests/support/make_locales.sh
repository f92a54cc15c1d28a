#!/bin/sh
# Compiles real locales from the C library's sources (Debian package locales)
# into DIR, where programs find them through LOCPATH=DIR.  Nothing of the
# system's own locales is read or changed, and the locales are of the C
# library that runs the programs, whichever release it is.
# Usage: make_locales.sh DIR NAME...   (NAME as de_DE.UTF-8: source, then charmap)
set -eu
dir=${1:?usage: make_locales.sh DIR NAME...}
shift
if [ ! -d /usr/share/i18n/locales ]; then
  echo "make_locales.sh: no locale sources in /usr/share/i18n/locales (Debian package locales)" >&2
  exit 1
fi
mkdir -p "$dir"
for name in "$@"; do
  # Status 1 means warnings only: the locale is written all the same.
  localedef --quiet -i "${name%%.*}" -f "${name#*.}" "$dir/$name" || [ $? = 1 ] ||
    { echo "make_locales.sh: localedef cannot make $name" >&2; exit 1; }
done
