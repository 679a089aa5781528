#!/usr/bin/env bash
# A small "internet" of network namespaces for internet-mode tests: a wan with public-looking
# hosts, a DNS server, and NAT routers each hiding one host on a LAN of its own. Nothing is routed
# out: the wan is a bridge without an uplink inside a user+network namespace of its own.
#
#   tools/internet-lab.sh [--nat-a MODE] [--nat-b MODE] [--relays N]
#                                  build the lab and keep it until stdin closes
#   tools/internet-lab.sh --help   this text
#
# Hosts and addresses (wan 198.18.0.0/24 and 2001:2:0:ff::/64, benchmarking ranges that no
# real network routes):
#   dns .53   boot1..boot4 .11-.14   relay .20   pub .30   pub2 .31   natA .101   natB .102
#   (IPv6 2001:2:0:ff::<same>); LAN A 10.0.1.0/24 with natA .1 and hostA .10, LAN B
#   10.0.2.0/24 with natB .1 and hostB .10. The relay host is an ordinary public host kept for
#   relay servers; --relays N (1-9, default 1) adds relay2..relayN at .21 onwards, for tests of
#   several relays. Wan hosts and LAN hosts have multicast routed on their link (mDNS).
# NAT MODE of a router (default cone):
#   cone       port-preserving masquerade: a LAN host that dials from its listen port keeps it;
#              only replies to connections the host opened come in (nothing is forwarded)
#   symmetric  masquerade to a random source port for every connection
#   open       cone, plus the LAN host's TCP and UDP ports 1024-65535 forwarded from the wan
#              (a router with port forwarding: the host is reachable)
# DNS: dnsmasq on 198.18.0.53 and 2001:2:0:ff::53, port 53, UDP and TCP, answers A/AAAA for
# <host>.lab.test of every wan host and refuses to forward anything else. With
# INTERNET_LAB_DNS_LOG=PATH in the environment it logs every query it gets to PATH.
#
# Once up, the lab prints one line per host, "NAME PID IPV4 [IPV6]" (PID holds the host's
# namespace: run a command there with `tools/netns.sh --join PID COMMAND`), then "ready".
# Commands on stdin, one a line, each answered by one line "ok" or "error: TEXT":
#   dns FILE           restart dnsmasq with the dnsmasq lines of FILE added, such as
#                      txt-record=_dnsaddr.bootstrap.lab.test,"dnsaddr=/ip4/198.18.0.11/tcp/4001/p2p/<id>"
#   nat ROUTER MODE    change the NAT of natA or natB (connections it already tracks keep theirs)
#   firewall HOST FILE load the nftables script FILE in HOST's namespace
# The lab ends, and every namespace with it, when stdin closes or on SIGTERM/SIGINT. Works as
# root and as an ordinary user; needs iproute2, nftables and dnsmasq (listed in tools/packages/).
# The js peers of the tests that use it: tests/interop/internet/lab_peer.mjs (Kademlia and AutoNAT
# v2 servers; with LAB_RELAY=1 also a Circuit Relay v2 server, for the relay host), loaded with
# lab-public.mjs so that js-libp2p counts the wan as public.
set -euo pipefail

self=$(readlink -f "$0")
usage() { awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$self"; }

WAN4=198.18.0 WAN6=2001:2:0:ff
declare -A WANIP=([dns]=53 [boot1]=11 [boot2]=12 [boot3]=13 [boot4]=14 [relay]=20 [pub]=30 [pub2]=31)
WANHOSTS=(dns boot1 boot2 boot3 boot4 relay pub pub2)

nat_rules() { # nat_rules ROUTER MODE: the router's nftables script
  local lan host masq="masquerade"
  case "$1" in natA) lan=10.0.1 ;; natB) lan=10.0.2 ;; *) echo "no router '$1'" >&2; return 2 ;; esac
  host=$lan.10
  case "$2" in
    cone|open) ;;
    symmetric) masq="masquerade random" ;;
    *) echo "bad NAT mode '$2'" >&2; return 2 ;;
  esac
  echo "flush ruleset"
  echo "table ip nat {"
  echo "  chain prerouting { type nat hook prerouting priority dstnat; policy accept;"
  if [[ "$2" == open ]]; then
    echo "    iifname \"wan0\" tcp dport 1024-65535 dnat to $host"
    echo "    iifname \"wan0\" udp dport 1024-65535 dnat to $host"
  fi
  echo "  }"
  echo "  chain postrouting { type nat hook postrouting priority srcnat; policy accept;"
  echo "    oifname \"wan0\" ip saddr $lan.0/24 $masq"
  echo "  }"
  echo "}"
  echo "table inet filter {"
  echo "  chain input { type filter hook input priority filter; policy drop;"
  echo "    iif \"lo\" accept; ct state established,related accept; iifname \"lan0\" accept"
  echo "  }"
  echo "  chain forward { type filter hook forward priority filter; policy drop;"
  echo "    ct state established,related accept; iifname \"lan0\" oifname \"wan0\" accept"
  echo "    iifname \"wan0\" oifname \"lan0\" ct status dnat accept"
  echo "  }"
  echo "}"
}

case "${1:-}" in
  -h|--help) usage; exit 0 ;;
  --hub) shift ;;  # below, inside the lab's namespace
  *)
    nat_a=cone nat_b=cone relays=1
    while [[ $# -gt 0 ]]; do
      case "$1" in
        --nat-a) nat_a=$2; shift 2 ;;
        --nat-b) nat_b=$2; shift 2 ;;
        --relays) relays=$2; shift 2 ;;
        *) usage >&2; exit 2 ;;
      esac
    done
    nat_rules natA "$nat_a" >/dev/null && nat_rules natB "$nat_b" >/dev/null
    [[ "$relays" =~ ^[1-9]$ ]] || { echo "bad relay count '$relays' (1-9)" >&2; exit 2; }
    # exec keeps our pid, so that a signal to the lab reaches the hub itself.
    exec unshare --map-root-user --net -- "$self" --hub "$nat_a" "$nat_b" "$relays"
    ;;
esac

nat_a=$1 nat_b=$2
for ((i = 2; i <= $3; i++)); do WANIP[relay$i]=$((19 + i)); WANHOSTS+=("relay$i"); done
state=$(mktemp -d "${TMPDIR:-/tmp}/internet-lab.XXXXXX")
holders=() dnsmasq_pid=""
declare -A PID=()

stop_dnsmasq() {
  if [[ -n "$dnsmasq_pid" ]]; then
    kill "$dnsmasq_pid" 2>/dev/null || true
    wait "$dnsmasq_pid" 2>/dev/null || true
    dnsmasq_pid=""
  fi
}
cleanup() {
  trap - EXIT TERM INT
  stop_dnsmasq
  for pid in "${holders[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${holders[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$state"
}
trap cleanup EXIT
trap 'exit 0' TERM INT

inns() { local pid=${PID[$1]}; shift; nsenter --target "$pid" --net -- "$@"; }

newns() { # a holder process whose only job is to keep host $1's namespace alive
  unshare --net -- sleep infinity &
  local pid=$! i
  holders+=("$pid")
  for i in $(seq 200); do
    [[ "$(readlink /proc/$pid/ns/net 2>/dev/null)" != "$(readlink /proc/self/ns/net)" ]] && break
    sleep 0.01
  done
  PID[$1]=$pid
}

start_dnsmasq() { # start_dnsmasq [FILE]: dnsmasq with the lab's names and FILE's lines
  stop_dnsmasq
  local log=${INTERNET_LAB_DNS_LOG:-$state/dnsmasq.log}
  {
    echo "no-resolv"; echo "no-hosts"; echo "no-poll"; echo "bind-interfaces"
    echo "listen-address=$WAN4.53"; echo "listen-address=$WAN6::53"
    echo "local=/#/"; echo "cache-size=0"; echo "user=root"; echo "group="; echo "pid-file="
    echo "log-facility=$log"
    [[ -n "${INTERNET_LAB_DNS_LOG:-}" ]] && echo "log-queries"
    for h in "${WANHOSTS[@]}"; do echo "host-record=$h.lab.test,$WAN4.${WANIP[$h]},$WAN6::${WANIP[$h]}"; done
    [[ -n "${1:-}" ]] && cat "$1"
  } > "$state/dnsmasq.conf"
  touch "$log"
  local seen i
  seen=$(wc -l < "$log")
  # nsenter execs dnsmasq, so $! is dnsmasq itself.
  nsenter --target "${PID[dns]}" --net -- dnsmasq --keep-in-foreground --conf-file="$state/dnsmasq.conf" &
  dnsmasq_pid=$!
  for i in $(seq 200); do
    tail -n +"$((seen + 1))" "$log" | grep -q "started, version" && return 0
    kill -0 "$dnsmasq_pid" 2>/dev/null || break
    sleep 0.02
  done
  echo "dnsmasq did not start: $(tail -n +"$((seen + 1))" "$log" | tr '\n' ' ')" >&2
  return 1
}

ip link set lo up
ip link add wan0 type bridge
ip link set wan0 type bridge mcast_snooping 0 2>/dev/null || true
ip link set wan0 up
for h in "${WANHOSTS[@]}"; do
  newns "$h"
  n=${WANIP[$h]}
  ip link add "w-$h" type veth peer name eth0 netns "${PID[$h]}"
  ip link set "w-$h" master wan0 up
  inns "$h" sh -ec "
    ip link set lo up
    ip addr add $WAN4.$n/24 dev eth0
    ip -6 addr add $WAN6::$n/64 dev eth0 nodad
    ip link set eth0 multicast on up
    ip route add 224.0.0.0/4 dev eth0"
done
for site in A B; do
  r=nat$site h=host$site
  if [[ $site == A ]]; then lan=10.0.1 n=101 mode=$nat_a; else lan=10.0.2 n=102 mode=$nat_b; fi
  newns "$r"
  newns "$h"
  ip link add "w-$r" type veth peer name wan0 netns "${PID[$r]}"
  ip link set "w-$r" master wan0 up
  ip link add lan0 netns "${PID[$r]}" type veth peer name eth0 netns "${PID[$h]}"
  inns "$r" sh -ec "
    ip link set lo up
    ip addr add $WAN4.$n/24 dev wan0
    ip -6 addr add $WAN6::$n/64 dev wan0 nodad
    ip link set wan0 up
    ip addr add $lan.1/24 dev lan0
    ip link set lan0 multicast on up
    echo 1 > /proc/sys/net/ipv4/ip_forward"
  inns "$h" sh -ec "
    ip link set lo up
    ip addr add $lan.10/24 dev eth0
    ip link set eth0 multicast on up
    ip route add default via $lan.1
    ip route add 224.0.0.0/4 dev eth0"
  nat_rules "$r" "$mode" | inns "$r" nft -f -
done
start_dnsmasq

for h in "${WANHOSTS[@]}"; do echo "$h ${PID[$h]} $WAN4.${WANIP[$h]} $WAN6::${WANIP[$h]}"; done
echo "natA ${PID[natA]} $WAN4.101 $WAN6::101"
echo "hostA ${PID[hostA]} 10.0.1.10"
echo "natB ${PID[natB]} $WAN4.102 $WAN6::102"
echo "hostB ${PID[hostB]} 10.0.2.10"
echo ready

answer() { if "$@" 2> "$state/err"; then echo ok; else echo "error: $(tr '\n' ' ' < "$state/err")"; fi; }
firewall() { [[ -n "${PID[$1]:-}" ]] || { echo "no host '$1'" >&2; return 2; }; inns "$1" nft -f "$2"; }
set_nat() { nat_rules "$1" "$2" > "$state/nat.nft" && inns "$1" nft -f "$state/nat.nft"; }

# Until stdin closes; a signal ends the read through its trap.
while read -r cmd a b; do
  case "$cmd" in
    dns) answer start_dnsmasq "$a" ;;
    nat) answer set_nat "$a" "$b" ;;
    firewall) answer firewall "$a" "$b" ;;
    "") ;;
    *) echo "error: unknown command '$cmd'" ;;
  esac
done
