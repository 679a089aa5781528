#!/usr/bin/env bash
# Single-stream goodput on one loopback connection: ours (C++ TCP+Noise+Yamux, and QUIC),
# js-libp2p to js-libp2p (TCP+Noise+Yamux, and QUIC), and raw TCP, in one run. Build the release preset first:
#   cmake --preset release && cmake --build build/release --target libp2p_throughput
# Usage: bench/libp2p/run.sh [MiB]   (default 256)
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
mib=${1:-256}
bin=${LIBP2P_BENCH_BIN:-$here/build/release/bench/libp2p/libp2p_throughput}
ours=$("$bin" "$mib")
js=$(cd "$here/tests/interop/libp2p" && node --import ./polyfill.mjs bench.mjs "$mib")
js_quic=$(cd "$here/tests/interop/libp2p" && node --import ./polyfill.mjs bench.mjs "$mib" quic)
/usr/bin/python3 - "$ours" "$js" "$js_quic" <<'PY'
import json, sys
o = json.loads(sys.argv[1]); j = json.loads(sys.argv[2]); jq = json.loads(sys.argv[3])
ours, ours_quic, raw, js, js_quic = o["ours_mbps"], o["ours_quic_mbps"], o["raw_tcp_mbps"], j["js_mbps"], jq["js_mbps"]
print(f"ours (TCP+Noise+Yamux):        {ours:8.1f} MB/s")
print(f"ours (QUIC):                   {ours_quic:8.1f} MB/s")
print(f"js-libp2p (TCP+Noise+Yamux):   {js:8.1f} MB/s")
print(f"js-libp2p (QUIC):              {js_quic:8.1f} MB/s")
print(f"raw TCP:                       {raw:8.1f} MB/s")
print(f"ours / js = {ours/js:.2f}x (TCP), {ours_quic/js_quic:.2f}x (QUIC)   ours / raw TCP = {ours/raw:.2f}")
PY
