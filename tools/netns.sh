#!/usr/bin/env bash
# Private network namespaces for running dropnote_be away from the host's network.
#
#   tools/netns.sh COMMAND [ARGS...]            run COMMAND in a new network namespace of its own
#   tools/netns.sh --join PID COMMAND [ARGS...] run COMMAND in the network namespace of process PID
#   tools/netns.sh --host-users COMMAND [ARGS...] as the first form, without a user namespace, so
#                                               that processes of other users can run inside
#                                               (needs root)
#
# A new namespace has only loopback, brought up, with multicast routed on it (mDNS inside one
# namespace). COMMAND replaces this script, so its pid is the pid this script started with; the
# namespace goes away when its last process ends. Works as root and, through a user namespace,
# as an ordinary user.
set -euo pipefail

if [[ $# -lt 1 ]]; then
  echo "usage: $0 COMMAND [ARGS...] | $0 --join PID COMMAND [ARGS...]" >&2
  exit 2
fi

case "$1" in
  --join)
    [[ $# -ge 3 ]] || { echo "usage: $0 --join PID COMMAND [ARGS...]" >&2; exit 2; }
    pid=$2
    shift 2
    # A namespace made with --host-users shares our user namespace, which cannot be entered again.
    user=(--user)
    [[ "$(readlink "/proc/$pid/ns/user")" == "$(readlink /proc/self/ns/user)" ]] && user=()
    exec nsenter --target "$pid" "${user[@]}" --net --preserve-credentials -- "$@"
    ;;
  --inside)
    shift
    ip link set lo up
    ip link set lo multicast on
    ip route add 224.0.0.0/4 dev lo 2>/dev/null || true
    exec "$@"
    ;;
  --host-users)
    shift
    exec unshare --net -- "$0" --inside "$@"
    ;;
  *)
    exec unshare --map-root-user --net -- "$0" --inside "$@"
    ;;
esac
