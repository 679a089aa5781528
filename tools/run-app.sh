#!/usr/bin/env bash
# Installs what is missing, builds the optimised node and front end, and runs both: the node in
# the background, the GUI (dropnote_fe) in front. Options go to the node (see the README); the GUI
# follows the node's --address and --port. Ending the GUI (closing its window, or Ctrl+C) ends
# the node too.
#
# Where things run:
# - The node always runs inside a private network namespace with only loopback (tools/netns.sh),
#   so that nothing of it reaches any network, unless --host-network is given as the first
#   argument.
# - On a machine with a display of its own (DISPLAY set and an X server answering on it, or
#   WAYLAND_DISPLAY set and its socket present) the window appears on that display: the GUI runs
#   outside the namespace and reaches the node's API through a relay on a Unix socket that runs
#   inside it (tests/e2e/nsbridge.py; the API serves only clients of its own namespace).
# - Without a display, an Xvfb display is made inside the namespace for the GUI, and the script
#   prints the command that takes a screenshot of it from another shell (the display is private
#   to the namespace, so the command joins it: tools/netns.sh --join PID).
# - --host-network: the node on the host's network and the GUI on your display, as on your own
#   desktop; the install step also installs the desktop entry (tools/install-desktop-entry.sh) so
#   that files shared from the file manager reach the GUI.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
node="$here/build/release/dropnote_be/dropnote_be"
gui="$here/build/release/dropnote_fe/dropnote_fe"

# The node's API address from its options (the GUI dials it, or the relay does).
api_address() {
  local address=127.0.0.1 port=50051 args=("$@") i
  for ((i = 0; i < ${#args[@]}; i++)); do
    case "${args[i]}" in
      -a|--address) address=${args[i+1]:-$address} ;;
      --address=*) address=${args[i]#--address=} ;;
      -p|--port) port=${args[i+1]:-$port} ;;
      --port=*) port=${args[i]#--port=} ;;
    esac
  done
  echo "$address $port"
}

pids=()
runtime_dir=""
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  [ -z "$runtime_dir" ] || rm -rf "$runtime_dir"
}
# From here on, the processes started are ended with the script (Ctrl+C included).
end_with_script() {
  trap cleanup EXIT
  trap 'exit 130' INT TERM
}
# The node in this namespace, with the GUI pointed at its API (the node's options: "$@").
start_node_here() {
  local address port
  read -r address port < <(api_address "$@")
  export DROPNOTE_NODE_ADDRESS="$address:$port"
  "$node" "$@" &
  pids+=($!)
}
# The GUI in front; closing it ends the script.
run_gui() {
  "$gui" &
  gui_pid=$!
  pids+=("$gui_pid")
  wait "$gui_pid"
  exit
}

case "${1:-}" in
  --inside-namespace)
    # Inside the namespace, without a display of the user's: the node, Xvfb and the GUI.
    shift
    end_with_script
    start_node_here "$@"
    export XDG_RUNTIME_DIR
    XDG_RUNTIME_DIR=$(mktemp -d /tmp/dropnote-runtime.XXXXXX)
    runtime_dir=$XDG_RUNTIME_DIR
    displayfile="$XDG_RUNTIME_DIR/display"
    # Only the abstract socket, private to this namespace, and no lock file in the shared /tmp.
    # A display number of this process's own: servers in other namespaces would all pick :0,
    # and their keymaps, compiled into one file per display number, would clash.
    Xvfb ":$(($$ % 59000 + 100))" -displayfd 3 -screen 0 960x720x24 -nolisten tcp -nolisten unix -nolock 3>"$displayfile" >"$XDG_RUNTIME_DIR/xvfb.log" 2>&1 &
    pids+=($!)
    for _ in $(seq 1 100); do [ -s "$displayfile" ] && break; sleep 0.05; done
    export DISPLAY=":$(tr -d '[:space:]' <"$displayfile")"
    echo "dropnote: no display of your own: the GUI runs on the Xvfb display $DISPLAY inside a private namespace."
    echo "dropnote: screenshot (from another shell, while this runs):"
    echo "  bash $here/tools/netns.sh --join $$ env DISPLAY=$DISPLAY /usr/bin/import -window root \"\$PWD/dropnote.png\""
    echo "dropnote: stop with Ctrl+C."
    run_gui
    ;;
  --node-in-namespace)
    # Inside the namespace, for a GUI on the user's display: the node and the API's relay.
    shift
    socket=$1
    shift
    end_with_script
    read -r address port < <(api_address "$@")
    [ "$address" = 0.0.0.0 ] && address=127.0.0.1
    "$node" "$@" &
    pids+=($!)
    /usr/bin/python3 "$here/tests/e2e/nsbridge.py" "$socket" "$address" "$port" &
    pids+=($!)
    wait -n "${pids[@]}"
    exit
    ;;
esac

mode=namespace
if [ "${1:-}" = "--host-network" ]; then
  mode=host
  shift
fi

# A display of the user's own: an X server that answers, or a Wayland socket.
has_display() {
  if [ -n "${DISPLAY:-}" ] && command -v xdpyinfo >/dev/null && xdpyinfo >/dev/null 2>&1; then return 0; fi
  if [ -n "${WAYLAND_DISPLAY:-}" ]; then
    local socket=$WAYLAND_DISPLAY
    [[ $socket == /* ]] || socket="${XDG_RUNTIME_DIR:-/run/user/$(id -u)}/$socket"
    [ -S "$socket" ] && return 0
  fi
  return 1
}

bash "$here/tools/install-deps.sh"
cmake --preset release -S "$here" >/dev/null
cmake --build "$here/build/release" -j "$(nproc)" --target dropnote_be dropnote_fe
# On your own desktop, files shared from the file manager go to the program.
if [ "$mode" = host ]; then bash "$here/tools/install-desktop-entry.sh" "$gui"; fi

if [ "$mode" = host ]; then
  end_with_script
  start_node_here "$@"
  run_gui
fi

if ! has_display; then
  exec bash "$here/tools/netns.sh" bash "$0" --inside-namespace "$@"
fi

# The window on the user's display, the node in its namespace behind the relay.
end_with_script
runtime_dir=$(mktemp -d /tmp/dropnote-run.XXXXXX)
socket="$runtime_dir/api.sock"
bash "$here/tools/netns.sh" bash "$0" --node-in-namespace "$socket" "$@" &
pids+=($!)
for _ in $(seq 1 200); do [ -S "$socket" ] && break; sleep 0.05; done
[ -S "$socket" ] || { echo "dropnote: the node's relay did not start" >&2; exit 1; }
export DROPNOTE_NODE_ADDRESS="unix:$socket"
echo "dropnote: the window opens on your display${DISPLAY:+ $DISPLAY}; the node runs in a private network namespace."
if [ -n "${DISPLAY:-}" ]; then
  echo "dropnote: screenshot of the window:"
  echo "  DISPLAY=$DISPLAY /usr/bin/import -window \"\$(DISPLAY=$DISPLAY xdotool search --name '^Dropnote\$' | head -n 1)\" dropnote.png"
fi
echo "dropnote: stop with Ctrl+C or by closing the window."
run_gui
