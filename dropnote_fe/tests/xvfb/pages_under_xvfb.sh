#!/usr/bin/env bash
# Runs the pages' Xvfb test program on an Xvfb display of its own, inside the private network
# namespace this script is started in (tools/netns.sh); the program starts its nodes there.
# Environment: DROPNOTE_BE, DROPNOTE_FE_PAGES_XVFB (the test program), DROPNOTE_FE_ARTIFACTS.
set -euo pipefail
: "${DROPNOTE_BE:?}" "${DROPNOTE_FE_PAGES_XVFB:?}" "${DROPNOTE_FE_ARTIFACTS:?}"
mkdir -p "$DROPNOTE_FE_ARTIFACTS"
work=$(mktemp -d /tmp/dropnote-fe-pages-xvfb.XXXXXX)
export XDG_RUNTIME_DIR="$work/runtime"
mkdir -m 700 "$XDG_RUNTIME_DIR"
xvfb=""
cleanup() {
  [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
# A display number of this process's own: servers in other namespaces would all pick :0,
# and their keymaps, compiled into one file per display number, would clash.
Xvfb ":$(($$ % 59000 + 100))" -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -nolisten unix -nolock 3>"$work/display" >"$work/xvfb.log" 2>&1 &
xvfb=$!
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || { echo "FAIL: no Xvfb display" >&2; cat "$work/xvfb.log" >&2; exit 1; }
export DISPLAY=":$(tr -d '[:space:]' <"$work/display")"
export QT_QPA_PLATFORM=xcb NO_COLOR=1
"$DROPNOTE_FE_PAGES_XVFB" "$@"
