#!/usr/bin/env bash
# Installs what is missing, builds every target with ASan+UBSan and runs every test through CTest.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
bash tools/install-deps.sh
cmake --preset asan
cmake --build --preset asan -j "$(nproc)"
# Many tests spend their time waiting on timers and peers, not on the CPU: on a small machine at
# least four run at once (two cores: 8 minutes of tests instead of 13, the same tests passing).
jobs=$(nproc)
[ "$jobs" -ge 4 ] || jobs=4
ctest --preset asan -j "$jobs" "$@"
