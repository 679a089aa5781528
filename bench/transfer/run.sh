#!/usr/bin/env bash
# File-transfer goodput between release-built nodes in a lab of network namespaces joined by veth
# pairs on a bridge (tools/lab.sh), against scp, rsync and raw TCP over the same link in the same
# rounds, on the machine as it is, loaded, or on two of its CPUs. Nothing leaves the lab. See README.md.
#   bench/transfer/run.sh --table [--rounds N] [--small-rounds N] [--mib MiB] [--only CASES]
#   bench/transfer/run.sh [--rounds N] [--workloads 1g,small,medium] [--mib MiB] [--senders N]
#                         [--rtt-ms MS] [--tcp] [--no-compare] [--suite]
#   bench/transfer/run.sh --line-check --rtt-ms MS   the delay line alone (no nodes)
#   bench/transfer/run.sh --disk-check   what a file's sync costs on this disk (no nodes)
#   bench/transfer/run.sh --first-file [--rounds N] [--no-compare]   the first file after start
# and with any of them --state idle|loaded|2core or --states idle,loaded,2core (in turn), on the
# CPUs of the bench's affinity (taskset -c 0-7 run.sh ... is an 8-core machine).
# Builds the release tree (build/release) first unless DROPNOTE_BE names a node program.
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
# The comparisons' and machine states' packages, which the test set-up leaves out.
mapfile -t wanted < <(sed -e 's/#.*//' -e 's/[[:space:]]//g' "$here/tools/packages/bench/transfer.txt" | grep -v '^$')
for p in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' && continue
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y --no-install-recommends "${wanted[@]}"
  break
done
if [[ " $* " == *" --line-check "* || " $* " == *" --disk-check "* ]]; then
  export DROPNOTE_BE=${DROPNOTE_BE:-/bin/false}  # no node runs
elif [ -z "${DROPNOTE_BE:-}" ]; then
  cmake --preset release -S "$here" >/dev/null
  # Niced: the machine may be shared; the bench itself runs at normal priority.
  nice -n 10 cmake --build "$here/build/release" -j "$(nproc)" --target dropnote_be >/dev/null
  export DROPNOTE_BE=$here/build/release/dropnote_be/dropnote_be
fi
work=$(mktemp -d /tmp/dropnote-transfer-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/stubs"
protoc --proto_path="$here/proto" --python_out="$work/stubs" --grpc_out="$work/stubs" \
  --plugin=protoc-gen-grpc=/usr/bin/grpc_python_plugin "$here/proto/dropnote.proto" "$here/proto/nodestatus.proto"
export DROPNOTE_E2E_STUBS=$work/stubs
# The delay line of --rtt-ms: a program of its own, so that it moves frames faster than any
# transfer through it.
if [ -z "${DROPNOTE_DELAYLINE:-}" ]; then
  cc -O2 -Wall -pthread -o "$work/delayline" "$here/bench/transfer/delayline.c"
  export DROPNOTE_DELAYLINE=$work/delayline
fi
/usr/bin/python3 "$here/bench/transfer/bench.py" "$work" "$@"
