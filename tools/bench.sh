#!/usr/bin/env bash
# Builds the optimised tree and runs every benchmark under bench/ (never part of the test run).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
bash "$here/tools/install-deps.sh"
cmake --preset release -S "$here" >/dev/null
cmake --build "$here/build/release" -j "$(nproc)"
status=0
for bench in "$here"/build/release/bench/*/*_bench; do
  [ -x "$bench" ] || continue
  echo "== $(basename "$bench")"
  "$bench" "$@" || status=1
done
for script in "$here"/bench/*/run.sh; do
  [ -x "$script" ] || continue
  echo "== $script"
  "$script" || status=1
done
exit $status
