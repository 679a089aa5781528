"""Relays connections from a Unix socket to a TCP address, run inside a node's network namespace.

The test process stays in the host's namespace; it reaches a node's API through this relay,
which the fixture starts inside the node's namespace. Bytes and half-closes pass through
unchanged, so HTTP/2 and gRPC see an ordinary connection.

    nsbridge.py SOCKET_PATH HOST PORT
"""
import os
import socket
import sys
import threading


def pump(src: socket.socket, dst: socket.socket) -> None:
    try:
        while True:
            data = src.recv(1 << 16)
            if not data:
                break
            dst.sendall(data)
    except OSError:
        pass
    finally:
        for sock, how in ((dst, socket.SHUT_WR), (src, socket.SHUT_RD)):
            try:
                sock.shutdown(how)
            except OSError:
                pass


def relay(client: socket.socket, host: str, port: int) -> None:
    try:
        upstream = socket.create_connection((host, port))
    except OSError:
        client.close()
        return
    upstream.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    threads = [threading.Thread(target=pump, args=(client, upstream), daemon=True),
               threading.Thread(target=pump, args=(upstream, client), daemon=True)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    client.close()
    upstream.close()


def main() -> None:
    path, host, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(path + ".tmp")
    listener.listen(64)
    os.rename(path + ".tmp", path)  # the path appears only once it accepts
    while True:
        client, _ = listener.accept()
        threading.Thread(target=relay, args=(client, host, port), daemon=True).start()


if __name__ == "__main__":
    main()
