"""Drives two nodes in a lab through their APIs and times file transfers against raw TCP and scp
over the same link (see run.sh and README.md)."""
import argparse
import os
import shutil
import socket
import statistics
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

    def make(self, directory: Path, round_no: int, prefix: str = "") -> list:
        directory.mkdir(parents=True, exist_ok=True)
        block = os.urandom(min(self.size, 1 << 20))
        paths = []
        for i in range(self.count):
            path = directory / f"{prefix}{self.key}-r{round_no}-{i:05d}.bin"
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
    """Moves the two namespaces' traffic, multicast included, from the bridge onto the delay line
    (delayline.c, which run.sh builds; DROPNOTE_DELAYLINE names another program of its interface)."""
    program = os.environ["DROPNOTE_DELAYLINE"]
    command = ["/usr/bin/python3", program] if program.endswith(".py") else [program]
    line = subprocess.Popen(command + [str(lab.hosts[0].pid), str(lab.hosts[1].pid), str(rtt_ms / 2)],
                            stdout=subprocess.PIPE, text=True)
    assert line.stdout.readline().strip() == "ready"
    for host in lab.hosts:
        subprocess.run(["nsenter", "--target", str(host.pid), "--net", "sh", "-ec",
                        "ip link set eth0 down; ip route replace 224.0.0.0/4 dev dly0"], check=True)
    return line


class Config:
    """One lab set-up: the link (bridge or delay line), the transport, how many senders."""

    def __init__(self, rtt_ms=0.0, tcp=False, senders=1, workloads=("1g", "small", "medium"), rounds=3, mib=1024,
                 compare=True, label=None):
        self.rtt_ms, self.tcp, self.senders, self.rounds, self.mib = rtt_ms, tcp, senders, rounds, mib
        self.workloads = [WORKLOADS[w](mib) for w in workloads]
        # Raw TCP and scp go from one namespace to one other: only with a single sender.
        self.compare = compare and senders == 1
        self.label = label

    def describe(self) -> str:
        link = f"{self.rtt_ms:g} ms round trip" if self.rtt_ms else "lab link"
        # Without --tcp the nodes choose: TCP first, QUIC when TCP does not connect soon enough.
        link += ", TCP only" if self.tcp else ", own pick"
        if self.senders > 1:
            link += f", {self.senders} senders"
        return link


class Result:
    def __init__(self, config: Config, wl: Workload):
        self.config, self.wl = config, wl
        self.node, self.tcp, self.scp = [], [], []
        self.cpu_receiver, self.cpu_sender = [], []
        self.rss_receiver, self.rss_sender = [], []  # after each round
        self.peak_receiver = self.peak_sender = 0.0


def median_spread(values, fmt=lambda v: f"{v:.0f}") -> str:
    if not values:
        return "-"
    if len(values) == 1:
        return fmt(values[0])
    return f"{fmt(statistics.median(values))} ({fmt(min(values))}–{fmt(max(values))})"


def run_config(work: Path, config: Config) -> list:
    work.mkdir(parents=True, exist_ok=True)
    lab = Lab(1 + config.senders)
    nodes = []
    sshd = None
    delay = None
    results = []
    try:
        receiver_address = lab.hosts[0].address
        if config.rtt_ms > 0:
            if config.senders != 1:
                raise SystemExit("--rtt-ms takes one sender (the delay line joins two namespaces)")
            delay = start_delay_line(lab, config.rtt_ms)
            receiver_address = "10.78.0.1"
        if config.tcp:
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
        a, senders = nodes[0], nodes[1:]
        for node in nodes:
            assert node.dropnote_service().WaitForReady(pb.WaitForReadyRequest(), timeout=30).ready
        a_client = dropnote_pb2_grpc.DropnoteClientServiceStub(a.channel())
        a_peer = a_client.GetNodePeerId(pb.GetNodePeerIdRequest()).peer_id
        dropnote = a.dropnote_service().CreateDropnote(pb.CreateDropnoteRequest(
            title="bench", access=pb.AccessProto(public=pb.PublicProto()))).dropnote
        clients, remotes = [], []
        for b in senders:
            client = dropnote_pb2_grpc.DropnoteClientServiceStub(b.channel())
            clients.append(client)
            remotes.append(client.StoreRemoteDropnote(pb.StoreRemoteDropnoteRequest(remote_dropnote=pb.CreateRemoteDropnoteProto(
                peer_id=a_peer, dropnote_id=dropnote.id, name="bench"))).id)

        def out_count() -> int:
            return sum(1 for e in os.scandir(a.output_dir) if not e.name.startswith("."))

        def sent(client, file_id) -> bool:
            return client.GetPendingFile(pb.GetPendingFileByIdRequest(id=file_id)).pending_file.send_status == pb.SUCCESS

        def queue(j, paths):
            return list(clients[j].StorePendingFile(pb.StorePendingFilesRequest(pending_files=pb.CreatePendingFilesProto(
                file_paths=[str(p) for p in paths], target_dropnote_id=remotes[j]))).ids)

        def send(batches, expected_out):
            """Queues each sender's batch at once; the time when every file is in and settled."""
            ids = [[] for _ in batches]
            threads = [threading.Thread(target=lambda j=j: ids.__setitem__(j, queue(j, batches[j])))
                       for j in range(len(batches)) if batches[j]]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            # Counting the receiver's output directory is cheaper than asking the senders, and asking
            # for one file is cheaper than listing them all: the first queued goes last.
            wait_until(lambda: out_count() >= expected_out, 1200, interval=0.01, what="the files")
            for j, client in enumerate(clients):
                if ids[j]:
                    wait_until(lambda: sent(client, ids[j][0]), 60, interval=0.005, what="the sender to settle")
            done = time.monotonic()
            # Normally every other file went before it; one that failed and was requeued goes later.
            for j, client in enumerate(clients):
                late = [i for i in ids[j] if not sent(client, i)]
                if late:
                    print(f"({len(late)} files of sender {j + 1} were settled after the first queued one)")
                    wait_until(lambda: all(sent(client, i) for i in late), 120, interval=0.01, what="the late files")
                    done = time.monotonic()
            return done

        for j in range(len(senders)):
            warm = work / f"warm{j}.bin"
            warm.write_bytes(os.urandom(1000))
            batches = [[] for _ in senders]
            batches[j] = [warm]
            send(batches, j + 1)  # settles discovery and the session first
        for entry in os.scandir(a.output_dir):
            if not entry.name.startswith("."):
                os.unlink(entry.path)

        if config.compare:
            if os.geteuid() == 0 and Path("/usr/sbin/sshd").exists():
                sshd = Sshd(work, lab.hosts[0].pid, lab.hosts[1].pid, receiver_address)
            else:
                print("(no scp figures: they need root and openssh-server)")

        # Files of a round are moved aside, not deleted, until the bench ends: on a file system
        # without a journal (as on this machine) ext4 avoids reusing an inode freed in the last
        # seconds, and after thousands of deletions every new file's inode search scans them (a
        # quarter of the receiver's CPU in profiles), which no receiver of real files pays.
        trash = work / "trash"

        def discard(path: Path, kept: Path, name=None):
            # A few inodes leave nothing to scan, and their disk space is better freed.
            if path.is_file() and path.stat().st_size >= (64 << 20):
                path.unlink()
            elif path.is_dir() and sum(1 for _ in os.scandir(path)) < 100:
                shutil.rmtree(path)
            else:
                path.rename(kept / (name or path.name))

        def cpu_now():
            return cpu_seconds(a.pid), sum(cpu_seconds(b.pid) for b in senders)

        for wl in config.workloads:
            res = Result(config, wl)
            sent_names = []
            total = wl.total * len(senders)
            for r in range(config.rounds):
                sources = [work / "src" / f"r{r}-s{j}" for j in range(len(senders))]
                batches = [wl.make(src, r, prefix=f"s{j}-") for j, src in enumerate(sources)]
                before = cpu_now()
                start = time.monotonic()
                elapsed = send(batches, wl.count * len(senders)) - start
                after = cpu_now()
                for batch in batches:
                    sent_names.extend(p.name for p in batch)
                res.node.append(elapsed)
                res.cpu_receiver.append((after[0] - before[0]) / total * (1 << 30))
                res.cpu_sender.append((after[1] - before[1]) / total * (1 << 30))
                res.rss_receiver.append(proc_status(a.pid, "VmRSS"))
                res.rss_sender.append(max(proc_status(b.pid, "VmRSS") for b in senders))
                kept = trash / f"{wl.key}-r{r}"
                kept.mkdir(parents=True)
                for entry in os.scandir(a.output_dir):
                    if not entry.name.startswith("."):
                        discard(Path(entry.path), kept)
                if config.compare:
                    target = work / "tcp-out"
                    res.tcp.append(raw_tcp_seconds(lab.hosts, receiver_address, sources[0], target))
                    discard(target, kept, "tcp-out")
                    if sshd:
                        target = work / "scp-out"
                        res.scp.append(sshd.copy(sources[0], target))
                        discard(target, kept, "scp-out")
                for j, src in enumerate(sources):
                    discard(src, kept, f"src{j}")
                line = (f"{config.describe()}: {wl.name} round {r + 1}: node {mb(total / elapsed / 1e6)} MB/s"
                        f" ({wl.count * len(senders) / elapsed:.0f} files/s), RSS receiver {res.rss_receiver[-1]:.0f} MB"
                        f" sender {res.rss_sender[-1]:.0f} MB")
                if res.tcp:
                    line += f"; raw TCP {mb(wl.total / res.tcp[-1] / 1e6)} MB/s"
                if res.scp:
                    line += f"; scp {mb(wl.total / res.scp[-1] / 1e6)} MB/s"
                print(line, flush=True)
            # Checked once per workload: listing every record each round would grow the receiver's heap.
            names = {f.file_name for f in a_client.ListReceivedFiles(pb.ListReceivedFilesRequest(
                remote_dropnote_id=dropnote.id)).received_files}
            assert all(n in names for n in sent_names), "a file is missing from the received records"
            res.peak_receiver = proc_status(a.pid, "VmHWM")
            res.peak_sender = max(proc_status(b.pid, "VmHWM") for b in senders)
            results.append(res)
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
            keep = Path(os.environ["DROPNOTE_BENCH_KEEP_LOGS"])
            keep.mkdir(parents=True, exist_ok=True)
            tag = (config.label or config.describe()).replace(" ", "_").replace(",", "")
            for i, node in enumerate(nodes):
                (keep / f"{tag}-node{i}.log").write_text(node.stdout())
    return results


def print_table(results: list):
    print()
    print("| set-up | workload | node MB/s | node files/s | raw TCP MB/s | scp MB/s | node / scp |"
          " CPU s per GiB receiver / sender | RSS after each round, receiver / sender (MB) | peak RSS receiver / sender (MB) |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for res in results:
        wl, n = res.wl, res.config.senders
        total = wl.total * n
        node_mb = median_spread([total / s / 1e6 for s in res.node], mb)
        files = median_spread([wl.count * n / s for s in res.node])
        tcp = median_spread([wl.total / s / 1e6 for s in res.tcp], mb)
        scp = median_spread([wl.total / s / 1e6 for s in res.scp], mb)
        ratio = f"{statistics.median(res.scp) / statistics.median(res.node):.2f}" if res.scp else "-"
        rss = " / ".join(",".join(f"{v:.0f}" for v in side) for side in (res.rss_receiver, res.rss_sender))
        print(f"| {res.config.describe()} | {wl.name} | {node_mb} | {files} | {tcp} | {scp} | {ratio} |"
              f" {statistics.median(res.cpu_receiver):.2f} / {statistics.median(res.cpu_sender):.2f} | {rss} |"
              f" {res.peak_receiver:.0f} / {res.peak_sender:.0f} |")
    print("\nMedians over the rounds, the range in brackets; with several senders the rates are aggregate, the CPU"
          " figure of the senders their sum, their RSS the largest. Peak RSS is VmHWM at the end of the workload.")


def first_file_after_start(work: Path, rounds: int, compare: bool):
    """Each round a fresh lab: both nodes start at once, and as soon as both are ready a small file
    is queued; the time from queueing to its record on the receiver (discovery, dial, session and
    the file). scp's figure is one small file over a fresh ssh connection (its set-up included)."""
    node_times, scp_times = [], []
    for r in range(rounds):
        round_dir = work / f"first{r}"
        round_dir.mkdir(parents=True)
        lab = Lab(2)
        nodes, sshd = [], None
        try:
            sockets = round_dir / "s"
            sockets.mkdir()
            for i, host in enumerate(lab.hosts):
                (round_dir / f"node{i}").mkdir()
                nodes.append(Node(round_dir / f"node{i}", sockets, ["--network-mode", "local-network"], join=host,
                                  env={"DROPNOTE_LOG": os.environ.get("DROPNOTE_BENCH_LOG", "warn")}))
            for node in nodes:
                node.start_bridge()
            for node in nodes:
                node.wait_for_api()
                assert node.dropnote_service().WaitForReady(pb.WaitForReadyRequest(), timeout=30).ready
            a, b = nodes
            a_client = dropnote_pb2_grpc.DropnoteClientServiceStub(a.channel())
            b_client = dropnote_pb2_grpc.DropnoteClientServiceStub(b.channel())
            a_peer = a_client.GetNodePeerId(pb.GetNodePeerIdRequest()).peer_id
            dropnote = a.dropnote_service().CreateDropnote(pb.CreateDropnoteRequest(
                title="bench", access=pb.AccessProto(public=pb.PublicProto()))).dropnote
            remote = b_client.StoreRemoteDropnote(pb.StoreRemoteDropnoteRequest(
                remote_dropnote=pb.CreateRemoteDropnoteProto(peer_id=a_peer, dropnote_id=dropnote.id,
                                                             name="bench"))).id
            path = round_dir / "first.bin"
            path.write_bytes(os.urandom(1000))
            queued = time.monotonic()
            b_client.StorePendingFile(pb.StorePendingFilesRequest(pending_files=pb.CreatePendingFilesProto(
                file_paths=[str(path)], target_dropnote_id=remote)))
            wait_until(lambda: a_client.ListReceivedFiles(pb.ListReceivedFilesRequest(
                remote_dropnote_id=dropnote.id)).received_files, 60, interval=0.005, what="the first file")
            node_times.append(time.monotonic() - queued)
            if compare and os.geteuid() == 0 and Path("/usr/sbin/sshd").exists():
                sshd = Sshd(round_dir, lab.hosts[0].pid, lab.hosts[1].pid, lab.hosts[0].address)
                scp_times.append(sshd.copy(path, round_dir / "scp-out"))
            print(f"first file after start, round {r + 1}: node {node_times[-1]:.3f} s"
                  + (f", scp {scp_times[-1]:.3f} s" if scp_times else ""), flush=True)
        finally:
            if sshd:
                sshd.stop()
            for node in nodes:
                node.stop()
            lab.stop()
    print("\n| case | node s | scp s |\n|---|---|---|")
    scp = median_spread(scp_times, lambda v: f"{v:.3f}") if scp_times else "-"
    print(f"| first file after start ({rounds} rounds) | {median_spread(node_times, lambda v: f'{v:.3f}')} | {scp} |")


def suite(tcp: bool, rounds: int) -> list:
    """The set-ups the issue's targets name, each in a lab of its own."""
    r = max(rounds, 3)
    return [
        Config(tcp=tcp, workloads=("1g", "medium"), rounds=r, label="lab"),
        Config(tcp=tcp, workloads=("small",), rounds=max(r, 5), label="lab-small"),
        Config(tcp=tcp, senders=2, workloads=("1g",), rounds=r, mib=512, label="senders2"),
        Config(tcp=tcp, senders=4, workloads=("1g", "small"), rounds=r, mib=512, label="senders4"),
        Config(tcp=tcp, rtt_ms=20, workloads=("1g",), rounds=r, mib=128, compare=False, label="rtt20"),
        Config(tcp=tcp, rtt_ms=100, workloads=("1g",), rounds=r, mib=32, compare=False, label="rtt100"),
    ]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("work", type=Path)
    parser.add_argument("--mib", type=int, default=1024, help="size of the single large file")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--workloads", default="1g,small,medium")
    parser.add_argument("--senders", type=int, default=1, help="sender nodes, each pushing its own files at once")
    parser.add_argument("--no-compare", action="store_true", help="node transfers only (no raw TCP, no scp)")
    parser.add_argument("--tcp", action="store_true",
                        help="drop UDP other than mDNS in all namespaces, so that the nodes connect over TCP "
                             "(Noise and Yamux) even when it is slow to connect (needs root and nft)")
    parser.add_argument("--rtt-ms", type=float, default=0,
                        help="send everything through a delay line of this round trip (needs root)")
    parser.add_argument("--line-check", action="store_true",
                        help="only the delay line of --rtt-ms: its round trip, forwarding rate and 1 MB exchanges "
                             "over plain TCP (no nodes)")
    parser.add_argument("--suite", action="store_true",
                        help="every set-up of the targets in turn: lab link, small files over 5 rounds, 2 and 4 "
                             "senders, 20 ms and 100 ms round trip")
    parser.add_argument("--only", default="",
                        help="with --suite: only these set-ups (comma-separated: lab, lab-small, senders2, senders4, "
                             "rtt20, rtt100)")
    parser.add_argument("--first-file", action="store_true",
                        help="only the first file after both nodes start, a fresh lab each round")
    args = parser.parse_args()
    if args.first_file:
        first_file_after_start(args.work, args.rounds, not args.no_compare)
        print(f"\nLoad average at the end: {os.getloadavg()[0]:.1f} {os.getloadavg()[1]:.1f} {os.getloadavg()[2]:.1f}")
        return
    if args.line_check:
        from linecheck import line_check
        line_check(args.rtt_ms, start_delay_line)
        print(f"\nLoad average at the end: {os.getloadavg()[0]:.1f} {os.getloadavg()[1]:.1f} {os.getloadavg()[2]:.1f}")
        return
    if args.suite:
        configs = suite(args.tcp, args.rounds)
        if args.only:
            configs = [c for c in configs if c.label in args.only.split(",")]
    else:
        configs = [Config(rtt_ms=args.rtt_ms, tcp=args.tcp, senders=args.senders, workloads=args.workloads.split(","),
                          rounds=args.rounds, mib=args.mib, compare=not args.no_compare)]
    results = []
    for i, config in enumerate(configs):
        results += run_config(args.work / f"c{i}", config)
        if len(configs) > 1:
            shutil.rmtree(args.work / f"c{i}", ignore_errors=True)
    print_table(results)
    print(f"\nLoad average at the end: {os.getloadavg()[0]:.1f} {os.getloadavg()[1]:.1f} {os.getloadavg()[2]:.1f}")


if __name__ == "__main__":
    main()
