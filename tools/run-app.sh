#!/usr/bin/env bash
# Installs what is missing, builds the optimised node and front end, and runs both: the node in
# the background, the GUI (dropnote_fe) in front. Options go to the node (see the README); the GUI
# follows the node's --address and --port. Ending the GUI (closing its window, or Ctrl+C) ends
# the node too.
#
# By default everything runs inside one private network namespace with only loopback, so that
# nothing reaches any network: the node, an Xvfb display for the GUI, and the GUI. That is how
# runs on shared or lab machines must happen; the script prints the display's number and the
# command that takes a screenshot of it. Pass --host-network as the first argument on your own
# desktop: the node then runs on the host's network and the GUI on your display, and the install
# step also installs the desktop entry (tools/install-desktop-entry.sh) so that files shared from
# the file manager reach the GUI.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)

if [ "${1:-}" = "--inside-namespace" ]; then
  shift
  mode=lab
else
  mode=lab
  if [ "${1:-}" = "--host-network" ]; then
    mode=host
    shift
  fi
  bash "$here/tools/install-deps.sh"
  cmake --preset release -S "$here" >/dev/null
  cmake --build "$here/build/release" -j "$(nproc)" --target dropnote_be dropnote_fe
  # On your own desktop, files shared from the file manager go to the program.
  if [ "$mode" = host ]; then bash "$here/tools/install-desktop-entry.sh" "$here/build/release/dropnote_fe/dropnote_fe"; fi
  if [ "$mode" = lab ]; then
    exec bash "$here/tools/netns.sh" bash "$0" --inside-namespace "$@"
  fi
fi

node="$here/build/release/dropnote_be/dropnote_be"
gui="$here/build/release/dropnote_fe/dropnote_fe"

# The GUI dials the node where the node's options put its API.
address=127.0.0.1
port=50051
args=("$@")
for ((i = 0; i < ${#args[@]}; i++)); do
  case "${args[i]}" in
    -a|--address) address=${args[i+1]:-$address} ;;
    --address=*) address=${args[i]#--address=} ;;
    -p|--port) port=${args[i+1]:-$port} ;;
    --port=*) port=${args[i]#--port=} ;;
  esac
done
export DROPNOTE_NODE_ADDRESS="$address:$port"

pids=()
runtime_dir=""
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  [ -z "$runtime_dir" ] || rm -rf "$runtime_dir"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

"$node" "$@" &
pids+=($!)

if [ "$mode" = lab ]; then
  export XDG_RUNTIME_DIR
  XDG_RUNTIME_DIR=$(mktemp -d /tmp/dropnote-runtime.XXXXXX)
  runtime_dir=$XDG_RUNTIME_DIR
  displayfile="$XDG_RUNTIME_DIR/display"
  # Only the abstract socket, private to this namespace, and no lock file in the shared /tmp.
  Xvfb -displayfd 3 -screen 0 960x720x24 -nolisten tcp -nolisten unix -nolock 3>"$displayfile" >"$XDG_RUNTIME_DIR/xvfb.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 1 100); do [ -s "$displayfile" ] && break; sleep 0.05; done
  export DISPLAY=":$(tr -d '[:space:]' <"$displayfile")"
  echo "dropnote: the GUI runs on the Xvfb display $DISPLAY (inside this namespace)."
  echo "dropnote: screenshot:  DISPLAY=$DISPLAY /usr/bin/import -window root dropnote.png"
  echo "dropnote: stop with Ctrl+C."
fi

"$gui" &
gui_pid=$!
pids+=("$gui_pid")
wait "$gui_pid"
