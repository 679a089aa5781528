"""Opens many TCP connections to one address and holds them, as a hostile client or peer would.

    tcp_flood.py HOST PORT COUNT SECONDS [--reopen] [--send-hex HEX] [--bind ADDRESS]...

Opens COUNT connections (each sends HEX once, when given; from the --bind addresses in turn,
when given), prints "held N" once they are open,
holds them for SECONDS, then closes them all and prints one JSON line: how many connections were
opened in all, how many attempts failed, and how many the other side closed. With --reopen a
connection that the other side closes is opened again at once, for as long as the flood lasts.
Runs inside a lab namespace; it ends by itself after SECONDS, or earlier on SIGTERM.
"""
import argparse
import json
import resource
import selectors
import signal
import socket
import sys
import time


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("host")
    parser.add_argument("port", type=int)
    parser.add_argument("count", type=int)
    parser.add_argument("seconds", type=float)
    parser.add_argument("--reopen", action="store_true")
    parser.add_argument("--send-hex", default="")
    parser.add_argument("--bind", action="append", default=[])
    options = parser.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    payload = bytes.fromhex(options.send_hex)
    tally = {"opened": 0, "failed": 0, "closed_by_peer": 0}
    selector = selectors.DefaultSelector()

    def open_one() -> None:
        source = options.bind[tally["opened"] % len(options.bind)] if options.bind else None
        try:
            sock = socket.create_connection((options.host, options.port), timeout=5,
                                            source_address=(source, 0) if source else None)
            if payload:
                sock.sendall(payload)
            sock.setblocking(False)
        except OSError:
            tally["failed"] += 1
            return
        tally["opened"] += 1
        selector.register(sock, selectors.EVENT_READ)

    for _ in range(options.count):
        open_one()
    print(f"held {len(selector.get_map())}", flush=True)

    deadline = time.monotonic() + options.seconds

    def stop(*_) -> None:  # SIGTERM ends the flood early, with its report
        nonlocal deadline
        deadline = 0

    signal.signal(signal.SIGTERM, stop)
    while (left := deadline - time.monotonic()) > 0:
        for key, _ in selector.select(timeout=min(left, 0.2)):
            sock = key.fileobj
            try:
                data = sock.recv(65536)
            except BlockingIOError:
                continue
            except OSError:
                data = b""
            if data:
                continue  # whatever the other side says is ignored
            selector.unregister(sock)
            sock.close()
            tally["closed_by_peer"] += 1
            if options.reopen:
                open_one()
    for key in list(selector.get_map().values()):
        key.fileobj.close()
    print(json.dumps(tally), flush=True)


if __name__ == "__main__":
    sys.exit(main())
