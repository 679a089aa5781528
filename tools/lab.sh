#!/usr/bin/env bash
# A lab of network namespaces on one bridge, for tests of several nodes on a local link (mDNS).
#
#   tools/lab.sh N        create the lab with N nodes and keep it until stdin closes or SIGTERM/SIGINT
#   tools/lab.sh --help   this text
#
# Layout: a user+network namespace "hub" holding a bridge (multicast on, no uplink: nothing can
# leave it), and N network namespaces inside it, each joined to the bridge by a veth pair. Node i
# (1..N) has loopback up and its end "eth0" at 10.77.0.<10+i>/24, multicast on, with a route for
# 224.0.0.0/4. Once everything is up the lab prints one line per node
#     ns<i> <pid> 10.77.0.<10+i>
# where <pid> holds the node's namespace, then "ready". Run a command in node i with
#     tools/netns.sh --join <pid> COMMAND [ARGS...]
# Works as root and as an ordinary user (the hub is a user namespace either way).
set -euo pipefail

usage() { sed -n '2,15s/^# \{0,1\}//p' "$0"; }

case "${1:-}" in
  -h|--help) usage; exit 0 ;;
  --hub) ;;  # below
  *)
    [[ "${1:-}" =~ ^[1-9][0-9]*$ ]] && (( $1 <= 200 )) || { usage >&2; exit 2; }
    # -- the hub runs this script again inside a fresh user+network namespace; exec keeps our
    # pid, so signals sent to the lab reach the hub directly.
    exec unshare --map-root-user --net -- "$0" --hub "$1"
    ;;
esac

n=$2
holders=()

cleanup() {
  trap - EXIT TERM INT
  for pid in "${holders[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${holders[@]}"; do wait "$pid" 2>/dev/null || true; done
  # The namespaces, veth pairs and bridge vanish with their last process: the holders and us.
}
trap cleanup EXIT
trap 'exit 0' TERM INT

ip link set lo up
ip link add br0 type bridge
# Without a querier, snooping would have the bridge decide membership on its own; flood instead.
ip link set br0 type bridge mcast_snooping 0 2>/dev/null || true
ip link set br0 multicast on up

for ((i = 1; i <= n; i++)); do
  # The holder: a process whose only job is to keep node i's network namespace alive.
  unshare --net -- sleep infinity &
  pid=$!
  holders+=("$pid")
  # Wait until the holder sits in its own namespace (unshare has run).
  for _ in $(seq 100); do
    [[ "$(readlink /proc/$pid/ns/net 2>/dev/null)" != "$(readlink /proc/self/ns/net)" ]] && break
    sleep 0.01
  done
  ip link add "veth$i" type veth peer name eth0 netns "$pid"
  ip link set "veth$i" master br0 multicast on up
  nsenter --target "$pid" --net -- sh -ec "
    ip link set lo up
    ip addr add 10.77.0.$((10 + i))/24 dev eth0
    ip link set eth0 multicast on up
    ip route add 224.0.0.0/4 dev eth0
  "
done

for ((i = 1; i <= n; i++)); do
  echo "ns$i ${holders[i - 1]} 10.77.0.$((10 + i))"
done
echo ready

# Until stdin closes; a signal ends the read through its trap.
while read -r _; do :; done
