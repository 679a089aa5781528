#!/usr/bin/env bash
# A dropnote for one contact, used in the order people meet, by two users with two windows in a
# two-namespace lab (tools/lab.sh); each side (Xvfb, node, window driven by lab_driver) is the one
# of remote_under_xvfb.sh. Nothing reaches the host's network.
#
#   A (Alice, owner) makes a public dropnote; B (Bob) adds it from its share code and drops a
#   file on it, which arrives. Then both import each other's contact card by share code, A makes
#   a dropnote for Bob alone, and B adds that one and drops a file on it.
#   Checks: B's window shows the file accepted (SUCCESS, a check mark); it arrives in A's output
#   directory byte for byte, and A's window lists it under the dropnote for Bob, from a verified
#   sender.
#
# Screenshots of both windows go to $DROPNOTE_FE_ARTIFACTS (to be looked at, not committed).
# Environment: DROPNOTE_BE, DROPNOTE_FE_LAB_DRIVER, DROPNOTE_FE_ARTIFACTS.
set -euo pipefail
here=$(cd "$(dirname "$0")/../../.." && pwd)
side="$here/dropnote_fe/tests/xvfb/remote_under_xvfb.sh"

: "${DROPNOTE_BE:?}" "${DROPNOTE_FE_LAB_DRIVER:?}" "${DROPNOTE_FE_ARTIFACTS:?}"
export DROPNOTE_BE DROPNOTE_FE_LAB_DRIVER
mkdir -p "$DROPNOTE_FE_ARTIFACTS"
rm -f "$DROPNOTE_FE_ARTIFACTS"/owner-*.png "$DROPNOTE_FE_ARTIFACTS"/sender-*.png
work=$(mktemp -d /tmp/dropnote-fe-audience.XXXXXX)
chmod 755 "$work"
a="$work/a" b="$work/b"
mkdir -p "$a" "$b" "$work/public" "$work/audience"

pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 143' TERM INT

fail() {
  echo "FAIL: $*" >&2
  for log in a/driver a/node b/driver b/node; do
    [ -f "$work/$log.log" ] && { echo "--- $log.log (tail)" >&2; tail -n 25 "$work/$log.log" >&2; }
  done
  cp "$work"/*.png "$DROPNOTE_FE_ARTIFACTS"/ 2>/dev/null || true
  exit 1
}

printf 'first contact\n' >"$work/public/hello.txt"
head -c 300000 /dev/urandom >"$work/audience/for bob.bin"

coproc LAB { exec bash "$here/tools/lab.sh" 2; }
pids+=("$LAB_PID")
declare -A holder
while read -r name pid _ <&"${LAB[0]}"; do
  [ "$name" = ready ] && break
  holder[$name]=$pid
done
[ -n "${holder[ns1]:-}" ] && [ -n "${holder[ns2]:-}" ] || fail "the lab did not come up"

bash "$here/tools/netns.sh" --join "${holder[ns1]}" bash "$side" --side audience-owner "$a" "$work" &
owner=$!
pids+=("$owner")
bash "$here/tools/netns.sh" --join "${holder[ns2]}" bash "$side" --side audience-sender "$b" "$work" &
sender=$!
pids+=("$sender")

status=0
wait "$sender" || status=$?
[ "$status" -eq 0 ] || fail "B's driver failed ($status)"
status=0
wait "$owner" || status=$?
[ "$status" -eq 0 ] || fail "A's driver failed ($status)"

cmp "$work/audience/for bob.bin" "$a/out/for bob.bin" || fail "the file for Bob did not arrive byte for byte"
grep -qx "for bob.bin 300000 verified" "$work/received.txt" || fail "A's window lists: $(cat "$work/received.txt")"
cp "$work"/*.png "$DROPNOTE_FE_ARTIFACTS"/
echo "PASS: B's file to the dropnote for Bob accepted after an earlier push and the contact exchange; screenshots in $DROPNOTE_FE_ARTIFACTS"
