#!/usr/bin/env bash
# Start-up and memory of the release-built front end: launch to first frame on an Xvfb display,
# and resident memory at the first frame and after 3 s idle with the initial load done, against
# a running release node. Five launches; the node, the display and the GUI run together inside
# one private network namespace (tools/netns.sh), so nothing leaves the machine. Build first
# (tools/bench.sh does): cmake --preset release && cmake --build build/release --target dropnote_be dropnote_fe
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
if [ "${1:-}" != "--inside" ]; then
  exec bash "$here/tools/netns.sh" bash "$0" --inside "$@"
fi
gui=${DROPNOTE_FE:-$here/build/release/dropnote_fe/dropnote_fe}
runs=${RUNS:-5}
. "$here/bench/fe/node_and_display.sh" "$(mktemp -d /tmp/dropnote-fe-bench.XXXXXX)"
sleep 2

printf '%-4s %16s %16s %14s\n' run first-frame-ms rss-first-MiB rss-idle-MiB
frames=()
for run in $(seq 1 "$runs"); do
  out=$(DROPNOTE_FE_BENCH_T0=$(date +%s%N) "$gui" 2>/dev/null | grep -E '^(first-frame-ms|idle-rss-kb)')
  ms=$(awk '/^first-frame-ms/ {print $2}' <<<"$out")
  rss=$(awk '/^first-frame-ms/ {printf "%.1f", $4 / 1024}' <<<"$out")
  idle=$(awk '/^idle-rss-kb/ {printf "%.1f", $2 / 1024}' <<<"$out")
  frames+=("$ms")
  printf '%-4s %16s %16s %14s\n' "$run" "$ms" "$rss" "$idle"
done
printf '%s\n' "${frames[@]}" | sort -n | awk '{a[NR]=$1} END {printf "median first frame: %s ms (target under 300 ms; RSS target under 80 MiB)\n", a[int((NR+1)/2)]}'
