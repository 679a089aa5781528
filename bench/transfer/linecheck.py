"""What the delay line itself does, with no node involved (bench.py --line-check): its round trip
(UDP echo, idle and under a bulk transfer), its forwarding rate (one TCP stream for a few seconds)
and what a chunk-like exchange costs over plain TCP (1 MB written, 100 bytes answered, the next one
sent when the answer is in; one connection), the floor under a node's chunk at that round trip,
with the system's congestion control and with cubic (which the nodes ask for)."""
import json
import statistics
import subprocess
from pathlib import Path

from conftest import NETNS, Lab  # noqa: E402

PORT = 5301

# The far side: a UDP echo, a TCP sink that counts, and an exchange server answering each 1 MB.
SERVER = r"""
import socket, sys, threading
def echo():
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); u.bind(("0.0.0.0", PORT))
    while True:
        data, peer = u.recvfrom(2048); u.sendto(data, peer)
def sink():
    s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("0.0.0.0", PORT)); s.listen(4)
    while True:
        c, _ = s.accept()
        threading.Thread(target=serve, args=(c,), daemon=True).start()
def serve(c):
    kind = c.recv(1)
    buf = bytearray(1 << 20); view = memoryview(buf)
    if kind == b"B":
        while c.recv_into(view): pass
        c.close(); return
    size = int.from_bytes(c.recv(4), "big")
    while True:
        got = 0
        while got < size:
            n = c.recv_into(view[:min(len(view), size - got)])
            if not n: c.close(); return
            got += n
        c.sendall(bytes(100))
PORT = int(sys.argv[1])
threading.Thread(target=echo, daemon=True).start()
threading.Thread(target=sink, daemon=True).start()
print("listening", flush=True)
sys.stdin.read()
"""

CLIENT = r"""
import json, socket, statistics, sys, threading, time
host, port, mode, arg = sys.argv[1], int(sys.argv[2]), sys.argv[3], float(sys.argv[4])
def pings(count, gap):
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); u.settimeout(2)
    out = []
    for i in range(int(count)):
        t = time.monotonic(); u.sendto(i.to_bytes(4, "big") + bytes(60), (host, port))
        while True:
            data, _ = u.recvfrom(2048)
            if int.from_bytes(data[:4], "big") == i: break
        out.append((time.monotonic() - t) * 1000); time.sleep(gap)
    return out
def bulk(seconds, result):
    c = socket.create_connection((host, port)); c.sendall(b"B")
    block = bytes(1 << 20); sent = 0; t = time.monotonic()
    while time.monotonic() - t < seconds:
        c.sendall(block); sent += len(block)
    result.append(sent / (time.monotonic() - t)); c.close()
if mode == "ping":
    print(json.dumps(pings(arg, 0.01)))
elif mode == "bulk":
    r = []
    th = threading.Thread(target=bulk, args=(arg, r)); th.start()
    time.sleep(min(1.0, arg / 3)); ping_box = pings(20, 0.02); th.join()
    print(json.dumps({"rate": r[0], "pings": ping_box}))
else:  # exchanges of 1 MB each, with the congestion control named last (or the system's)
    size = 1000000
    c = socket.socket()
    if len(sys.argv) > 5: c.setsockopt(socket.IPPROTO_TCP, socket.TCP_CONGESTION, sys.argv[5].encode())
    c.connect((host, port)); c.sendall(b"X" + size.to_bytes(4, "big"))
    block = bytes(size); out = []
    for i in range(int(arg)):
        t = time.monotonic(); c.sendall(block); got = 0
        while got < 100: got += len(c.recv(100 - got))
        out.append((time.monotonic() - t) * 1000)
    print(json.dumps(out))
"""


def _client(host, mode: str, arg: float, address: str, *extra):
    out = subprocess.run([str(NETNS), "--join", str(host.pid), "/usr/bin/python3", "-c", CLIENT, address, str(PORT),
                          mode, str(arg), *extra], capture_output=True, text=True, check=True, timeout=600).stdout
    return json.loads(out)


def line_check(rtt_ms: float, start_delay_line, seconds: float = 5.0):
    lab = Lab(2)
    line = None
    server = None
    try:
        line = start_delay_line(lab, rtt_ms)
        server = subprocess.Popen([str(NETNS), "--join", str(lab.hosts[0].pid), "/usr/bin/python3", "-c", SERVER,
                                   str(PORT)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        assert server.stdout.readline().strip() == "listening"
        sender, address = lab.hosts[1], "10.78.0.1"
        _client(sender, "ping", 20, address)  # ARP and caches settle
        idle = _client(sender, "ping", 200, address)
        loaded = _client(sender, "bulk", seconds, address)
        count = max(20, int(2000 / max(rtt_ms, 1)))
        system_cc = Path("/proc/sys/net/ipv4/tcp_congestion_control").read_text().strip()
        runs = [(system_cc, _client(sender, "exchange", count, address))]
        if system_cc != "cubic":
            runs.append(("cubic", _client(sender, "exchange", count, address, "cubic")))
        print(f"delay line, {rtt_ms:g} ms round trip:")
        print(f"  UDP round trip idle: min {min(idle):.3f} median {statistics.median(idle):.3f}"
              f" p99 {sorted(idle)[int(len(idle) * 0.99) - 1]:.3f} ms")
        print(f"  one TCP stream for {seconds:g} s: {loaded['rate'] / 1e6:.0f} MB/s; UDP round trip meanwhile median"
              f" {statistics.median(loaded['pings']):.3f} max {max(loaded['pings']):.3f} ms")
        for cc, exchanges in runs:
            steady = exchanges[5:]
            print(f"  1 MB exchanges over one TCP connection ({cc}): first {exchanges[0]:.1f} ms, after the fifth"
                  f" median {statistics.median(steady):.1f} ms (min {min(steady):.1f}, max {max(steady):.1f}),"
                  f" {1e6 / statistics.median(steady) / 1e3:.1f} MB/s")
    finally:
        if server:
            server.stdin.close()
            server.kill()
            server.wait()
        if line:
            line.terminate()
            line.wait()
        lab.stop()
