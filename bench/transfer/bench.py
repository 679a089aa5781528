"""Drives nodes in a lab through their APIs and times file transfers against scp, rsync and raw
TCP over the same link, the tools alternating within each round, on an idle, a loaded or a
two-core machine (see run.sh and README.md)."""
import argparse
import os
import resource
import shutil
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
CHUNK = 512 * 1024  # a transfer's largest chunk; one is in flight at a time
STRESS_METHOD = "matrixprod"  # the loaded state's work: arithmetic and cache traffic, like a build's


def mb(x: float) -> str:
    return f"{x:.0f}" if x >= 10 else f"{x:.1f}"


def proc_status(pid: int, key: str) -> float:
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(key + ":"):
            return int(line.split()[1]) / 1024
    return float("nan")


def reset_peak_rss(pid: int):
    """Starts VmHWM again from the current RSS, so that each workload's peak is its own."""
    try:
        Path(f"/proc/{pid}/clear_refs").write_text("5")
    except OSError:
        pass


def _stat_ticks(pid: int, with_children: bool) -> float:
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    ticks = int(fields[11]) + int(fields[12])
    if with_children:
        ticks += int(fields[13]) + int(fields[14])
    return ticks / os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid: int) -> float:
    return _stat_ticks(pid, False)


def children_cpu() -> float:
    """CPU of this process's children that have been waited for (scp or rsync and their ssh)."""
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def child_pids(pid: int) -> list:
    return Path(f"/proc/{pid}/task/{pid}/children").read_text().split()


class Workload:
    def __init__(self, key: str, name: str, count: int, size: int):
        self.key, self.name, self.count, self.size = key, name, count, size

    @property
    def total(self) -> int:
        return self.count * self.size

    @property
    def per_file(self) -> bool:
        """Whether its figures are per file rather than per byte."""
        return self.size < (1 << 20)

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


def size_name(mib: int) -> str:
    return f"{mib >> 10} GiB" if mib % 1024 == 0 else f"{mib} MiB"


WORKLOADS = {
    "1g": lambda mib: Workload("1g", size_name(mib), 1, mib << 20),
    "small": lambda mib: Workload("small", "1,000 × 10 KiB", 1000, 10 * 1024),
    "medium": lambda mib: Workload("medium", "100 × 1 MiB", 100, 1 << 20),
}


class Sshd:
    """A throwaway sshd in the receiver's namespace, and scp or rsync from the senders'. Needs real
    root (sshd's privilege separation must switch users, which the lab's user namespace cannot)."""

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
        # Only the network namespace is entered: the user namespace stays the host's. nsenter
        # execs sshd, so the pid is sshd's, and every session's CPU ends up in its children's.
        self.process = subprocess.Popen(["nsenter", "--target", str(server_pid), "--net", "/usr/sbin/sshd", "-D", "-e",
                                         "-f", str(self.dir / "sshd_config")], stderr=subprocess.DEVNULL)
        wait_until(lambda: self._listening(), 10, what="sshd")

    def _listening(self) -> bool:
        r = subprocess.run(["nsenter", "--target", str(self.client_pid), "--net", "/usr/bin/python3", "-c",
                            f"import socket; socket.create_connection(('{self.address}', {SSH_PORT}), timeout=1)"],
                           capture_output=True)
        return r.returncode == 0

    def _ssh_options(self) -> list:
        return ["-c", CIPHER, "-i", str(self.dir / "user"), "-o", "StrictHostKeyChecking=no",
                "-o", "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR"]

    def _command(self, tool: str, client_pid: int, source: Path, target: Path) -> list:
        enter = ["nsenter", "--target", str(client_pid), "--net"]
        remote = f"root@{self.address}:{target}/"
        if tool == "scp":
            return enter + ["scp", "-q", "-r", *self._ssh_options(), "-P", str(SSH_PORT), str(source), remote]
        ssh = " ".join(["ssh", *self._ssh_options(), "-p", str(SSH_PORT)])
        return enter + ["rsync", "-a", "--whole-file", "-e", ssh, str(source), remote]

    def copy(self, tool: str, jobs) -> tuple:
        """Runs `tool` (scp or rsync) for every (client namespace pid, source, target) at once. The
        seconds until the last ends, and the CPU seconds of the receiving side (sshd, its sessions
        and what they ran) and of the sending side (the tools and their ssh)."""
        for _, _, target in jobs:
            target.mkdir(parents=True, exist_ok=True)
        server_before = _stat_ticks(self.process.pid, True)
        client_before = children_cpu()
        start = time.monotonic()
        processes = [subprocess.Popen(self._command(tool, pid, source, target)) for pid, source, target in jobs]
        codes = [p.wait() for p in processes]
        elapsed = time.monotonic() - start
        if any(codes):
            raise RuntimeError(f"{tool} exited with {codes}")
        client = children_cpu() - client_before
        # A session's CPU counts in sshd's figures once sshd has reaped it.
        wait_until(lambda: not child_pids(self.process.pid), 10, interval=0.005, what="sshd's sessions to end")
        return elapsed, _stat_ticks(self.process.pid, True) - server_before, client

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


def line_rtt_ms(lab, address: str) -> float:
    """The delay line's round trip as the nodes see it: median of UDP echoes between the two
    namespaces, with nothing else on the line."""
    from linecheck import PORT, SERVER, _client
    server = subprocess.Popen([str(NETNS), "--join", str(lab.hosts[0].pid), "/usr/bin/python3", "-c", SERVER,
                               str(PORT)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert server.stdout.readline().strip() == "listening"
        _client(lab.hosts[1], "ping", 5, address)  # ARP and caches settle
        return statistics.median(_client(lab.hosts[1], "ping", 30, address))
    finally:
        server.stdin.close()
        server.kill()
        server.wait()


def restrict(host, only: str, unreachable=()):
    """Drops in `host`'s namespace what it sends over UDP other than mDNS (only="tcp"), or over TCP
    other than to itself (only="quic"), and anything sent to the addresses in `unreachable`."""
    rules = ['oifname "lo" accept']
    if only == "tcp":
        rules.append("meta l4proto udp udp dport != 5353 drop")
    elif only == "quic":
        rules.append("meta l4proto tcp drop")
    rules += [f"ip daddr {address} drop" for address in unreachable]
    script = ("table inet bench {\n chain out {\n  type filter hook output priority 0;\n"
              + "".join(f"  {rule}\n" for rule in rules) + " }\n}\n")
    subprocess.run(["nsenter", "--target", str(host.pid), "--net", "nft", "-f", "-"], input=script, text=True,
                   check=True)


def tcp_connections(host, address: str) -> int:
    out = subprocess.run(["nsenter", "--target", str(host.pid), "--net", "ss", "-Htn", "state", "established", "dst",
                          address], capture_output=True, text=True, check=True).stdout
    return len(out.splitlines())


class Lane:
    """Senders (indices into the lab's senders) timed together as one row of the table, and the
    only transport their namespaces let through ("tcp", "quic" or None for the nodes' own pick)."""

    def __init__(self, senders, label=None, only=None):
        self.senders, self.label, self.only = list(senders), label, only
        self.picked = None  # what the nodes chose where nothing was dropped


class Config:
    """One lab set-up: the link (bridge or delay line), the transport, the senders and how they
    are timed, the goals of its rows."""

    def __init__(self, rtt_ms=0.0, tcp=False, senders=1, workloads=("1g", "small", "medium"), rounds=3, mib=1024,
                 compare=True, raw_tcp=True, label=None, quic_vs_tcp=False, goals=None):
        self.rtt_ms, self.tcp, self.rounds, self.mib = rtt_ms, tcp, rounds, mib
        self.workloads = [WORKLOADS[w](mib) for w in workloads]
        self.quic_vs_tcp = quic_vs_tcp
        if quic_vs_tcp:
            # Two senders of one receiver, one for each transport, their rounds alternating.
            senders = 2
            self.lanes = [Lane([0], "TCP only", "tcp"), Lane([1], "QUIC only", "quic")]
        else:
            self.lanes = [Lane(range(senders), None, "tcp" if tcp else None)]
        self.senders = senders
        self.compare = compare and not quic_vs_tcp
        # Raw TCP goes from one namespace to one other.
        self.raw_tcp = self.compare and raw_tcp and senders == 1
        self.label = label
        self.goals = goals or {}

    def describe(self) -> str:
        link = f"{self.rtt_ms:g} ms round trip" if self.rtt_ms else "lab link"
        # Without --tcp the nodes choose: TCP first, QUIC when TCP does not connect soon enough.
        if self.quic_vs_tcp:
            link += ", TCP only and QUIC only"
        else:
            link += ", TCP only" if self.tcp else ", own pick"
        if self.senders > 1 and not self.quic_vs_tcp:
            link += f", {self.senders} senders"
        return link


class Series:
    """One tool's rounds: seconds, and CPU seconds of the receiving and the sending side."""

    def __init__(self):
        self.seconds, self.cpu_receiver, self.cpu_sender = [], [], []

    def add(self, seconds: float, receiver: float, sender: float):
        self.seconds.append(seconds)
        self.cpu_receiver.append(receiver)
        self.cpu_sender.append(sender)


class Result:
    def __init__(self, config: Config, wl: Workload, lane: Lane):
        self.config, self.wl, self.lane = config, wl, lane
        self.node, self.scp, self.rsync = Series(), Series(), Series()
        self.tcp = []  # raw TCP seconds
        self.rss_receiver, self.rss_sender = [], []  # after each round
        self.peak_receiver = self.peak_sender = 0.0
        self.rtt_ms = None  # the measured round trip of a delay line
        self.versus = None  # for QUIC only: the TCP-only result of the same rounds

    @property
    def total(self) -> int:
        return self.wl.total * len(self.lane.senders)

    @property
    def files(self) -> int:
        return self.wl.count * len(self.lane.senders)

    def case(self) -> str:
        n = len(self.lane.senders)
        name = f"{n} senders × {self.wl.name} → 1" if n > 1 else self.wl.name
        if self.lane.label:
            name += f", {self.lane.label}"
        elif self.config.tcp:
            name += ", TCP only"
        elif self.lane.picked:
            name += f", own pick: {self.lane.picked}"
        if self.config.rtt_ms:
            name += f", {self.config.rtt_ms:g} ms round trip"
        return name


def run_config(work: Path, config: Config) -> list:
    work.mkdir(parents=True, exist_ok=True)
    lab = Lab(1 + config.senders)
    nodes = []
    sshd = None
    delay = None
    results = []
    rtt_ms = None
    try:
        receiver_address = lab.hosts[0].address
        if config.rtt_ms > 0:
            if config.senders != 1:
                raise SystemExit("--rtt-ms takes one sender (the delay line joins two namespaces)")
            delay = start_delay_line(lab, config.rtt_ms)
            receiver_address = "10.78.0.1"
            rtt_ms = line_rtt_ms(lab, receiver_address)
            print(f"measured round trip of the line: {rtt_ms:.2f} ms", flush=True)
        if config.tcp:
            restrict(lab.hosts[0], "tcp")
        lane_hosts = [[lab.hosts[1 + j] for j in lane.senders] for lane in config.lanes]
        for lane, hosts in zip(config.lanes, lane_hosts):
            # Senders of different lanes do not reach each other: no failing dials between them.
            others = [h.address for other in lane_hosts if other is not hosts for h in other]
            if lane.only or others:
                for host in hosts:
                    restrict(host, lane.only, others)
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
        for lane, hosts in zip(config.lanes, lane_hosts):
            # The rules decide the transport; this shows that they held, or what the nodes picked.
            counts = [tcp_connections(host, receiver_address) for host in hosts]
            if (lane.only == "quic" and any(counts)) or (lane.only == "tcp" and not all(counts)):
                raise RuntimeError(f"{lane.label}: TCP connections to the receiver: {counts}")
            if lane.only is None and not config.tcp:
                lane.picked = "TCP" if all(counts) else "QUIC" if not any(counts) else "TCP and QUIC"

        if config.compare:
            if os.geteuid() == 0 and Path("/usr/sbin/sshd").exists():
                sshd = Sshd(work, lab.hosts[0].pid, lab.hosts[1].pid, receiver_address)
            else:
                print("(no scp or rsync figures: they need root and openssh-server)")
        tools = ((["scp"] + (["rsync"] if shutil.which("rsync") else [])) if sshd else [])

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

        for wl in config.workloads:
            lane_results = [Result(config, wl, lane) for lane in config.lanes]
            sent_names = []
            for node in nodes:
                reset_peak_rss(node.pid)
            for r in range(config.rounds):
                sources = [work / "src" / f"r{r}-s{j}" for j in range(len(senders))]
                batches = [wl.make(src, r, prefix=f"s{j}-") for j, src in enumerate(sources)]
                kept = trash / f"{wl.key}-r{r}"
                kept.mkdir(parents=True)
                for lane, res in zip(config.lanes, lane_results):
                    lane_senders = [senders[j] for j in lane.senders]
                    res.rtt_ms = rtt_ms
                    # Each tool starts with nothing left to write back from the sources or the
                    # tool before it, whose write-back would otherwise compete with its own.
                    os.sync()
                    before = cpu_seconds(a.pid), sum(cpu_seconds(b.pid) for b in lane_senders)
                    start = time.monotonic()
                    elapsed = send([batches[j] if j in lane.senders else [] for j in range(len(senders))],
                                   res.files) - start
                    res.node.add(elapsed, cpu_seconds(a.pid) - before[0],
                                 sum(cpu_seconds(b.pid) for b in lane_senders) - before[1])
                    for j in lane.senders:
                        sent_names.extend(p.name for p in batches[j])
                    res.rss_receiver.append(proc_status(a.pid, "VmRSS"))
                    res.rss_sender.append(max(proc_status(b.pid, "VmRSS") for b in lane_senders))
                    for entry in os.scandir(a.output_dir):
                        if not entry.name.startswith("."):
                            discard(Path(entry.path), kept)
                    if config.raw_tcp:
                        target = work / "tcp-out"
                        os.sync()
                        res.tcp.append(raw_tcp_seconds(lab.hosts, receiver_address, sources[0], target))
                        discard(target, kept, "tcp-out")
                    for tool in tools:
                        target = work / f"{tool}-out"
                        os.sync()
                        getattr(res, tool).add(*sshd.copy(tool, [(lab.hosts[1 + j].pid, sources[j], target)
                                                                 for j in lane.senders]))
                        discard(target, kept, f"{tool}-out")
                    print(round_line(res, r), flush=True)
                for j, src in enumerate(sources):
                    discard(src, kept, f"src{j}")
            # Checked once per workload: listing every record each round would grow the receiver's heap.
            names = {f.file_name for f in a_client.ListReceivedFiles(pb.ListReceivedFilesRequest(
                remote_dropnote_id=dropnote.id)).received_files}
            assert all(n in names for n in sent_names), "a file is missing from the received records"
            for lane, res in zip(config.lanes, lane_results):
                res.peak_receiver = proc_status(a.pid, "VmHWM")
                res.peak_sender = max(proc_status(senders[j].pid, "VmHWM") for j in lane.senders)
            if config.quic_vs_tcp:
                lane_results[1].versus = lane_results[0]
            results += lane_results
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


def rate(res: Result, seconds: float) -> str:
    if res.wl.per_file:
        return f"{res.files / seconds:.0f} files/s"
    return f"{mb(res.total / seconds / 1e6)} MB/s"


def round_line(res: Result, r: int) -> str:
    line = f"{res.config.describe()}: {res.case()} round {r + 1}: node {rate(res, res.node.seconds[-1])}"
    for tool in ("scp", "rsync"):
        series = getattr(res, tool)
        if len(series.seconds) > r:
            line += f"; {tool} {rate(res, series.seconds[-1])}"
    if res.scp.seconds:
        line += f"; node / scp {res.scp.seconds[-1] / res.node.seconds[-1]:.2f}"
    if res.tcp:
        line += f"; raw TCP {rate(res, res.tcp[-1])}"
    return line + f"; RSS receiver {res.rss_receiver[-1]:.0f} MB, sender {res.rss_sender[-1]:.0f} MB"


def median_spread(values, fmt=lambda v: f"{v:.0f}") -> str:
    if not values:
        return "-"
    if len(values) == 1:
        return fmt(values[0])
    return f"{fmt(statistics.median(values))} ({fmt(min(values))}–{fmt(max(values))})"


def two(v: float) -> str:
    return f"{v:.2f}"


class FirstFile:
    """The first file after start: the node's and scp's seconds, round by round."""

    def __init__(self):
        self.node, self.scp = [], []


def cpu_medians(res: Result, series: Series):
    """Median CPU of each side, per GiB or, for many small files, in milliseconds per file."""
    if not series.cpu_receiver:
        return None
    unit = res.files / 1000 if res.wl.per_file else res.total / (1 << 30)
    return (statistics.median(c / unit for c in series.cpu_receiver),
            statistics.median(c / unit for c in series.cpu_sender))


def table_row(res: Result) -> list:
    node_cpu = cpu_medians(res, res.node)
    ratios, ratio_cell, cpu_against = [], "-", None
    if res.versus:
        ratios = [t / q for t, q in zip(res.versus.node.seconds, res.node.seconds)]
        ratio_cell = f"{median_spread(ratios, two)} × TCP"
        cpu_against = (cpu_medians(res.versus, res.versus.node), "TCP")
    elif res.scp.seconds:
        ratios = [s / n for s, n in zip(res.scp.seconds, res.node.seconds)]
        ratio_cell = median_spread(ratios, two)
        cpu_against = (cpu_medians(res, res.scp), "scp")
    share_cell, shares = "-", []
    if res.rtt_ms:
        ceiling = CHUNK / (res.rtt_ms / 1000)
        shares = [res.total / s / ceiling for s in res.node.seconds]
        share_cell = (f"{median_spread([100 * s for s in shares])} % of {mb(ceiling / 1e6)} MB/s"
                      f" ({res.rtt_ms:.1f} ms)")
    if res.wl.count == 1:
        # A transfer's chunks go one at a time: its cycle is what a chunk costs end to end.
        cycle = statistics.median(res.node.seconds) / -(-res.wl.size // CHUNK) * 1000
        share_cell = (share_cell + "; " if shares else "") + f"{cycle:.2f} ms per chunk"

    def cpu_cell(series):
        figures = cpu_medians(res, series)
        return "-" if figures is None else f"{figures[0]:.2f} / {figures[1]:.2f}"

    node_cell = cpu_cell(res.node)
    if cpu_against and cpu_against[0]:
        other, name = cpu_against
        node_cell += f" ({node_cpu[0] / other[0]:.1f} / {node_cpu[1] / other[1]:.1f} × {name})"
    rss = (f"{res.peak_receiver:.0f} / {res.peak_sender:.0f} ("
           + " / ".join(",".join(f"{v:.0f}" for v in side) for side in (res.rss_receiver, res.rss_sender)) + ")")
    goal, met = res.config.goals.get(res.wl.key, (None, None)), "-"
    goal_cell = "-"
    if goal[0] == "ratio" and ratios:
        value = statistics.median(ratios)
        goal_cell, met = f"node / scp ≥ {goal[1]:g}", "yes" if value >= goal[1] else f"no ({value:.2f})"
    elif goal[0] == "versus" and ratios:
        value = statistics.median(ratios)
        cpu = [node_cpu[i] / cpu_against[0][i] for i in (0, 1)]
        goal_cell = f"≥ {goal[1]:g} × TCP, CPU ≤ 1.2 × TCP's"
        met = "yes" if value >= goal[1] and max(cpu) <= 1.2 else f"no ({value:.2f} ×, CPU {max(cpu):.1f} ×)"
    elif goal[0] == "share" and shares:
        value = statistics.median(shares)
        goal_cell, met = f"≥ {100 * goal[1]:.0f} % of the ceiling", "yes" if value >= goal[1] else f"no ({100 * value:.1f} %)"
    return [res.case(), node_rate(res, res.node.seconds),
            node_rate(res, res.scp.seconds), node_rate(res, res.rsync.seconds), ratio_cell, share_cell, node_cell,
            cpu_cell(res.scp), cpu_cell(res.rsync), rss, goal_cell, met]


def node_rate(res: Result, seconds: list) -> str:
    if not seconds:
        return "-"
    if res.wl.per_file:
        return median_spread([res.files / s for s in seconds]) + " files/s"
    return median_spread([res.total / s / 1e6 for s in seconds], mb) + " MB/s"


def first_file_row(first: FirstFile) -> list:
    seconds = lambda v: f"{v:.3f}"  # noqa: E731
    ratio = median_spread([s / n for s, n in zip(first.scp, first.node)], two) if first.scp else "-"
    value = statistics.median(first.node)
    return [f"first file after start ({len(first.node)} fresh labs)", median_spread(first.node, seconds) + " s",
            (median_spread(first.scp, seconds) + " s") if first.scp else "-", "-", ratio, "-", "-", "-", "-", "-",
            "≤ 0.3 s", "yes" if value <= 0.3 else f"no ({value:.2f} s)"]


def print_table(results: list, first: FirstFile = None):
    header = ["case", "node", "scp", "rsync", "node / scp", "share of the one-chunk ceiling; time per chunk",
              "CPU node, receiver / sender", "CPU scp, sshd / scp side", "CPU rsync, sshd / rsync side",
              "peak RSS node, receiver / sender, MB (after each round)", "goal", "met"]
    with_tcp = any(res.tcp for res in results)
    if with_tcp:
        header.insert(4, "raw TCP")
    rows = []
    for res in results:
        row = table_row(res)
        if with_tcp:
            row.insert(4, node_rate(res, res.tcp))
        rows.append(row)
    if first and first.node:
        row = first_file_row(first)
        if with_tcp:
            row.insert(4, "-")
        rows.append(row)
    print()
    print("| " + " | ".join(header) + " |")
    print("|" + "---|" * len(header))
    for row in rows:
        print("| " + " | ".join(row) + " |")
    print("\nMedians over the rounds, the range in brackets. node / scp is the ratio of their rates within each"
          " round (its median and range); QUIC only is set against TCP only the same way. CPU is in seconds per"
          " GiB, for 1,000 small files in milliseconds per file; scp's and rsync's receiving side is sshd with its"
          " sessions, their sending side the tool with its ssh. With several senders the rates are aggregate,"
          " the senders' CPU their sum, their RSS the largest, and as many scp or rsync run at once. Peak RSS is"
          " VmHWM over the workload. The ceiling is one 512 KiB chunk per measured round trip.")


def first_file_after_start(work: Path, rounds: int, compare: bool) -> FirstFile:
    """Each round a fresh lab: both nodes start at once, and as soon as both are ready a small file
    is queued; the time from queueing to its record on the receiver (discovery, dial, session and
    the file). scp's figure is one small file over a fresh ssh connection (its set-up included)."""
    first = FirstFile()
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
            first.node.append(time.monotonic() - queued)
            if compare and os.geteuid() == 0 and Path("/usr/sbin/sshd").exists():
                sshd = Sshd(round_dir, lab.hosts[0].pid, lab.hosts[1].pid, lab.hosts[0].address)
                first.scp.append(sshd.copy("scp", [(lab.hosts[1].pid, path, round_dir / "scp-out")])[0])
            print(f"first file after start, round {r + 1}: node {first.node[-1]:.3f} s"
                  + (f", scp {first.scp[-1]:.3f} s" if first.scp else ""), flush=True)
        finally:
            if sshd:
                sshd.stop()
            for node in nodes:
                node.stop()
            lab.stop()
    return first


def suite(tcp: bool, rounds: int) -> list:
    """The set-ups of the earlier targets, each in a lab of its own."""
    r = max(rounds, 3)
    return [
        Config(tcp=tcp, workloads=("1g", "medium"), rounds=r, label="lab"),
        Config(tcp=tcp, workloads=("small",), rounds=max(r, 5), label="lab-small"),
        Config(tcp=tcp, senders=2, workloads=("1g",), rounds=r, mib=512, label="senders2"),
        Config(tcp=tcp, senders=4, workloads=("1g", "small"), rounds=r, mib=512, label="senders4"),
        Config(tcp=tcp, rtt_ms=20, workloads=("1g",), rounds=r, mib=128, compare=False, label="rtt20"),
        Config(tcp=tcp, rtt_ms=100, workloads=("1g",), rounds=r, mib=32, compare=False, label="rtt100"),
    ]


TABLE_CASES = ("lan", "small", "senders4", "quic", "first", "rtt20", "rtt100")


def table(rounds: int, small_rounds: int, mib: int) -> list:
    """The cases of the goals, in the order of the table; "first" stands for the first file after
    start. Sizes follow `mib`: 1 GiB on the LAN and for QUIC against TCP, a quarter of it from each
    of 4 senders, an eighth at 20 ms and a 32nd at 100 ms."""
    ratio = lambda x: ("ratio", x)  # noqa: E731
    return [
        Config(workloads=("1g", "medium"), rounds=rounds, mib=mib, raw_tcp=False, label="lan",
               goals={"1g": ratio(1.3), "medium": ratio(1.3)}),
        Config(workloads=("small",), rounds=small_rounds, raw_tcp=False, label="small", goals={"small": ratio(1.0)}),
        Config(senders=4, workloads=("1g",), rounds=rounds, mib=max(1, mib // 4), label="senders4",
               goals={"1g": ratio(1.0)}),
        Config(quic_vs_tcp=True, workloads=("1g",), rounds=rounds, mib=mib, label="quic",
               goals={"1g": ("versus", 0.95)}),
        "first",
        Config(rtt_ms=20, workloads=("1g",), rounds=rounds, mib=max(1, mib // 8), raw_tcp=False, label="rtt20",
               goals={"1g": ("share", 0.95)}),
        Config(rtt_ms=100, workloads=("1g",), rounds=rounds, mib=max(1, mib // 32), raw_tcp=False, label="rtt100",
               goals={"1g": ("share", 0.95)}),
    ]


STATES = ("idle", "loaded", "2core")


def set_affinity(cpus):
    """Moves every thread of the bench to `cpus`; what it starts later inherits them."""
    for tid in os.listdir("/proc/self/task"):
        try:
            os.sched_setaffinity(int(tid), cpus)
        except OSError:
            pass  # a thread that has just ended


def cpu_list(cpus) -> str:
    cpus, parts, i = sorted(cpus), [], 0
    while i < len(cpus):
        j = i
        while j + 1 < len(cpus) and cpus[j + 1] == cpus[j] + 1:
            j += 1
        parts.append(f"{cpus[i]}" if i == j else f"{cpus[i]}-{cpus[j]}")
        i = j + 1
    return ",".join(parts)


class MachineState:
    """The machine a case runs on, made from the CPUs the bench may use (its affinity): "idle" as
    it is; "loaded" with stress-ng keeping every one of those CPUs busy at the bench's own priority;
    "2core" with the bench and everything it starts (nodes, sshd, scp, rsync, the delay line) on
    the first two of them."""

    def __init__(self, name: str, cpus):
        if name not in STATES:
            raise SystemExit(f"unknown machine state {name!r} (one of {', '.join(STATES)})")
        self.name, self.cpus = name, sorted(cpus)
        self.stress = None
        self.stress_share = None
        if name == "2core" and len(self.cpus) < 2:
            raise SystemExit("the 2core state needs two CPUs in the bench's affinity")

    def describe(self) -> str:
        if self.name == "2core":
            return f"2 cores (CPUs {cpu_list(self.cpus[:2])} of {cpu_list(self.cpus)})"
        text = f"{self.name}, {len(self.cpus)} CPUs ({cpu_list(self.cpus)})"
        if self.name == "loaded":
            text += f", stress-ng --cpu {len(self.cpus)} --cpu-method {STRESS_METHOD}"
        return text

    def __enter__(self):
        self.start = time.monotonic()
        if self.name == "2core":
            set_affinity(self.cpus[:2])
        elif self.name == "loaded":
            self.stress = subprocess.Popen(["stress-ng", "--cpu", str(len(self.cpus)), "--cpu-method", STRESS_METHOD,
                                            "--quiet"], cwd="/tmp", stdout=subprocess.DEVNULL)
        return self

    def __exit__(self, *exc):
        if self.stress:
            self.stress.terminate()
            # wait4 reports the workers' CPU too: stress-ng has reaped them before it ends.
            _, status, usage = os.wait4(self.stress.pid, 0)
            self.stress.returncode = status
            self.stress_share = (usage.ru_utime + usage.ru_stime) / ((time.monotonic() - self.start) * len(self.cpus))
        if self.name == "2core":
            set_affinity(self.cpus)
        return False


def disk_check(work: Path, count: int = 200):
    """What a sync costs on the disk the nodes write to (the bench's work directory): a new file of
    10 KiB written and fsync'd, as a small file's data, and 4 KiB appended to one file and
    fdatasync'd, as a database log's commit; and what a wake-up costs on the bench's CPUs."""
    work.mkdir(parents=True, exist_ok=True)
    block = os.urandom(10 * 1024)
    new_files, appends = [], []
    for i in range(count):
        start = time.perf_counter()
        fd = os.open(work / f"new{i}", os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
        os.write(fd, block)
        os.fsync(fd)
        os.close(fd)
        new_files.append(time.perf_counter() - start)
    fd = os.open(work / "log", os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
    for _ in range(count):
        start = time.perf_counter()
        os.write(fd, block[:4096])
        os.fdatasync(fd)
        appends.append(time.perf_counter() - start)
    os.close(fd)
    shutil.rmtree(work)
    # A hand-off between threads of a node costs a wake-up: two processes pass a byte back and
    # forth over pipes, each round trip two wake-ups.
    there, back = os.pipe(), os.pipe()
    child = os.fork()
    if child == 0:
        while os.read(there[0], 1) == b"x":
            os.write(back[1], b"x")
        os._exit(0)
    wakeups = []
    for _ in range(20 * count):
        start = time.perf_counter()
        os.write(there[1], b"x")
        os.read(back[0], 1)
        wakeups.append((time.perf_counter() - start) / 2)
    os.write(there[1], b"q")
    os.waitpid(child, 0)
    for end in there + back:
        os.close(end)
    for name, values in (("disk: new 10 KiB file, fsync", new_files), ("disk: 4 KiB append, fdatasync", appends),
                         ("one wake-up over a pipe", wakeups)):
        values = sorted(v * 1000 for v in values)
        print(f"{name}: median {statistics.median(values):.3f} ms, p90 {values[int(len(values) * 0.9)]:.3f} ms,"
              f" p99 {values[int(len(values) * 0.99)]:.3f} ms ({len(values)} times)", flush=True)


def load_average() -> str:
    return " ".join(f"{v:.1f}" for v in os.getloadavg())


def run_state(args, state: MachineState):
    work = args.work / state.name
    print(f"\n## Machine state: {state.describe()}; load average at the start {load_average()}", flush=True)
    if args.first_file:
        first = first_file_after_start(work, args.rounds, not args.no_compare)
        print_table([], first)
        return
    if args.disk_check:
        disk_check(work / "disk")
        return
    if args.line_check:
        from linecheck import line_check
        line_check(args.rtt_ms, start_delay_line)
        return
    small_rounds = args.small_rounds or (max(args.rounds, 5) if args.rounds >= 3 else args.rounds)
    if args.table:
        configs = table(args.rounds, small_rounds, args.mib)
    elif args.suite:
        configs = suite(args.tcp, args.rounds)
    else:
        configs = [Config(rtt_ms=args.rtt_ms, tcp=args.tcp, senders=args.senders, workloads=args.workloads.split(","),
                          rounds=args.rounds, mib=args.mib, compare=not args.no_compare)]
    if args.only:
        configs = [c for c in configs if (c if c == "first" else c.label) in args.only.split(",")]
    results, first = [], None
    for i, config in enumerate(configs):
        if config == "first":
            first = first_file_after_start(work / "first", args.rounds, not args.no_compare)
            continue
        if args.no_compare:
            config.compare = config.raw_tcp = False
        results += run_config(work / f"c{i}", config)
        shutil.rmtree(work / f"c{i}", ignore_errors=True)
    print(f"\n### {state.describe()}")
    print_table(results, first)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("work", type=Path)
    parser.add_argument("--mib", type=int, default=1024, help="size of the single large file")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--small-rounds", type=int, default=0,
                        help="with --table: rounds of the small files (default: 5 when --rounds is 3 or more)")
    parser.add_argument("--workloads", default="1g,small,medium")
    parser.add_argument("--senders", type=int, default=1, help="sender nodes, each pushing its own files at once")
    parser.add_argument("--no-compare", action="store_true", help="node transfers only (no raw TCP, scp or rsync)")
    parser.add_argument("--tcp", action="store_true",
                        help="drop UDP other than mDNS in all namespaces, so that the nodes connect over TCP "
                             "(Noise and Yamux) even when it is slow to connect (needs root and nft)")
    parser.add_argument("--rtt-ms", type=float, default=0,
                        help="send everything through a delay line of this round trip (needs root)")
    parser.add_argument("--line-check", action="store_true",
                        help="only the delay line of --rtt-ms: its round trip, forwarding rate and 1 MB exchanges "
                             "over plain TCP (no nodes)")
    parser.add_argument("--disk-check", action="store_true",
                        help="only the cost of a sync on the disk the nodes write to and of a wake-up (no nodes)")
    parser.add_argument("--table", action="store_true",
                        help="the goals' table: 1 GiB and 100 x 1 MiB, 1,000 x 10 KiB, 4 senders x 256 MiB, QUIC "
                             "only against TCP only, the first file after start, 20 ms and 100 ms round trip")
    parser.add_argument("--suite", action="store_true",
                        help="every set-up of the earlier targets in turn: lab link, small files over 5 rounds, 2 "
                             "and 4 senders, 20 ms and 100 ms round trip")
    parser.add_argument("--only", default="",
                        help="with --table: only these cases (" + ", ".join(TABLE_CASES) + "); with --suite: only "
                             "these set-ups (lab, lab-small, senders2, senders4, rtt20, rtt100)")
    parser.add_argument("--first-file", action="store_true",
                        help="only the first file after both nodes start, a fresh lab each round")
    parser.add_argument("--state", choices=STATES, default="idle",
                        help="the machine: as it is, loaded by stress-ng on the bench's CPUs, or two of them only")
    parser.add_argument("--states", default="",
                        help="several machine states in turn, comma-separated (e.g. idle,loaded,2core)")
    args = parser.parse_args()
    cpus = os.sched_getaffinity(0)
    for name in (args.states.split(",") if args.states else [args.state]):
        with MachineState(name, cpus) as state:
            run_state(args, state)
        if state.stress_share is not None:
            print(f"stress-ng had {100 * state.stress_share:.0f} % of the {len(cpus)} CPUs over the state")
        print(f"Load average at the end: {load_average()}", flush=True)


if __name__ == "__main__":
    main()
