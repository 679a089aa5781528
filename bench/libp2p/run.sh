#!/usr/bin/env bash
# Single-stream goodput on one loopback connection: ours (C++ TCP+Noise+Yamux), js-libp2p to
# js-libp2p, and raw TCP, in one run. Build the release preset first:
#   cmake --preset release && cmake --build build/release --target libp2p_throughput
# Usage: bench/libp2p/run.sh [MiB]   (default 256)
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
mib=${1:-256}
bin=${LIBP2P_BENCH_BIN:-$here/build/release/bench/libp2p/libp2p_throughput}
ours=$("$bin" "$mib")
js=$(cd "$here/tests/interop/libp2p" && node --import ./polyfill.mjs bench.mjs "$mib")
/usr/bin/python3 - "$ours" "$js" <<'PY'
import json, sys
o = json.loads(sys.argv[1]); j = json.loads(sys.argv[2])
ours, raw, js = o["ours_mbps"], o["raw_tcp_mbps"], j["js_mbps"]
print(f"ours (TCP+Noise+Yamux): {ours:8.1f} MB/s")
print(f"js-libp2p -> js-libp2p: {js:8.1f} MB/s")
print(f"raw TCP:                {raw:8.1f} MB/s")
print(f"ours / js = {ours/js:.2f}x   ours / raw TCP = {ours/raw:.2f}")
PY
