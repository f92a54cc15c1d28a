#!/usr/bin/env bash
# Installs what the build and the demo need when it is missing (as root,
# scripts/install-deps.sh), builds the programs and shows each doing its
# main job on sample data in a throwaway sandbox (private mount and network
# namespaces).  Nothing of the real system is read or changed.  The parts
# live in scripts/demo/; each exits non-zero when its program's job did not
# happen.  Every part runs; the demo names the ones that failed at the end
# and then exits non-zero.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh demo
echo "== building"
# The prefix /usr, as scripts/test.sh builds the same directory: test then
# looks for its catalogs in /usr/share/locale, which every Debian has and the
# test part lays the German catalog over.
cmake -S . -B build -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
cmake --build build -j "$(nproc 2>/dev/null || echo 2)" >/dev/null
export BIN=$PWD/build/bin
failed=()
for part in scripts/demo/*.sh; do
  [ -e "$part" ] || continue
  echo
  bash "$part" || failed+=("$part")
done
echo
if [ ${#failed[@]} -gt 0 ]; then
  echo "== demo FAILED: ${failed[*]}"
  exit 1
fi
echo "== demo done: no part failed"
