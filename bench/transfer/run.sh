#!/usr/bin/env bash
# File-transfer goodput between two release-built nodes in a lab of two network namespaces
# joined by veth pairs on a bridge (tools/lab.sh): node B sends one file (1 GiB by default) to a
# dropnote of node A, driven through the API. Also measures raw TCP over the same link in the
# same run, and the peak resident memory of both nodes. Nothing leaves the lab.
#   bench/transfer/run.sh [MiB]
# Build first (tools/bench.sh does): cmake --preset release && cmake --build build/release
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
export DROPNOTE_BE=${DROPNOTE_BE:-$here/build/release/dropnote_be/dropnote_be}
work=$(mktemp -d /tmp/dropnote-transfer-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/stubs"
protoc --proto_path="$here/proto" --python_out="$work/stubs" --grpc_out="$work/stubs" \
  --plugin=protoc-gen-grpc=/usr/bin/grpc_python_plugin "$here/proto/dropnote.proto" "$here/proto/nodestatus.proto"
export DROPNOTE_E2E_STUBS=$work/stubs
/usr/bin/python3 "$here/bench/transfer/bench.py" "$work" "${1:-1024}"
