#!/bin/sh
# Fails when the catalog keys in the code and the translations in test/po/
# have drifted apart: a freshly extracted template must hold exactly the
# messages of every translation, and every one of them must be translated.
# Usage: catalog_matches_code.sh SOURCE_DIR SOURCE...
set -eu
top=$1
shift
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$top"
test/po/extract-template.sh "$work/brivel.pot" "$@"
status=0
for po in test/po/*.po; do
  # Every key of the code has a translation (fuzzy entries do not count) ...
  msgcmp "$po" "$work/brivel.pot" || { echo "$po: keys of the code are missing or untranslated"; status=1; }
  # ... and the translation holds no key the code no longer uses.
  msgcmp --use-untranslated "$work/brivel.pot" "$po" || { echo "$po: keys that the code does not use"; status=1; }
  msgfmt --check --output-file=/dev/null "$po" || status=1
done
exit $status
