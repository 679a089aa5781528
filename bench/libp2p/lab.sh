#!/usr/bin/env bash
# One stream of MiB between two processes in a two-namespace lab (veth on a bridge, MTU 1500,
# tools/lab.sh), each process on one thread like the node's P2P side; prints the sender's MB/s and
# both sides' CPU seconds per GiB. Builds nothing: give release builds of libp2p_throughput.
#   bench/libp2p/lab.sh [--rounds N] [--mib MiB] [--transport quic|tcp] BIN [BIN...]
# With several programs (e.g. a baseline and a change) the rounds alternate between them, and
# each program's median and range are printed at the end.
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
rounds=3 mib=512 transport=quic
bins=()
while [[ $# -gt 0 ]]; do
  case "$1" in
    --rounds) rounds=$2; shift 2 ;;
    --mib) mib=$2; shift 2 ;;
    --transport) transport=$2; shift 2 ;;
    *) bins+=("$1"); shift ;;
  esac
done
[[ ${#bins[@]} -gt 0 ]] || { sed -n '2,7s/^# \{0,1\}//p' "$0" >&2; exit 2; }
work=$(mktemp -d /tmp/libp2p-lab-bench.XXXXXX)
coproc LAB { exec "$here/tools/lab.sh" 2; }
lab_pid=$LAB_PID
cleanup() { kill "$lab_pid" 2>/dev/null || true; wait "$lab_pid" 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT
declare -A ns
while read -r name pid _ <&"${LAB[0]}"; do
  [[ $name == ready ]] && break
  ns[$name]=$pid
done
if [[ $transport == quic ]]; then listen=/ip4/10.77.0.12/udp/4100/quic-v1; else listen=/ip4/10.77.0.12/tcp/4100; fi
for ((r = 1; r <= rounds; r++)); do
  for i in "${!bins[@]}"; do
    bin=${bins[$i]}
    "$here/tools/netns.sh" --join "${ns[ns2]}" "$bin" serve "$listen" >"$work/serve" 2>&1 &
    server=$!
    for _ in $(seq 200); do [[ -s $work/serve ]] && break; sleep 0.05; done
    addr=$(head -n 1 "$work/serve")
    sent=$("$here/tools/netns.sh" --join "${ns[ns1]}" "$bin" send "$mib" "$addr")
    for _ in $(seq 100); do [[ $(wc -l <"$work/serve") -ge 2 ]] && break; sleep 0.05; done
    received=$(sed -n 2p "$work/serve")
    kill "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
    echo "$i $sent $received" | tee -a "$work/results"
  done
done
/usr/bin/python3 - "$work/results" "$mib" "${bins[@]}" <<'PY'
import json, statistics, sys
path, mib, bins = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
rows = {}
for line in open(path):
    i, rest = line.split(" ", 1)
    dec = json.JSONDecoder()
    a, end = dec.raw_decode(rest.strip())
    b, _ = dec.raw_decode(rest.strip()[end:].strip())
    gib = a["bytes"] / 2**30
    rows.setdefault(int(i), []).append((a["mbps"], a["cpu_s"] / gib, b["cpu_s"] / gib, a.get("peak_rss_mb", 0), b.get("peak_rss_mb", 0)))
for i, b in enumerate(bins):
    r = rows.get(i, [])
    if not r: continue
    def col(k):
        v = [x[k] for x in r]
        return f"{statistics.median(v):7.1f} ({min(v):.1f}-{max(v):.1f})"
    print(f"{b}\n  MB/s {col(0)}   sender CPU s/GiB {col(1)}   receiver CPU s/GiB {col(2)}   rounds {len(r)}\n"
          f"  peak RSS MB sender {col(3)}   receiver {col(4)}")
PY
