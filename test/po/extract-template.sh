#!/bin/sh
# Writes the catalog template of domain brivel: every text the code passes
# through tr() or dcgettext(), and the keys marked N_() for later lookup.
# Usage: extract-template.sh OUTPUT.pot SOURCE...
set -eu
out=$1
shift
exec xgettext --language=C++ --from-code=UTF-8 --default-domain=brivel \
  --keyword=tr --keyword=N_ --keyword=dcgettext:2 \
  --package-name="Orvane brivel" --msgid-bugs-address="${BUG_ADDRESS:-}" \
  --add-comments=TRANSLATORS: --sort-by-file \
  -o "$out" "$@"
