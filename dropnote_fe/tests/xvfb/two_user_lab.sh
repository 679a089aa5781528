# What the two-user lab runs share; sourced by remote_under_xvfb.sh and audience_under_xvfb.sh
# after they set `here` (the repository). Two users in a two-namespace lab (tools/lab.sh), each
# side (Xvfb, node, the window driven by lab_driver) started in its namespace by
# remote_under_xvfb.sh --side. Nothing reaches the host's network.
#
#   lab_prepare                    $work (with $a for user A, $b for user B); every process in
#                                  $pids is ended and $work removed when the script ends
#   fail MESSAGE                   says what failed with the tail of each log named in $lab_logs
#                                  (relative to $work), keeps the screenshots, and exits 1
#   lab_start                      the lab: holder[ns1] and holder[ns2] hold its two namespaces
#   lab_start_sides ROLE_A ROLE_B  A's side in ns1, B's in ns2 ($owner and $sender: their pids)
#   lab_wait_sides                 waits for B's side, then for A's; a side that fails fails the run

lab_side="$here/dropnote_fe/tests/xvfb/remote_under_xvfb.sh"
lab_logs=(a/driver a/node b/driver b/node)
pids=()
declare -A holder

lab_prepare() {
  work=$(mktemp -d /tmp/dropnote-fe-lab.XXXXXX)
  chmod 755 "$work"
  a="$work/a" b="$work/b"
  mkdir -p "$a" "$b"
  trap lab_cleanup EXIT
  trap 'exit 143' TERM INT
}

lab_cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}

fail() {
  echo "FAIL: $*" >&2
  for log in "${lab_logs[@]}"; do
    [ -f "$work/$log.log" ] && { echo "--- $log.log (tail)" >&2; tail -n 25 "$work/$log.log" >&2; }
  done
  cp "$work"/*.png "$DROPNOTE_FE_ARTIFACTS"/ 2>/dev/null || true
  exit 1
}

# The lab lasts while its standard input stays open: the coprocess's pipe, held until the end.
lab_start() {
  coproc LAB { exec bash "$here/tools/lab.sh" 2; }
  pids+=("$LAB_PID")
  local name pid
  while read -r name pid _ <&"${LAB[0]}"; do
    [ "$name" = ready ] && break
    holder[$name]=$pid
  done
  [ -n "${holder[ns1]:-}" ] && [ -n "${holder[ns2]:-}" ] || fail "the lab did not come up"
}

lab_start_sides() {
  bash "$here/tools/netns.sh" --join "${holder[ns1]}" bash "$lab_side" --side "$1" "$a" "$work" &
  owner=$!
  pids+=("$owner")
  bash "$here/tools/netns.sh" --join "${holder[ns2]}" bash "$lab_side" --side "$2" "$b" "$work" &
  sender=$!
  pids+=("$sender")
}

lab_wait_sides() {
  local status=0
  wait "$sender" || status=$?
  [ "$status" -eq 0 ] || fail "B's driver failed ($status)"
  wait "$owner" || status=$?
  [ "$status" -eq 0 ] || fail "A's driver failed ($status)"
}
