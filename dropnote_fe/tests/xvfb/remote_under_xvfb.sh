#!/usr/bin/env bash
# Two users, two nodes, two windows, in the two-user lab (two_user_lab.sh: two namespaces of
# tools/lab.sh): nothing reaches the host's network. In each namespace: an Xvfb display of its
# own, dropnote_be on a fresh database (local-network mode, mDNS over the lab's bridge) and the
# real window driven by lab_driver.
#
#   A (owner):  creates a dropnote and hands its share text over (a file stands in for the user
#               carrying it from one screen to the other).
#   B (sender): pastes the text into the add dialog, adds the remote dropnote, drops two files on
#               its card, confirms, and waits until both are sent. Then a second launch of the
#               real dropnote_fe with two files delivers them to B's running window, which opens
#               one share target screen with both, in order; B sends them to the same dropnote.
#   Checks:     the four files arrive in A's output directory byte for byte; A's window has them
#               as received files with their sizes.
#
# Screenshots of both windows go to $DROPNOTE_FE_ARTIFACTS (to be looked at, not committed).
# Environment: DROPNOTE_BE, DROPNOTE_FE, DROPNOTE_FE_LAB_DRIVER, DROPNOTE_FE_ARTIFACTS.
set -euo pipefail
here=$(cd "$(dirname "$0")/../../.." && pwd)

if [ "${1:-}" = "--side" ]; then
  # One user's side, inside its node's namespace.
  role=$2 side=$3 work=$4
  export XDG_RUNTIME_DIR="$side/runtime"
  mkdir -p -m 700 "$XDG_RUNTIME_DIR"
  pids=()
  trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true' EXIT
  trap 'exit 143' TERM INT
  # A display number of this process's own: servers in other namespaces would all pick :0,
  # and their keymaps, compiled into one file per display number, would clash.
  Xvfb ":$(($$ % 59000 + 100))" -displayfd 3 -screen 0 1000x760x24 -nolisten tcp -nolisten unix -nolock 3>"$side/display" >"$side/xvfb.log" 2>&1 &
  pids+=($!)
  # A loaded machine can take Xvfb well past a few seconds to start; without a display the
  # driver could only abort, so this side ends with Xvfb's own words instead.
  for _ in $(seq 600); do [ -s "$side/display" ] && break; sleep 0.1; done
  [ -s "$side/display" ] || { echo "FAIL: no Xvfb display after 60 s" >&2; cat "$side/xvfb.log" >&2; exit 1; } >>"$side/driver.log" 2>&1
  export DISPLAY=":$(tr -d '[:space:]' <"$side/display")"
  "$DROPNOTE_BE" --db-path "$side/db/dropnote.db" --output-dir "$side/out" --network-mode local-network \
    >"$side/node.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 600); do (exec 3<>/dev/tcp/127.0.0.1/50051) 2>/dev/null && break; sleep 0.1; done
  echo "$DISPLAY" >"$side/display-name"
  NO_COLOR=1 "$DROPNOTE_FE_LAB_DRIVER" "$role" "$work" >"$side/driver.log" 2>&1
  exit $?
fi

. "$here/dropnote_fe/tests/xvfb/two_user_lab.sh"
: "${DROPNOTE_BE:?}" "${DROPNOTE_FE:?}" "${DROPNOTE_FE_LAB_DRIVER:?}" "${DROPNOTE_FE_ARTIFACTS:?}"
export DROPNOTE_BE DROPNOTE_FE DROPNOTE_FE_LAB_DRIVER
mkdir -p "$DROPNOTE_FE_ARTIFACTS"
rm -f "$DROPNOTE_FE_ARTIFACTS"/remote-*.png "$DROPNOTE_FE_ARTIFACTS"/owner-*.png "$DROPNOTE_FE_ARTIFACTS"/share-*.png
lab_prepare
lab_logs+=(second-launch)
mkdir -p "$work/drop" "$work/shared"

wait_for() {  # seconds, description, command...
  local seconds=$1 what=$2
  local deadline=$((SECONDS + seconds))
  shift 2
  until "$@"; do
    [ $SECONDS -lt $deadline ] || fail "timed out after ${seconds}s waiting for $what"
    sleep 0.2
  done
}

# The files: dropped on the card, and shared by a second launch (binary content, odd names).
head -c 700000 /dev/urandom >"$work/drop/photo one.jpg"
printf 'notes\n' >"$work/drop/notes.txt"
head -c 1300000 /dev/urandom >"$work/shared/scan-2.pdf"
head -c 12345 /dev/urandom >"$work/shared/scan-1.bin"
printf '%s\n' "photo one.jpg" notes.txt scan-2.pdf scan-1.bin >"$work/expect.txt"

lab_start
lab_start_sides owner sender

# Either side ending first (its driver failed) fails the run now, not when the wait runs out.
dropped_or_side_gone() {
  test -s "$work/sender-dropped.txt" && return 0
  kill -0 "$owner" 2>/dev/null || fail "A's side ended before B sent the dropped files"
  kill -0 "$sender" 2>/dev/null || fail "B's side ended before it sent the dropped files"
  return 1
}
wait_for 300 "B to send the dropped files" dropped_or_side_gone
# The second launch: the real program, in B's namespace, on B's display, with B's runtime dir.
bash "$here/tools/netns.sh" --join "${holder[ns2]}" \
  env DISPLAY="$(cat "$b/display-name")" XDG_RUNTIME_DIR="$b/runtime" NO_COLOR=1 \
  "$DROPNOTE_FE" "$work/shared/scan-2.pdf" "$work/shared/scan-1.bin" >"$work/second-launch.log" 2>&1 ||
  fail "the second launch failed"
grep -q "Handed 2 file(s) to the running dropnote_fe" "$work/second-launch.log" || fail "the second launch did not hand its files over"

lab_wait_sides

[ "$(cat "$work/shared-paths.txt")" = "$(printf '%s\n' "$work/shared/scan-2.pdf" "$work/shared/scan-1.bin")" ] ||
  fail "the share target screen had: $(cat "$work/shared-paths.txt")"
for f in "$work/drop/photo one.jpg" "$work/drop/notes.txt" "$work/shared/scan-2.pdf" "$work/shared/scan-1.bin"; do
  name=$(basename "$f")
  cmp "$f" "$a/out/$name" || fail "$name did not arrive byte for byte"
  grep -qx "$name $(stat -c %s "$f")" "$work/received.txt" || fail "A's window lacks $name with its size: $(cat "$work/received.txt")"
done
cp "$work"/*.png "$DROPNOTE_FE_ARTIFACTS"/
echo "PASS: share text pasted on B, dropped and shared files sent, arrived at A byte for byte; screenshots in $DROPNOTE_FE_ARTIFACTS"
