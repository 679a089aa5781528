#!/usr/bin/env bash
# Installs what is missing, builds the optimised node and runs it with the given options
# (default: local-network mode, API on 127.0.0.1:50051, database and received files in the
# working directory).
#
# By default the node runs inside a private network namespace with only loopback, so that it
# sends nothing to any network: that is how every run on shared or lab machines must happen.
# Pass --host-network as the first argument to run it on the host's network for real use.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
host_network=0
if [ "${1:-}" = "--host-network" ]; then
  host_network=1
  shift
fi
bash "$here/tools/install-deps.sh"
cmake --preset release -S "$here" >/dev/null
cmake --build "$here/build/release" -j "$(nproc)" --target dropnote_be
binary="$here/build/release/dropnote_be/dropnote_be"
if [ "$host_network" = 1 ]; then
  exec "$binary" "$@"
fi
exec unshare -rn sh -c 'ip link set lo up && exec "$@"' sh "$binary" "$@"
