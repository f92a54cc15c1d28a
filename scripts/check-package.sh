#!/usr/bin/env bash
# Checks what users get from a build: lints the manual pages (mandoc, failing
# on warnings), builds the Debian package (cpack -G DEB), runs lintian on it
# (failing on errors), installs it into a throwaway root and runs each
# installed program from there.  Nothing is installed on the real system:
# the package goes into a temporary directory with a dpkg database of its
# own, and the programs that work on system files run in private mount or
# network namespaces.
# Usage: scripts/check-package.sh BUILD_DIR   (configured with
# -DCMAKE_INSTALL_PREFIX=/usr and built).  Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(cd "${1:?usage: check-package.sh BUILD_DIR}" && pwd)

status=0
fail() { echo "FAILED: $*"; status=1; }

echo "== manual pages: mandoc -T lint -W warning"
if mandoc -T lint -W warning "$build"/man/*.[18]; then
  echo "   clean: $(cd "$build/man" && echo *.[18])"
else
  fail "mandoc reports warnings in the manual pages"
fi

echo "== package: cpack -G DEB"
rm -f "$build"/*.deb
if ! cpack_out=$(cd "$build" && cpack -G DEB 2>&1); then
  printf '%s\n' "$cpack_out"
  echo "FAILED: cpack"
  exit 1
fi
deb=$(ls "$build"/*.deb)
echo "   $(basename "$deb"): $(dpkg-deb -f "$deb" Depends)"

echo "== lintian (fails on errors and on binaries without hardening; other tags are listed)"
lintian_status=0
lintian_out=$(lintian --fail-on error --display-info --pedantic "$deb" 2>&1) || lintian_status=$?
# lintian's note that it runs as root is CI's normal case.
printf '%s\n' "$lintian_out" | grep -v 'running with root privileges' | sed 's/^/   /' || true
[ $lintian_status = 0 ] || fail "lintian reports errors"
# The build hardens the programs and drops the compilers' notes: lintian
# reports these only as information, so they are looked for here.
if grep -E -q ' (hardening-[a-z-]+|binary-has-unneeded-section) ' <<<"$lintian_out"; then
  fail "lintian finds a program without the build's hardening or with an unneeded section"
fi

echo "== reproducible: the same tree built again in another directory"
# Only the programs and the package, configured with the settings of the
# first build, later, elsewhere and in another time zone; the two packages
# must be the same bytes.  A git tree is cloned at its commit (with its
# uncommitted changes laid over it), so that both builds take their time
# stamps from the commit; a tree without git is copied.  (The umask stays:
# cpack gives the members of the outer archive the modes of the files it
# writes, which dpkg ignores.)  The second build lies beside the first, on
# the same file system: the package's Installed-Size counts the sizes of its
# staged directories, which depend on the file system (4 KiB each on ext4,
# a few bytes on tmpfs).
again=$(mktemp -d "$(dirname "$build")/build-again.XXXXXX")
cleanup=("$again")
trap 'rm -rf "${cleanup[@]}"' EXIT
settings=()
while IFS= read -r entry; do
  [[ $entry == *"$build"* ]] && continue
  settings+=("-D${entry//"$PWD"/"$again/src"}")
done < <(cmake -LA -N "$build" | grep -E '^[A-Za-z_][A-Za-z0-9_.+-]*:[A-Z]+=')
build_again() {
  export TZ=UTC-14
  if command -v git >/dev/null && [ -e .git ] && git rev-parse -q --verify HEAD >/dev/null 2>&1; then
    local outside=()
    case $build/ in "$PWD"/*) outside=(":(exclude)${build#"$PWD"/}") ;; esac
    git clone -q --shared --no-checkout . "$again/src" &&
    git -C "$again/src" checkout -q --detach "$(git rev-parse HEAD)" &&
    git diff HEAD --binary | git -C "$again/src" apply --allow-empty &&
    git ls-files -z --others --exclude-standard -- . "${outside[@]}" | tar --null -T - -cf - | tar -C "$again/src" -xf -
  else
    mkdir "$again/src" &&
    tar --exclude='./build*' --exclude="./${build#"$PWD"/}" -cf - . | tar -C "$again/src" -xf -
  fi &&
  cmake -S "$again/src" -B "$again/build" "${settings[@]}" -DBUILD_TESTING=OFF &&
  cmake --build "$again/build" --parallel "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" &&
  cd "$again/build" && cpack -G DEB
}
if ! again_out=$(build_again 2>&1); then
  printf '%s\n' "$again_out" | tail -n 30
  fail "the second build or its package failed"
elif cmp -s "$deb" "$again/build/$(basename "$deb")"; then
  echo "   ok: $(basename "$deb") is the same, byte for byte (sha256 $(sha256sum < "$deb" | cut -c1-16)...)"
else
  fail "two builds of the same tree made different packages"
  mkdir "$again/first" "$again/second"
  dpkg-deb -R "$deb" "$again/first" && dpkg-deb -R "$again/build/$(basename "$deb")" "$again/second"
  diff -r "$again/first" "$again/second" | sed 's/^/   /' || :
  diff <(dpkg-deb -c "$deb") <(dpkg-deb -c "$again/build/$(basename "$deb")") | sed 's/^/   /' || :
  diff <(ar tv "$deb") <(ar tv "$again/build/$(basename "$deb")") | sed 's/^/   /' || :
fi

echo "== installing into a throwaway root"
root=$(mktemp -d)
cleanup+=("$root")
if [ "$(id -u)" = 0 ]; then
  # A dpkg database of its own: dpkg unpacks, checks and records the package
  # there.  The root's database knows no libc, hence --force-depends.
  # The maintainer scripts run outside the root (dpkg-divert follows
  # DPKG_ROOT), since the root holds no shell of its own.
  mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
  : > "$root/var/lib/dpkg/status"
  in_root() { dpkg --root="$root" --force-depends --force-script-chrootless --log=/dev/null "$@"; }
  # A stand-in for the base system, which owns test, [ and test.1.gz too:
  # the package must install over it and give its files back on removal.
  standin=$(mktemp -d)
  mkdir -p "$standin/pkg/DEBIAN" "$standin/pkg/usr/bin" "$standin/pkg/usr/share/man/man1"
  printf 'Package: base-standin\nVersion: 1\nArchitecture: all\nMaintainer: nobody <nobody@example.invalid>\nDescription: stand-in\n stand-in\n' \
    > "$standin/pkg/DEBIAN/control"
  for file in usr/bin/test 'usr/bin/[' usr/share/man/man1/test.1.gz; do echo "base system's ${file##*/}" > "$standin/pkg/$file"; done
  dpkg-deb -b "$standin/pkg" "$standin/standin.deb" >/dev/null
  in_root -i "$standin/standin.deb" >/dev/null
  rm -rf "$standin"
  in_root -i "$deb" >/dev/null 2>&1 || { in_root -i "$deb"; echo "FAILED: dpkg -i"; exit 1; }
  dpkg --root="$root" -s orvane-brivel | grep -q '^Status: install ok installed' || fail "dpkg does not record the package as installed"
  for file in usr/bin/test 'usr/bin/[' usr/share/man/man1/test.1.gz; do
    if [ "$(cat "$root/$file.distrib" 2>/dev/null)" = "base system's ${file##*/}" ]; then
      echo "   ok: the base system's /$file is diverted to /$file.distrib"
    else
      fail "the base system's /$file was not diverted"
    fi
  done
else
  echo "   not root: unpacking with dpkg -x instead of installing"
  dpkg -x "$deb" "$root"
fi
bin=$root/usr/bin sbin=$root/usr/sbin

# expect NAME WANT_STATUS WANT_OUTPUT_SUBSTRING COMMAND...: runs COMMAND and
# checks its exit status and that its combined output holds the text.
expect() {
  local name=$1 want=$2 text=$3; shift 3
  local out got=0
  out=$("$@" 2>&1) || got=$?
  if [ "$got" != "$want" ]; then
    fail "$name: exit status $got, expected $want; output: $out"
  elif [ -n "$text" ] && [[ $out != *"$text"* ]]; then
    fail "$name: output lacks '$text': $out"
  else
    echo "   ok: $name"
  fi
}

echo "== smoke tests of the installed programs"
for f in "$bin/test" "$bin/[" "$sbin/quillet" "$sbin/dorvish" "$sbin/rallon"; do
  [ -x "$f" ] || { fail "not in the package: ${f#"$root"}"; continue; }
  case ${f##*/} in
    test)
      expect "test --version" 0 "test (Orvane brivel) " "$f" --version
      expect "test: true comparison" 0 "" "$f" abc = abc
      expect "test: false comparison" 1 "" "$f" 3 -gt 4
      expect "test: syntax error" 1 "integer expression expected" "$f" 1 -eq x
      # The packaged catalogs are where the program looks for them: in a
      # private mount namespace the root's catalogs stand in for the system's,
      # and each is read in a real locale of its language, made for the check
      # and found through LOCPATH.
      langs=() names=()
      for mo in "$root"/usr/share/locale/*/LC_MESSAGES/brivel.mo; do
        [ -e "$mo" ] || continue
        lang=${mo#"$root"/usr/share/locale/}; lang=${lang%%/*}
        langs+=("$lang")
        case $lang in  # the locale of the country a language is named for
          *_*) names+=("$lang.UTF-8") ;;
          ja) names+=(ja_JP.UTF-8) ;;
          *) names+=("${lang}_${lang^^}.UTF-8") ;;
        esac
      done
      locales=$(mktemp -d)
      cleanup+=("$locales")
      if [ ${#langs[@]} = 0 ]; then
        fail "no catalogs of test in the package"
      elif [ "$(id -u)" != 0 ]; then
        echo "   skipped: test catalogs (needs root for a mount namespace)"
      elif ! tests/support/make_locales.sh "$locales" "${names[@]}"; then
        fail "cannot make the locales ${names[*]}"
      else
        for i in "${!langs[@]}"; do
          out=$(unshare --mount --propagation private sh -c '
                  mount --bind "$1/usr/share/locale" /usr/share/locale &&
                  env -i LANG="$2" LOCPATH="$3" "$4" 1 -eq x' sh "$root" "${names[i]}" "$locales" "$f" 2>&1) || :
          if [ -n "$out" ] && [[ $out != *"integer expression expected"* ]]; then
            echo "   ok: test speaks ${langs[i]} from the packaged catalog in ${names[i]}: $out"
          else
            fail "test does not find the packaged catalog for ${langs[i]} in ${names[i]}: $out"
          fi
        done
      fi
      ;;
    \[)
      # Run through PATH, so the program sees the bare name "[".
      expect "[ x = x ]" 0 "" env PATH="$bin" '[' x = x ']'
      expect "[ x = y ]" 1 "" env PATH="$bin" '[' x = y ']'
      expect "[ without ]" 1 "[: missing \`]'" env PATH="$bin" '[' x = x
      ;;
    quillet)
      if [ "$(id -u)" != 0 ]; then echo "   skipped: quillet (needs root for a private /etc)"; continue; fi
      # A private /etc on tmpfs, so the real group files are never touched.
      expect "quillet folds /etc/gshadow into /etc/group" 0 "OK" \
        unshare --mount --propagation private sh -c '
          cp /etc/ld.so.cache /tmp/ 2>/dev/null || :
          mount -t tmpfs tmpfs /etc
          cp /tmp/ld.so.cache /etc/ 2>/dev/null || :
          printf "staff:x:50:alice\nusers:!:100:\n" > /etc/group
          printf "staff:secret:alice:alice\nusers:other::\n" > /etc/gshadow
          "$1" || exit $?
          [ ! -e /etc/gshadow ] && [ ! -e /etc/group.lock ] &&
            [ "$(cat /etc/group)" = "$(printf "staff:secret:50:alice\nusers:!:100:")" ] && echo OK' \
        sh "$f"
      ;;
    dorvish)
      expect "dorvish without a server" 1 "missing server name." "$f"
      if [ "$(id -u)" != 0 ]; then echo "   skipped: dorvish probe (needs root for a network namespace)"; continue; fi
      # A BOOTP server on the loopback of a private network namespace; the
      # host's name there is localhost, so the client finds its address.
      expect "dorvish probes a BOOTP server" 0 "Recvd from 127.0.0.1 (reply)" \
        unshare --net --uts sh -c '
          ip link set lo up && hostname localhost || exit 1
          perl "$2" bootp & server=$!
          "$1" 127.0.0.1; rc=$?
          wait $server || rc=1
          exit $rc' sh "$f" "$PWD/scripts/package-peers.pl"
      ;;
    rallon)
      # Not started by a super-server: standard input is no socket.
      expect "rallon outside a super-server" 1 "Socket operation on non-socket" "$f" </dev/null
      if [ "$(id -u)" != 0 ]; then echo "   skipped: rallon exchange (needs root for a network namespace)"; continue; fi
      # Started on the talk port of a private loopback, as a super-server
      # would: an invitation is left and then found with the names crossed.
      expect "rallon stores and finds an invitation" 0 \
        "LOOK_UP: length 24 version 1 type 1 answer 0 id 1 family 2" \
        unshare --net sh -c '
          ip link set lo up || exit 1
          perl "$2" inetd 518 "$1" & daemon=$!
          perl "$2" talk 518; rc=$?
          kill $daemon; wait $daemon 2>/dev/null
          exit $rc' sh "$f" "$PWD/scripts/package-peers.pl"
      ;;
  esac
done

echo "== installed manual pages"
for page in man1/test.1.gz "man1/[.1.gz" man8/quillet.8.gz man8/dorvish.8.gz man8/rallon.8.gz; do
  p=$root/usr/share/man/$page
  if [ -e "$p" ]; then
    mandoc -T lint -W warning "$p" && echo "   ok: $page" || fail "installed page $page"
  else
    fail "not in the package: $page"
  fi
done

if [ "$(id -u)" = 0 ]; then
  echo "== removing the package"
  in_root -r orvane-brivel >/dev/null || fail "dpkg -r"
  for file in usr/bin/test 'usr/bin/[' usr/share/man/man1/test.1.gz; do
    if [ "$(cat "$root/$file" 2>/dev/null)" = "base system's ${file##*/}" ] && [ ! -e "$root/$file.distrib" ]; then
      echo "   ok: /$file is the base system's again"
    else
      fail "/$file was not given back to the base system"
    fi
  done
fi

[ $status = 0 ] && echo "== package checks passed" || echo "== package checks FAILED"
exit $status
