#!/usr/bin/env bash
# The real program on a real X display against a real node, all inside the one private network
# namespace this script is started in (tools/netns.sh): an Xvfb server, dropnote_be on a fresh
# database, and dropnote_fe. It checks the title of the real X window, that the home page and
# then the node status page (with the running node's green check) are drawn, and that the
# program closes cleanly on SIGTERM. Screenshots go to $DROPNOTE_FE_ARTIFACTS (shell.png,
# node-status.png, copied.png) to be looked at.
#
# Environment: DROPNOTE_BE, DROPNOTE_FE (programs), DROPNOTE_FE_ARTIFACTS (directory).
set -euo pipefail
: "${DROPNOTE_BE:?}" "${DROPNOTE_FE:?}" "${DROPNOTE_FE_ARTIFACTS:?}"
mkdir -p "$DROPNOTE_FE_ARTIFACTS"
rm -f "$DROPNOTE_FE_ARTIFACTS"/*.png
work=$(mktemp -d /tmp/dropnote-fe-xvfb.XXXXXX)
export XDG_RUNTIME_DIR="$work/runtime"
mkdir -m 700 "$XDG_RUNTIME_DIR"

pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  for log in node gui xvfb; do
    [ -f "$work/$log.log" ] && { echo "--- $log.log (tail)" >&2; tail -n 30 "$work/$log.log" >&2; }
  done
  exit 1
}

wait_for() {  # seconds, description, command...
  local seconds=$1 what=$2
  shift 2
  local deadline=$((SECONDS + seconds))
  until "$@"; do
    [ $SECONDS -lt $deadline ] || fail "timed out after ${seconds}s waiting for $what"
    sleep 0.1
  done
}

# The display listens only on its abstract socket, which is private to this network namespace, and
# takes no lock file in the shared /tmp: servers of tests running side by side in namespaces of
# their own would otherwise all pick :0 and remove each other's socket and lock.
# A display number of this process's own: servers in other namespaces would all pick :0,
# and their keymaps, compiled into one file per display number, would clash.
Xvfb ":$(($$ % 59000 + 100))" -displayfd 3 -screen 0 960x720x24 -nolisten tcp -nolisten unix -nolock 3>"$work/display" >"$work/xvfb.log" 2>&1 &
pids+=($!)
wait_for 10 "the Xvfb display" test -s "$work/display"
export DISPLAY=":$(tr -d '[:space:]' <"$work/display")"

"$DROPNOTE_BE" --db-path "$work/db/dropnote.db" --output-dir "$work/out" >"$work/node.log" 2>&1 &
pids+=($!)
api_up() { (exec 3<>/dev/tcp/127.0.0.1/50051) 2>/dev/null; }
wait_for 60 "the node's API on 127.0.0.1:50051" api_up
# On a first start the node answers calls that need its identity with an error until it has made
# it (the window's retry a second later then succeeds); this test wants a clean first load.
wait_for 60 "the node's identity" grep -q "Local peer id" "$work/node.log"

NO_COLOR=1 "$DROPNOTE_FE" >"$work/gui.log" 2>&1 &
gui=$!
pids+=("$gui")

window=""
find_window() { window=$(xdotool search --name '^Dropnote$' 2>/dev/null | head -n 1); [ -n "$window" ]; }
wait_for 60 "the window titled Dropnote" find_window
wm_name=$(xprop -id "$window" WM_NAME)
net_wm_name=$(xprop -id "$window" _NET_WM_NAME)
[ "$wm_name" = 'WM_NAME(STRING) = "Dropnote"' ] || fail "WM_NAME is: $wm_name"
[ "$net_wm_name" = '_NET_WM_NAME(UTF8_STRING) = "Dropnote"' ] || fail "_NET_WM_NAME is: $net_wm_name"
wait_for 30 "the window to be mapped" sh -c "xwininfo -id $window | grep -q 'Map State: IsViewable'"

# The initial load reached the node: the client's first line and no failure line.
wait_for 30 "the client's first call" grep -q "Connected to gRPC server" "$work/gui.log"
sleep 1
grep -q "🔴" "$work/gui.log" && fail "the GUI reported a failed call"
/usr/bin/import -window root "$DROPNOTE_FE_ARTIFACTS/shell.png"

# Pixels of one colour in a screenshot (4 % tolerance).
pixels_of() {
  /usr/bin/convert "$1" -fuzz 4% -fill black +opaque "$2" -fill white -opaque "$2" \
    -format '%[fx:round(mean*w*h)]' info:
}
# The selected destination's pill (primary container colour) sits under "My Requests".
eval "$(xdotool getwindowgeometry --shell "$window")"
[ "$(pixels_of "$DROPNOTE_FE_ARTIFACTS/shell.png" '#dce1ff')" -gt 200 ] || fail "no selected destination drawn"

# Choose "Node Status", the fourth of five destinations along the bottom bar.
xdotool mousemove --sync $((X + 8 + (WIDTH - 16) * 7 / 10)) $((Y + HEIGHT - 40)) click 1
running_shown() {
  /usr/bin/import -window root "$work/status.png"
  [ "$(pixels_of "$work/status.png" '#2e7d32')" -gt 100 ]
}
wait_for 30 "the node status page with the running node's green check" running_shown
cp "$work/status.png" "$DROPNOTE_FE_ARTIFACTS/node-status.png"
[ "$(pixels_of "$work/status.png" '#c62828')" -lt 20 ] || fail "a red error sign next to a running node"

# The copy button at the right end of the "Peer ID" card: the snack bar shows above the
# navigation bar (its dark colour appears in the band between the pages and the bar).
xdotool mousemove --sync $((X + WIDTH - 45)) $((Y + 223)) click 1
snack_bar_shown() {
  /usr/bin/import -window root "$work/copied.png"
  /usr/bin/convert "$work/copied.png" -crop "${WIDTH}x80+0+$((HEIGHT - 160))" +repage "$work/band.png"
  [ "$(pixels_of "$work/band.png" '#32333a')" -gt 5000 ]
}
wait_for 5 "the snack bar after copying the peer id" snack_bar_shown
cp "$work/copied.png" "$DROPNOTE_FE_ARTIFACTS/copied.png"
/usr/bin/convert "$work/copied.png" -crop "${WIDTH}x79+0+$((HEIGHT - 79))" +repage "$work/nav.png"
[ "$(pixels_of "$work/nav.png" '#32333a')" -lt 50 ] || fail "the snack bar covers the navigation bar"

# SIGTERM closes the program as its window would: calls in flight end, and it exits with 0
# (under the sanitizers, a leak or a fault would make that fail).
kill -TERM "$gui"
status=0
wait "$gui" || status=$?
[ "$status" -eq 0 ] || fail "dropnote_fe exited with $status"
echo "PASS: title, home page and node status page under Xvfb; screenshots in $DROPNOTE_FE_ARTIFACTS"
