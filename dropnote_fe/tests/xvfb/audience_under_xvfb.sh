#!/usr/bin/env bash
# A dropnote for one contact, used in the order people meet, by two users with two windows in the
# two-user lab (two_user_lab.sh: two namespaces, each side as in remote_under_xvfb.sh). Nothing
# reaches the host's network.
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
. "$here/dropnote_fe/tests/xvfb/two_user_lab.sh"

: "${DROPNOTE_BE:?}" "${DROPNOTE_FE_LAB_DRIVER:?}" "${DROPNOTE_FE_ARTIFACTS:?}"
export DROPNOTE_BE DROPNOTE_FE_LAB_DRIVER
mkdir -p "$DROPNOTE_FE_ARTIFACTS"
rm -f "$DROPNOTE_FE_ARTIFACTS"/owner-*.png "$DROPNOTE_FE_ARTIFACTS"/sender-*.png
lab_prepare
mkdir -p "$work/public" "$work/audience"

printf 'first contact\n' >"$work/public/hello.txt"
head -c 300000 /dev/urandom >"$work/audience/for bob.bin"

lab_start
lab_start_sides audience-owner audience-sender
lab_wait_sides

cmp "$work/audience/for bob.bin" "$a/out/for bob.bin" || fail "the file for Bob did not arrive byte for byte"
grep -qx "for bob.bin 300000 verified" "$work/received.txt" || fail "A's window lists: $(cat "$work/received.txt")"
cp "$work"/*.png "$DROPNOTE_FE_ARTIFACTS"/
echo "PASS: B's file to the dropnote for Bob accepted after an earlier push and the contact exchange; screenshots in $DROPNOTE_FE_ARTIFACTS"
