# shellcheck shell=bash
# Sourced by the front-end benchmarks once inside their network namespace: starts an Xvfb display
# and a release node on a fresh store, both ended and their files removed on exit. Needs here
# (the source tree); sets work ($1, the directory the files go in), DISPLAY and XDG_RUNTIME_DIR.
node=${DROPNOTE_BE:-$here/build/release/dropnote_be/dropnote_be}
work=$1
export XDG_RUNTIME_DIR="$work/runtime"
mkdir -p "$work"
mkdir -m 700 "$XDG_RUNTIME_DIR"
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$work"' EXIT

# A display number of this process's own: servers in other namespaces would all pick :0,
# and their keymaps, compiled into one file per display number, would clash.
Xvfb ":$(($$ % 59000 + 100))" -displayfd 3 -screen 0 960x720x24 -nolisten tcp -nolisten unix -nolock 3>"$work/display" >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 1 100); do [ -s "$work/display" ] && break; sleep 0.05; done
export DISPLAY=":$(tr -d '[:space:]' <"$work/display")"
NO_COLOR=1 DROPNOTE_LOG=warn "$node" --db-path "$work/db/dropnote.db" --output-dir "$work/out" >"$work/node.log" 2>&1 &
pids+=($!)
