"""Drives two nodes in a lab through their APIs and times file transfers against raw TCP and scp
over the same link (see run.sh and README.md)."""
import argparse
import os
import shutil
import socket
import statistics
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parents[1] / "tests" / "e2e"))

from conftest import NETNS, Lab, Node, wait_until  # noqa: E402
import dropnote_pb2 as pb  # noqa: E402
import dropnote_pb2_grpc  # noqa: E402

# Raw TCP as a user would do it without any tool of ours: a tar stream over a plain socket,
# unpacked on the other side (no encryption, no sync). The server answers once tar is done.
RAW_SERVER = r"""
import socket, subprocess, sys
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("0.0.0.0", 5201)); s.listen(1); print("listening", flush=True)
c, _ = s.accept()
tar = subprocess.Popen(["tar", "-x", "-C", sys.argv[1]], stdin=subprocess.PIPE)
buf = bytearray(1 << 20); view = memoryview(buf)
while True:
    n = c.recv_into(view)
    if not n: break
    tar.stdin.write(view[:n])
tar.stdin.close(); tar.wait(); c.sendall(b"done"); c.close()
"""
RAW_CLIENT = r"""
import socket, subprocess, sys, time
c = socket.create_connection((sys.argv[1], 5201)); t = time.monotonic()
tar = subprocess.Popen(["tar", "-c", "-C", sys.argv[2], "."], stdout=subprocess.PIPE)
while True:
    block = tar.stdout.read1(1 << 20)
    if not block: break
    c.sendall(block)
tar.wait(); c.shutdown(socket.SHUT_WR); assert c.recv(16) == b"done"; print(time.monotonic() - t)
"""

SSH_PORT = 2222
CIPHER = "chacha20-poly1305@openssh.com"


def mb(x: float) -> str:
    return f"{x:.0f}" if x >= 10 else f"{x:.1f}"


def proc_status(pid: int, key: str) -> float:
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(key + ":"):
            return int(line.split()[1]) / 1024
    return float("nan")


def cpu_seconds(pid: int) -> float:
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Workload:
    def __init__(self, key: str, name: str, count: int, size: int):
        self.key, self.name, self.count, self.size = key, name, count, size

    @property
    def total(self) -> int:
        return self.count * self.size

    def make(self, directory: Path, round_no: int) -> list:
        directory.mkdir(parents=True, exist_ok=True)
        block = os.urandom(min(self.size, 1 << 20))
        paths = []
        for i in range(self.count):
            path = directory / f"{self.key}-r{round_no}-{i:05d}.bin"
            with open(path, "wb") as out:
                left = self.size
                while left > 0:
                    n = min(left, len(block))
                    out.write(block[:n])
                    left -= n
            paths.append(path)
        return paths


WORKLOADS = {
    "1g": lambda mib: Workload("1g", f"{mib} MiB file", 1, mib << 20),
    "small": lambda mib: Workload("small", "1,000 x 10 KB", 1000, 10 * 1024),
    "medium": lambda mib: Workload("medium", "100 x 1 MB", 100, 1 << 20),
}


class Sshd:
    """A throwaway sshd in the receiver's namespace, and scp from the sender's. Needs real root
    (sshd's privilege separation must switch users, which the lab's user namespace cannot)."""

    def __init__(self, work: Path, server_pid: int, client_pid: int, address: str):
        self.dir = work / "ssh"
        self.dir.mkdir()
        self.server_pid, self.client_pid, self.address = server_pid, client_pid, address
        for name in ("host", "user"):
            subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", str(self.dir / name)], check=True)
        shutil.copy(self.dir / "user.pub", self.dir / "authorized_keys")
        (self.dir / "sshd_config").write_text(
            f"Port {SSH_PORT}\nListenAddress {address}\nHostKey {self.dir / 'host'}\n"
            f"AuthorizedKeysFile {self.dir / 'authorized_keys'}\nPermitRootLogin prohibit-password\n"
            "PasswordAuthentication no\nKbdInteractiveAuthentication no\nUsePAM no\nStrictModes no\n"
            f"PidFile {self.dir / 'sshd.pid'}\nSubsystem sftp internal-sftp\nCiphers {CIPHER}\n")
        Path("/run/sshd").mkdir(exist_ok=True)
        # Only the network namespace is entered: the user namespace stays the host's.
        self.process = subprocess.Popen(["nsenter", "--target", str(server_pid), "--net", "/usr/sbin/sshd", "-D", "-e",
                                         "-f", str(self.dir / "sshd_config")], stderr=subprocess.DEVNULL)
        wait_until(lambda: self._listening(), 10, what="sshd")

    def _listening(self) -> bool:
        r = subprocess.run(["nsenter", "--target", str(self.client_pid), "--net", "/usr/bin/python3", "-c",
                            f"import socket; socket.create_connection(('{self.address}', {SSH_PORT}), timeout=1)"],
                           capture_output=True)
        return r.returncode == 0

    def copy(self, source: Path, target: Path) -> float:
        target.mkdir(parents=True, exist_ok=True)
        start = time.monotonic()
        subprocess.run(["nsenter", "--target", str(self.client_pid), "--net", "scp", "-q", "-r", "-c", CIPHER,
                        "-i", str(self.dir / "user"), "-P", str(SSH_PORT), "-o", "StrictHostKeyChecking=no",
                        "-o", "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR", str(source),
                        f"root@{self.address}:{target}/"], check=True)
        return time.monotonic() - start

    def stop(self):
        self.process.terminate()
        self.process.wait()


def raw_tcp_seconds(lab_hosts, address: str, source: Path, target: Path) -> float:
    target.mkdir(parents=True, exist_ok=True)
    server = subprocess.Popen([str(NETNS), "--join", str(lab_hosts[0].pid), "/usr/bin/python3", "-c", RAW_SERVER,
                               str(target)], stdout=subprocess.PIPE, text=True)
    assert server.stdout.readline().strip() == "listening"
    out = subprocess.run([str(NETNS), "--join", str(lab_hosts[1].pid), "/usr/bin/python3", "-c", RAW_CLIENT,
                          address, str(source)], capture_output=True, text=True, check=True).stdout
    server.wait()
    return float(out)


def start_delay_line(lab, rtt_ms: float):
    """Moves the two namespaces' traffic, multicast included, from the bridge onto the delay line."""
    line = subprocess.Popen(["/usr/bin/python3", str(HERE / "delayline.py"), str(lab.hosts[0].pid),
                             str(lab.hosts[1].pid), str(rtt_ms / 2)], stdout=subprocess.PIPE, text=True)
    assert line.stdout.readline().strip() == "ready"
    for host in lab.hosts:
        subprocess.run(["nsenter", "--target", str(host.pid), "--net", "sh", "-ec",
                        "ip link set eth0 down; ip route replace 224.0.0.0/4 dev dly0"], check=True)
    return line


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("work", type=Path)
    parser.add_argument("--mib", type=int, default=1024, help="size of the single large file")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--workloads", default="1g,small,medium")
    parser.add_argument("--no-compare", action="store_true", help="node transfers only (no raw TCP, no scp)")
    parser.add_argument("--tcp", action="store_true",
                        help="drop UDP other than mDNS in both namespaces, so that the nodes connect over TCP "
                             "(Noise and Yamux) rather than QUIC (needs root and nft)")
    parser.add_argument("--rtt-ms", type=float, default=0,
                        help="send everything through a delay line of this round trip (needs root)")
    args = parser.parse_args()
    work = args.work
    workloads = [WORKLOADS[w](args.mib) for w in args.workloads.split(",")]
    lab = Lab(2)
    nodes = []
    sshd = None
    delay = None
    try:
        receiver_address = lab.hosts[0].address
        if args.rtt_ms > 0:
            delay = start_delay_line(lab, args.rtt_ms)
            receiver_address = "10.78.0.1"
        if args.tcp:
            for host in lab.hosts:
                subprocess.run(["nsenter", "--target", str(host.pid), "--net", "sh", "-ec",
                                "nft add table inet bench; nft add chain inet bench out '{ type filter hook output priority 0; }';"
                                " nft add rule inet bench out meta l4proto udp udp dport != 5353 drop"], check=True)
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

        def sent(file_id) -> bool:
            return b_client.GetPendingFile(pb.GetPendingFileByIdRequest(id=file_id)).pending_file.send_status == pb.SUCCESS

        def send(paths, expected_out):
            ids = list(b_client.StorePendingFile(pb.StorePendingFilesRequest(pending_files=pb.CreatePendingFilesProto(
                file_paths=[str(p) for p in paths], target_dropnote_id=remote))).ids)
            # Counting the receiver's output directory is cheaper than asking the sender, and asking
            # for one file is cheaper than listing them all: the first queued goes last.
            wait_until(lambda: sum(1 for e in os.scandir(a.output_dir) if not e.name.startswith(".")) >= expected_out,
                       1200, interval=0.01, what="the files")
            wait_until(lambda: sent(ids[0]), 60, interval=0.005, what="the sender to settle")
            done = time.monotonic()
            # Normally every other file went before it; one that failed and was requeued goes later.
            late = [i for i in ids if not sent(i)]
            if late:
                print(f"({len(late)} files were settled after the first queued one)")
                wait_until(lambda: all(sent(i) for i in late), 120, interval=0.01, what="the late files")
                done = time.monotonic()
            return done

        warm = work / "warm.bin"
        warm.write_bytes(os.urandom(1000))
        send([warm], 1)  # settles discovery and the session first
        (a.output_dir / "warm.bin").unlink()

        if not args.no_compare:
            if os.geteuid() == 0 and Path("/usr/sbin/sshd").exists():
                sshd = Sshd(work, lab.hosts[0].pid, lab.hosts[1].pid, receiver_address)
            else:
                print("(no scp figures: they need root and openssh-server)")

        results = []
        for wl in workloads:
            rows = {"node": [], "tcp": [], "scp": []}
            cpu = {"receiver": [], "sender": []}
            sent_names = []
            for r in range(args.rounds):
                source = work / "src" / f"r{r}"
                paths = wl.make(source, r)
                before = (cpu_seconds(a.pid), cpu_seconds(b.pid))
                start = time.monotonic()
                elapsed = send(paths, wl.count) - start
                after = (cpu_seconds(a.pid), cpu_seconds(b.pid))
                sent_names.extend(p.name for p in paths)
                rows["node"].append(elapsed)
                cpu["receiver"].append((after[0] - before[0]) / wl.total * (1 << 30))
                cpu["sender"].append((after[1] - before[1]) / wl.total * (1 << 30))
                for entry in os.scandir(a.output_dir):
                    if not entry.name.startswith("."):
                        os.unlink(entry.path)
                if not args.no_compare:
                    target = work / "tcp-out"
                    rows["tcp"].append(raw_tcp_seconds(lab.hosts, receiver_address, source, target))
                    shutil.rmtree(target)
                    if sshd:
                        target = work / "scp-out"
                        rows["scp"].append(sshd.copy(source, target))
                        shutil.rmtree(target)
                shutil.rmtree(source)
                line = (f"{wl.name} round {r + 1}: node {mb(wl.total / elapsed / 1e6)} MB/s"
                        f" ({wl.count / elapsed:.0f} files/s), RSS receiver {proc_status(a.pid, 'VmRSS'):.0f} MB"
                        f" sender {proc_status(b.pid, 'VmRSS'):.0f} MB")
                if rows["tcp"]:
                    line += f"; raw TCP {mb(wl.total / rows['tcp'][-1] / 1e6)} MB/s"
                if rows["scp"]:
                    line += f"; scp {mb(wl.total / rows['scp'][-1] / 1e6)} MB/s"
                print(line, flush=True)
            # Checked once per workload: listing every record each round would grow the receiver's heap.
            names = {r.file_name for r in a_client.ListReceivedFiles(pb.ListReceivedFilesRequest(
                remote_dropnote_id=dropnote.id)).received_files}
            assert all(n in names for n in sent_names), "a file is missing from the received records"
            results.append((wl, rows, cpu))

        print()
        print("| workload | node MB/s | node files/s | raw TCP MB/s | scp MB/s | node / scp | CPU s per GiB receiver / sender |")
        print("|---|---|---|---|---|---|---|")
        for wl, rows, cpu in results:
            node_s = statistics.median(rows["node"])
            tcp = f"{mb(wl.total / statistics.median(rows['tcp']) / 1e6)}" if rows["tcp"] else "-"
            scp = f"{mb(wl.total / statistics.median(rows['scp']) / 1e6)}" if rows["scp"] else "-"
            ratio = f"{statistics.median(rows['scp']) / node_s:.2f}" if rows["scp"] else "-"
            print(f"| {wl.name} | {mb(wl.total / node_s / 1e6)} | {wl.count / node_s:.0f} | {tcp} | {scp} | {ratio} |"
                  f" {statistics.median(cpu['receiver']):.2f} / {statistics.median(cpu['sender']):.2f} |")
        link = f"round trip {args.rtt_ms:g} ms through the delay line" if args.rtt_ms else "the lab's veth link"
        link += ", nodes over TCP" if args.tcp else ", nodes over the transport they pick (QUIC)"
        print(f"\n{link}; medians of {args.rounds} rounds; peak resident memory (VmHWM): receiver "
              f"{proc_status(a.pid, 'VmHWM'):.0f} MB, sender {proc_status(b.pid, 'VmHWM'):.0f} MB")
    finally:
        if delay:
            delay.terminate()
            delay.wait()
        if sshd:
            sshd.stop()
        for node in nodes:
            node.stop()
        lab.stop()
        if os.environ.get("DROPNOTE_BENCH_KEEP_LOGS"):
            for i, node in enumerate(nodes):
                (Path(os.environ["DROPNOTE_BENCH_KEEP_LOGS"]) / f"node{i}.log").write_text(node.stdout())


if __name__ == "__main__":
    main()
