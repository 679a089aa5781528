#!/usr/bin/env bash
# API throughput of a release-built node: GetAllDropnotes over 10,000 dropnotes, and 1,000
# CreateDropnote calls from 16 concurrent clients (plus one client alone, for comparison).
# The node and the client run together inside a private network namespace (`unshare -rn`, loopback
# only), so nothing leaves the machine. Build first (tools/bench.sh does):
#   cmake --preset release && cmake --build build/release --target dropnote_be
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
bin=${DROPNOTE_BE:-$here/build/release/dropnote_be/dropnote_be}
work=$(mktemp -d /tmp/dropnote-api-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/stubs"
protoc --proto_path="$here/proto" --python_out="$work/stubs" --grpc_out="$work/stubs" \
  --plugin=protoc-gen-grpc=/usr/bin/grpc_python_plugin "$here/proto/dropnote.proto" "$here/proto/nodestatus.proto"
unshare -rn /bin/sh -c '
  ip link set lo up
  NO_COLOR=1 DROPNOTE_LOG=warn "$1" --db-path "$2/db/dropnote.db" --output-dir "$2/out" >"$2/node.log" 2>&1 &
  node=$!
  status=0
  /usr/bin/python3 "$3" "$2/stubs" || status=$?
  kill "$node"; wait "$node" 2>/dev/null || true
  exit $status
' sh "$bin" "$work" "$here/bench/api/client.py"
