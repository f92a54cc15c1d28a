#!/usr/bin/env bash
# rallon: a talk call between two users through the daemon, started by
# openbsd-inetd, in a throwaway sandbox: private mount, host-name, network
# and process namespaces, with its own /dev (a fresh devpts instance for the
# users' terminals), /run/utmp, /var/log, /etc/hosts, nsswitch.conf, passwd
# and group.  Alice and Bob sit at tmux panes; their screens are printed.
# The part fails when their words do not reach each other.
set -euo pipefail

if [ -z "${RALLON_DEMO_INSIDE:-}" ]; then
  echo "== rallon: a talk call through the daemon under inetd"
  BIN=${BIN:-$(cd "$(dirname "$0")/../.." && pwd)/build/bin}
  if [ "$(id -u)" != 0 ]; then
    echo "skipped: the sandbox (mount, network and host-name namespaces, device nodes) needs root"
    exit 0
  fi
  missing=""
  for tool in /usr/sbin/inetd /usr/bin/tmux /usr/bin/netkit-ntalk /usr/bin/setpriv /usr/bin/unshare /usr/bin/perl; do
    [ -x "$tool" ] || missing="$missing $tool"
  done
  if [ -n "$missing" ]; then
    echo "skipped: missing$missing (scripts/test.sh installs the packages)"
    exit 0
  fi
  if [ ! -x "$BIN/rallon" ]; then
    echo "skipped: $BIN/rallon is not built"
    exit 0
  fi
  # A new process namespace too: when the sandbox's shell ends, the kernel
  # ends everything left in it.
  exec env RALLON_DEMO_INSIDE=1 BIN="$BIN" \
    unshare --mount --uts --net --pid --fork --mount-proc --kill-child bash "$0"
fi

# ---- inside the sandbox from here on
mount --make-rprivate /
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

hostname talkhost
ip link set lo up
# The sandbox's own files lie over the system's /etc (a read-only overlay),
# so they need no file there to be mounted on (a minimal root has no
# /etc/hosts); the clients still read the system's /etc/services.
mkdir "$work/etc"
printf '127.0.0.1\ttalkhost localhost\n' >"$work/etc/hosts"
printf 'passwd: files\ngroup: files\nhosts: files\nservices: files\n' >"$work/etc/nsswitch.conf"
cat >"$work/etc/passwd" <<'USERS'
root:x:0:0:root:/root:/bin/sh
nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin
alice:x:4001:4001:Alice:/tmp:/bin/sh
bob:x:4002:4002:Bob:/tmp:/bin/sh
USERS
printf 'root:x:0:\ntty:x:5:\nnogroup:x:65534:\nalice:x:4001:\nbob:x:4002:\n' >"$work/etc/group"
chmod 644 "$work/etc/"*
mount -t overlay demo-etc -o "lowerdir=$work/etc:/etc" /etc

mount -t tmpfs -o mode=0755 tmpfs /run
: >/run/utmp
chmod 644 /run/utmp
mount -t tmpfs -o mode=0755 tmpfs /var/log
mount -t tmpfs -o mode=0755 tmpfs /dev
for node in "null 1 3" "zero 1 5" "random 1 8" "urandom 1 9" "tty 5 0"; do
  set -- $node
  mknod -m 666 "/dev/$1" c "$2" "$3"
done
ln -s /proc/self/fd /dev/fd
ln -s pts/ptmx /dev/ptmx
mkdir /dev/pts
mount -t devpts -o newinstance,ptmxmode=0666,mode=0620 devpts /dev/pts

mkdir -p /run/demo
cp "$BIN/rallon" /run/demo/rallon
chmod 755 /run/demo/rallon
ln -s /usr/bin/netkit-ntalk /run/demo/talk

printf 'ntalk\tdgram\tudp\twait\tnobody.tty\t/run/demo/rallon\trallon\n' >"$work/inetd.conf"
echo "-- inetd.conf:"
cat "$work/inetd.conf"
/usr/sbin/inetd -d "$work/inetd.conf" >"$work/inetd.log" 2>&1 &
pids+=($!)

export TERM=screen
tmux_sock=/run/demo/tmux
tmux -D -f /dev/null -S "$tmux_sock" </dev/null >/dev/null 2>&1 &
pids+=($!)
t() { tmux -S "$tmux_sock" "$@"; }
for _ in $(seq 50); do t list-sessions >/dev/null 2>&1 && break; t start-server >/dev/null 2>&1 || true; sleep 0.1; done

# wait_for PANE TEXT: polls the pane's screen for up to 20 seconds.
wait_for() {
  for _ in $(seq 200); do
    t capture-pane -p -t "$1" | grep -qF -- "$2" && return 0
    sleep 0.1
  done
  echo "(timed out waiting for \"$2\")"
  return 1
}

# give_up WHAT: the call did not happen; shows what there is and fails.
give_up() {
  echo "FAILED: $1"
  [ -z "$alice" ] || show alice "$alice"
  [ -z "$bob" ] || show bob "$bob"
  echo "-- inetd (debug output, the last lines):"
  tail -n 20 "$work/inetd.log" | sed 's/^/   | /'
  exit 1
}

# A struct utmp record of the C library (384 bytes): a user process on LINE.
login_record() {
  perl -e 'my ($user, $line, $pid) = @ARGV;
           (my $id = $line) =~ s/^.*(.{4})$/$1/;
           print pack("s x2 l Z32 a4 Z32 Z256 s s l l l a16 a20",
                      7, $pid, $line, $id, $user, "", 0, 0, 0, time, 0, "", "");' "$@" >>/run/utmp
}

# login USER UID: a terminal (tmux pane) with the user's shell, owned as a
# login leaves it, with a login record.
login() {
  local pane tty shell
  shell="exec setpriv --reuid=$2 --regid=$2 --clear-groups env -i HOME=/tmp USER=$1 LOGNAME=$1"
  shell="$shell PATH=/run/demo:/usr/bin:/bin TERM=screen 'PS1=$1\$ ' /bin/sh"
  if t has-session -t demo 2>/dev/null; then
    pane=$(t split-window -h -t demo -P -F '#{pane_id}' "$shell")
  else
    pane=$(t new-session -d -s demo -x 160 -y 24 -P -F '#{pane_id}' "$shell")
  fi
  tty=$(t display-message -p -t "$pane" '#{pane_tty}')
  chown "$2:5" "$tty"
  chmod 620 "$tty"
  login_record "$1" "${tty#/dev/}" "$(t display-message -p -t "$pane" '#{pane_pid}')"
  wait_for "$pane" "$1\$" >/dev/null || return 1
  echo "$pane $tty"
}

show() {
  echo "-- $1's terminal:"
  # A line drawn with the terminal's line characters reads back as q's.
  t capture-pane -p -t "$2" | sed -e '/^$/d' -e '/^q*$/s/q/-/g' -e 's/^/   | /'
}

alice= bob=
read -r alice alice_tty < <(login alice 4001) || give_up "alice's shell did not start"
read -r bob bob_tty < <(login bob 4002) || give_up "bob's shell did not start"
echo "-- alice is logged in on ${alice_tty#/dev/}, bob on ${bob_tty#/dev/} (host talkhost)"

echo "-- alice types: talk bob@talkhost"
t send-keys -t "$alice" -l "talk bob@talkhost"
t send-keys -t "$alice" Enter
wait_for "$bob" "talk: respond with:" || give_up "bob was not told of alice's call"
show bob "$bob"
answer=$(t capture-pane -p -t "$bob" | sed -n 's/^talk: respond with:  \(talk [^ ]*\).*$/\1/p' | head -1)
[ -n "$answer" ] || answer="talk alice@talkhost"
echo "-- bob answers as the banner suggests: $answer"
t send-keys -t "$bob" -l "$answer"
t send-keys -t "$bob" Enter
wait_for "$alice" "[Connection established]" || give_up "alice's talk did not connect"
wait_for "$bob" "[Connection established]" || give_up "bob's talk did not connect"
t send-keys -t "$alice" -l "hello bob, this is alice"
wait_for "$bob" "this is alice" || give_up "alice's words did not reach bob"
t send-keys -t "$bob" -l "hi alice!"
wait_for "$alice" "hi alice!" || give_up "bob's words did not reach alice"
show alice "$alice"
show bob "$bob"
echo "-- inetd (debug output):"
sed 's/^/   | /' "$work/inetd.log"
echo "-- done; the sandbox and everything in it are gone on exit"
