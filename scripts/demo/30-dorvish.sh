#!/usr/bin/env bash
# dorvish: probes a real BOOTP server.  A throwaway pair of network namespaces
# joined by veth stands for the client and the server host (their addresses
# exist only inside them); dnsmasq serves BOOTP on the server host, and the
# client runs `dorvish -h demo-server` with its own host name and hosts file.
set -euo pipefail
echo "== dorvish: probing a BOOTP server (dnsmasq) on a throwaway network"
if [ "$(id -u)" != 0 ]; then
  echo "   skipped: needs root, to make network namespaces and to bind the BOOTP client port 68"
  exit 0
fi
for tool in ip unshare dnsmasq; do
  if ! command -v "$tool" >/dev/null; then
    echo "   skipped: $tool is missing (scripts/test.sh installs iproute2, util-linux and dnsmasq-base)"
    exit 0
  fi
done
BIN=${BIN:-$(cd "$(dirname "$0")/../.." && pwd)/build/bin}

client=orvdemo-c$$
server=orvdemo-s$$
client_if=vdc$$
server_if=vds$$
work=$(mktemp -d)
dnsmasq_pid=
cleanup() {
  if [ -n "$dnsmasq_pid" ]; then
    kill "$dnsmasq_pid" 2>/dev/null || true
    wait "$dnsmasq_pid" 2>/dev/null || true
  fi
  ip netns del "$client" 2>/dev/null || true
  ip netns del "$server" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

ip netns add "$client"
ip netns add "$server"
ip link add "$client_if" netns "$client" type veth peer name "$server_if" netns "$server"
ip -n "$client" addr add 10.79.0.1/24 dev "$client_if"
ip -n "$server" addr add 10.79.0.2/24 dev "$server_if"
ip -n "$client" link set "$client_if" up
ip -n "$server" link set "$server_if" up
mac=$(ip netns exec "$client" cat "/sys/class/net/$client_if/address")
echo "   client host 10.79.0.1 ($mac), server host 10.79.0.2"

# DHCP/BOOTP only (no DNS), in the foreground, with its leases in the sandbox.
ip netns exec "$server" dnsmasq --keep-in-foreground --no-daemon --conf-file=/dev/null --port=0 \
  --log-facility=- --bootp-dynamic --interface="$server_if" \
  --dhcp-range=10.79.0.100,10.79.0.200,255.255.255.0 --dhcp-host="$mac,10.79.0.1,demo-client" \
  --dhcp-boot=pxe/boot.img --dhcp-leasefile="$work/leases" --pid-file= 2>"$work/dnsmasq.log" &
dnsmasq_pid=$!
ready=no
for _ in $(seq 50); do
  grep -q "DHCP, IP range" "$work/dnsmasq.log" 2>/dev/null && { ready=yes; break; }
  sleep 0.1
done
if [ $ready = no ]; then
  echo "FAILED: dnsmasq did not start serving:"
  sed 's/^/     /' "$work/dnsmasq.log"
  exit 1
fi

# The client's own /etc/hosts and nsswitch.conf lie over the system's /etc
# (a read-only overlay), so they need no file there to be mounted on.
mkdir "$work/etc"
printf '127.0.0.1 localhost\n10.79.0.1 demo-client\n10.79.0.2 demo-server\n' >"$work/etc/hosts"
printf 'hosts: files\n' >"$work/etc/nsswitch.conf"
echo "   \$ dorvish -h demo-server"
status=0
ip netns exec "$client" unshare --uts --mount sh -c '
  hostname demo-client &&
  mount -t overlay demo-etc -o "lowerdir=$1:/etc" /etc &&
  exec "$2" -h demo-server' sh "$work/etc" "$BIN/dorvish" >"$work/probe.out" 2>&1 || status=$?
sed 's/^/   /' "$work/probe.out"
echo "   exit status: $status"
echo "   the server's log:"
grep -E "BOOTP|bootfile" "$work/dnsmasq.log" | sed 's/^/     /' || true
# dorvish exits 0 only after a reply, and shows the reply it got.
if [ "$status" != 0 ] || ! grep -q "^Recvd from 10.79.0.2 (reply)" "$work/probe.out"; then
  echo "FAILED: dorvish did not show a reply from the server"
  exit 1
fi
