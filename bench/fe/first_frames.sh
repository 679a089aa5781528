#!/usr/bin/env bash
# Every picture the release front end puts on an Xvfb display in its first moments, to look at:
# whether any frame shows rows before they are laid out. A release node with a few dropnotes, the
# display and each launch run together inside one private network namespace (tools/netns.sh).
# For each launch frame_grab records the screen for SECONDS_PER_LAUNCH (default 1.5 s); the
# distinct pictures, named by their time since the launch, go into OUT/launchN/ beside a contact
# sheet OUT/launchN.png (f000 is the screen before the launch); the table gives their times and
# the mean time between two grabs (grab-ms). OUT is printed and kept.
#   bash bench/fe/first_frames.sh       (RUNS=N launches, default 5; DROPNOTES=N rows, default 5)
# Build first: cmake --preset release &&
#   cmake --build build/release --target dropnote_be dropnote_fe frame_grab
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
if [ "${1:-}" != "--inside" ]; then
  exec bash "$here/tools/netns.sh" bash "$0" --inside "$@"
fi
gui=${DROPNOTE_FE:-$here/build/release/dropnote_fe/dropnote_fe}
grab=${FRAME_GRAB:-$here/build/release/bench/fe/frame_grab}
out=$(mktemp -d /tmp/dropnote-first-frames.XXXXXX)
. "$here/bench/fe/node_and_display.sh" "$out/.run"
for _ in $(seq 1 100); do "$here/tools/api.py" peer-id >/dev/null 2>&1 && break; sleep 0.1; done
for i in $(seq 1 "${DROPNOTES:-5}"); do "$here/tools/api.py" create-dropnote "Holiday photos $i" >/dev/null; done
xdotool mousemove 0 0  # the pointer stays off the window: no hover state in the pictures

printf '%-8s %7s %8s  %s\n' launch frames grab-ms 'times of the pictures (ms since launch)'
for run in $(seq 1 "${RUNS:-5}"); do
  dir="$out/launch$run"
  read -r count grab_ms < <("$grab" "$dir" "${SECONDS_PER_LAUNCH:-1.5}" env NO_COLOR=1 "$gui")
  times=$(cd "$dir" && ls f*.png | sed -E 's/^f[0-9]+_0*([0-9]+\.[0-9])ms\.png$/\1/' | tail -n +2 | paste -sd' ')
  printf '%-8s %7s %8s  %s\n' "$run" "$count" "$grab_ms" "$times"
  montage -font DejaVu-Sans -label "%t" "$dir"/f*.png -geometry 480x360+4+4 -title "launch $run" "$out/launch$run.png"
  sleep 0.3
done
echo "pictures and contact sheets: $out"
