#!/usr/bin/env bash
# A real drag between two X11 programs onto a remote dropnote card: drag_helper's source window
# starts a QDrag of a temporary file (text/uri-list) when pressed, xdotool moves the pointer onto
# the card of the page shown by drag_helper's target and releases it. Run once with the source
# proposing a copy and once proposing a move (a file manager on the same disk), the confirmation
# must open with the file's name and the source must hear back a copy, so it keeps the file that is
# read when sent; Send then queues the file's full path, Cancel queues nothing.
# A screenshot of the dialog goes to $DROPNOTE_FE_ARTIFACTS. Runs inside tools/netns.sh.
# Environment: DROPNOTE_FE_DRAG_HELPER, DROPNOTE_FE_ARTIFACTS.
set -euo pipefail
: "${DROPNOTE_FE_DRAG_HELPER:?}" "${DROPNOTE_FE_ARTIFACTS:?}"
mkdir -p "$DROPNOTE_FE_ARTIFACTS"
work=$(mktemp -d /tmp/dropnote-fe-drag.XXXXXX)
export XDG_RUNTIME_DIR="$work/runtime"
mkdir -p -m 700 "$XDG_RUNTIME_DIR"
pids=()
stop_all() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  pids=()
}
trap 'stop_all; rm -rf "$work"' EXIT
trap 'exit 143' TERM INT
fail() {
  echo "FAIL: $*" >&2
  for log in target source; do [ -f "$work/$log.log" ] && { echo "--- $log.log" >&2; cat "$work/$log.log" >&2; }; done
  exit 1
}
wait_for() {  # tenths of a second, description, command...
  local tenths=$1 what=$2
  shift 2
  for _ in $(seq "$tenths"); do "$@" && return 0; sleep 0.1; done
  fail "timed out waiting for $what"
}

# A display number of this process's own: servers in other namespaces would all pick :0,
# and their keymaps, compiled into one file per display number, would clash.
Xvfb ":$(($$ % 59000 + 100))" -displayfd 3 -screen 0 1000x760x24 -nolisten tcp -nolisten unix -nolock 3>"$work/display" >"$work/xvfb.log" 2>&1 &
pids+=($!)
wait_for 100 "Xvfb" test -s "$work/display"
export DISPLAY=":$(tr -d '[:space:]' <"$work/display")"
xvfb_pid=${pids[0]}
file="$work/drop me (1).txt"
printf 'dropped\n' >"$file"

# One drag; $1 the action the source proposes, $2 "send" or "cancel".
drag() {
  local action=$1 answer=$2
  : >"$work/target.log"
  "$DROPNOTE_FE_DRAG_HELPER" target >"$work/target.log" 2>&1 &
  pids+=($!)
  "$DROPNOTE_FE_DRAG_HELPER" source "$file" "$action" >"$work/source.log" 2>&1 &
  pids+=($!)
  wait_for 300 "the card" grep -q '^card at' "$work/target.log"
  wait_for 300 "the source window" xdotool search --name '^drag source$'
  sleep 0.3
  local cx cy
  read -r cx cy < <(awk '/^card at/ {print $3, $4; exit}' "$work/target.log")
  xdotool mousemove 100 100 mousedown 1
  sleep 0.3
  for i in 1 2 3 4 5 6 7 8 9 10; do
    xdotool mousemove $((100 + (cx - 100) * i / 10)) $((100 + (cy - 100) * i / 10))
    sleep 0.08
  done
  sleep 0.3
  xdotool mouseup 1
  wait_for 100 "the confirmation after a $action drag" grep -q '^dialog ' "$work/target.log"
  grep -qF "dialog Send to \"Inbox\"? | drop me (1).txt |" "$work/target.log" || fail "the dialog does not name the file"
  wait_for 50 "the source to finish" grep -q '^drag finished' "$work/source.log"
  # 1 is Qt::CopyAction: the source keeps its file.
  grep -qx 'drag finished 1' "$work/source.log" || fail "a $action drag did not end as a copy"
  import -window root "$DROPNOTE_FE_ARTIFACTS/drag-$action-dialog.png"
  local bx by
  read -r bx by < <(sed -n 's/^dialog .* | send at \([0-9]*\) \([0-9]*\)$/\1 \2/p' "$work/target.log")
  if [ "$answer" = send ]; then
    xdotool mousemove "$bx" "$by" click 1
    wait_for 100 "the dropped file to be queued" grep -qxF "queued $file|r1" "$work/target.log"
  else
    xdotool key Escape
    sleep 0.5
    ! grep -q '^queued' "$work/target.log" || fail "Cancel queued the file"
  fi
  for p in "${pids[@]:1}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]:1}"; do wait "$p" 2>/dev/null || true; done
  pids=("$xvfb_pid")
}

drag copy send
drag move cancel
echo "drag: ok"
