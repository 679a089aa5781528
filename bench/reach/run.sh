#!/usr/bin/env bash
# Reaching peers behind NATs at the node's default timings, in the internet lab: see run.py's
# header and README.md beside it. Every node and js peer runs inside the lab's namespaces with the
# lab's bootstrap peers and DNS server: nothing leaves the machine. Takes about 15 minutes a
# scenario; without one, runs both.
#   bench/reach/run.sh [cone|symmetric] [--head-start S] [--linger S] [--keep]
# Build first (tools/bench.sh does): cmake --build build/release --target dropnote_be
# e2e_python_stubs. BUILD=build/asan runs the sanitizer build; DROPNOTE_BE names another node
# program.
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${BUILD:-$here/build/release}" && pwd)
node=$here/tools/node/node_modules/.bin/node
[[ -x "$node" ]] || node=/usr/bin/node
export DROPNOTE_BE=${DROPNOTE_BE:-$build/dropnote_be/dropnote_be}
export DROPNOTE_E2E_STUBS=$build/tests/e2e/stubs
export DROPNOTE_NODEJS=${DROPNOTE_NODEJS:-$node}
export PYTHONPATH=$here/tests/e2e
# The sanitizer build's options, as the test preset sets them.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0} LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$here/tools/lsan.supp}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
if [[ $# -eq 0 || "$1" == -* ]]; then
  status=0
  for scenario in cone symmetric; do /usr/bin/python3 "$here/bench/reach/run.py" "$scenario" "$@" || status=1; done
  exit $status
fi
exec /usr/bin/python3 "$here/bench/reach/run.py" "$@"
