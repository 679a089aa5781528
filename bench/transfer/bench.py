"""Drives two nodes in a lab through their APIs and times one file transfer (see run.sh)."""
import os
import socket
import subprocess
import sys
import threading
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parents[1] / "tests" / "e2e"))

from conftest import NETNS, Lab, Node, wait_until  # noqa: E402
import dropnote_pb2 as pb  # noqa: E402
import dropnote_pb2_grpc  # noqa: E402

RAW_SERVER = r"""
import socket, sys
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("0.0.0.0", 5201)); s.listen(1); print("listening", flush=True)
c, _ = s.accept(); total = 0; buf = bytearray(1 << 20); view = memoryview(buf)
while True:
    n = c.recv_into(view)
    if not n: break
    total += n
c.sendall(str(total).encode()); c.close()
"""
RAW_CLIENT = r"""
import socket, sys, time
size = int(sys.argv[2]); block = b"\0" * (1 << 20)
c = socket.create_connection((sys.argv[1], 5201)); t = time.monotonic(); sent = 0
while sent < size:
    c.sendall(block); sent += len(block)
c.shutdown(socket.SHUT_WR); got = int(c.recv(64)); print(got / (time.monotonic() - t) / 1e6)
"""


def peak_rss_mb(pid: int) -> float:
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmHWM:"):
            return int(line.split()[1]) / 1024
    return float("nan")


def raw_tcp_mb_s(lab_hosts, size: int) -> float:
    server = subprocess.Popen([str(NETNS), "--join", str(lab_hosts[0].pid), "/usr/bin/python3", "-c", RAW_SERVER],
                              stdout=subprocess.PIPE, text=True)
    assert server.stdout.readline().strip() == "listening"
    out = subprocess.run([str(NETNS), "--join", str(lab_hosts[1].pid), "/usr/bin/python3", "-c", RAW_CLIENT,
                          lab_hosts[0].address, str(size)], capture_output=True, text=True, check=True).stdout
    server.wait()
    return float(out)


def main(work: Path, mib: int):
    size = mib << 20
    lab = Lab(2)
    nodes = []
    try:
        sockets = work / "s"
        sockets.mkdir()
        for i, host in enumerate(lab.hosts):
            workdir = work / f"node{i}"
            workdir.mkdir()
            node = Node(workdir, sockets, ["--network-mode", "local-network"], join=host,
                        env={"DROPNOTE_LOG": os.environ.get("DROPNOTE_BENCH_LOG", "warn")})
            node.start_bridge()
            node.wait_for_api()
            nodes.append(node)
        a, b = nodes
        for node in nodes:
            assert node.dropnote_service().WaitForReady(pb.WaitForReadyRequest(), timeout=30).ready
        a_client = dropnote_pb2_grpc.DropnoteClientServiceStub(a.channel())
        b_client = dropnote_pb2_grpc.DropnoteClientServiceStub(b.channel())
        a_peer = a_client.GetNodePeerId(pb.GetNodePeerIdRequest()).peer_id
        dropnote = a.dropnote_service().CreateDropnote(pb.CreateDropnoteRequest(
            title="bench", access=pb.AccessProto(public=pb.PublicProto()))).dropnote
        remote = b_client.StoreRemoteDropnote(pb.StoreRemoteDropnoteRequest(remote_dropnote=pb.CreateRemoteDropnoteProto(
            peer_id=a_peer, dropnote_id=dropnote.id, name="bench"))).id

        source = work / "payload.bin"
        block = os.urandom(1 << 20)
        with open(source, "wb") as out:
            for _ in range(mib):
                out.write(block)
        # A warm-up file settles discovery and the session first.
        warm = work / "warm.bin"
        warm.write_bytes(os.urandom(1000))
        b_client.StorePendingFile(pb.StorePendingFilesRequest(pending_files=pb.CreatePendingFilesProto(
            file_paths=[str(warm)], target_dropnote_id=remote)))
        settled = lambda: all(f.send_status == pb.SUCCESS for f in b_client.ListPendingFiles(
            pb.ListPendingFilesRequest(target_dropnote_id=remote)).pending_files)
        wait_until(settled, 60, interval=0.05, what="the warm-up file")

        start = time.monotonic()
        b_client.StorePendingFile(pb.StorePendingFilesRequest(pending_files=pb.CreatePendingFilesProto(
            file_paths=[str(source)], target_dropnote_id=remote)))
        wait_until(settled, 600, interval=0.02, what="the payload")
        elapsed = time.monotonic() - start
        received = [r for r in a_client.ListReceivedFiles(pb.ListReceivedFilesRequest(
            remote_dropnote_id=dropnote.id)).received_files if r.file_name == "payload.bin"]
        assert received and received[0].size == size
        goodput = size / elapsed / 1e6
        rss = (peak_rss_mb(a.pid), peak_rss_mb(b.pid))
        raw = raw_tcp_mb_s(lab.hosts, size)
        print(f"file transfer of {mib} MiB: {goodput:.0f} MB/s of file data ({elapsed:.2f} s)")
        print(f"raw TCP over the same link: {raw:.0f} MB/s")
        print(f"peak resident memory: receiver {rss[0]:.0f} MB, sender {rss[1]:.0f} MB")
    finally:
        for node in nodes:
            node.stop()
        lab.stop()
        if os.environ.get("DROPNOTE_BENCH_KEEP_LOGS"):
            for i, node in enumerate(nodes):
                (Path(os.environ["DROPNOTE_BENCH_KEEP_LOGS"]) / f"node{i}.log").write_text(node.stdout())


if __name__ == "__main__":
    main(Path(sys.argv[1]), int(sys.argv[2]))
