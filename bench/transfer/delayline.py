"""A delay line between two network namespaces: a TAP device in each ("dly0", 10.78.0.1/24 and
10.78.0.2/24, an Ethernet of two hosts, so ARP and multicast work as on the bridge), and this
process passing every frame from one to the other after a fixed one-way delay (no loss, no rate
limit). The kernel has no netem; this stands in for it.

    delayline.py PID_A PID_B ONE_WAY_MS

PID_A and PID_B hold the two namespaces (tools/lab.sh prints them). Needs real root: it enters
the namespaces with setns. Prints "ready" once both devices are up; runs until killed.
"""
import collections
import ctypes
import fcntl
import os
import select
import struct
import subprocess
import sys
import time

CLONE_NEWNET = 0x40000000
TUNSETIFF = 0x400454CA
IFF_TAP = 0x0002
IFF_NO_PI = 0x1000
MTU = 65000
ADDRESSES = ("10.78.0.1", "10.78.0.2")

libc = ctypes.CDLL(None, use_errno=True)


def open_tun_in(pid: int) -> int:
    """Opens a TAP device inside the network namespace of `pid` (the device lives where the
    ioctl ran), then comes back to our own namespace."""
    own = os.open("/proc/self/ns/net", os.O_RDONLY)
    target = os.open(f"/proc/{pid}/ns/net", os.O_RDONLY)
    try:
        if libc.setns(target, CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), "setns")
        fd = os.open("/dev/net/tun", os.O_RDWR)
        fcntl.ioctl(fd, TUNSETIFF, struct.pack("16sH", b"dly0", IFF_TAP | IFF_NO_PI))
    finally:
        libc.setns(own, CLONE_NEWNET)
        os.close(own)
        os.close(target)
    return fd


def configure(pid: int, local: str):
    subprocess.run(["nsenter", "--target", str(pid), "--net", "sh", "-ec",
                    f"ip addr add {local}/24 dev dly0; ip link set dly0 mtu {MTU} multicast on up"],
                   check=True)


def main():
    pid_a, pid_b, one_way_ms = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
    delay = one_way_ms / 1000
    fds = [open_tun_in(pid_a), open_tun_in(pid_b)]
    configure(pid_a, ADDRESSES[0])
    configure(pid_b, ADDRESSES[1])
    for fd in fds:
        os.set_blocking(fd, False)
    # Packets from side i wait in queues[i] until their time, then go out on the other side.
    queues = [collections.deque(), collections.deque()]
    print("ready", flush=True)
    while True:
        now = time.monotonic()
        for i in (0, 1):
            q = queues[i]
            while q and q[0][0] <= now:
                try:
                    os.write(fds[1 - i], q[0][1])
                except BlockingIOError:
                    break
                q.popleft()
        due = [q[0][0] for q in queues if q]
        timeout = max(0.0, min(due) - time.monotonic()) if due else None
        readable, _, _ = select.select(fds, [], [], timeout)
        now = time.monotonic()
        for fd in readable:
            i = fds.index(fd)
            for _ in range(256):
                try:
                    packet = os.read(fd, MTU + 64)
                except BlockingIOError:
                    break
                queues[i].append((now + delay, packet))


if __name__ == "__main__":
    main()
