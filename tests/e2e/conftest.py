"""Fixtures that run real dropnote_be processes, each in a network namespace of its own.

A node is started through tools/netns.sh on a temporary database path and output directory.
The test process stays in the host's namespace and reaches the node's API through a relay
(nsbridge.py) that runs inside the node's namespace and listens on a Unix socket; gRPC clients
and the raw HTTP/2 probe (h2probe.mjs) connect to that socket. Nodes are ended by pid.

Environment (set by CTest): DROPNOTE_BE, the node program; DROPNOTE_E2E_STUBS, the directory
of the generated Python stubs.
"""
import itertools
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
NETNS = HERE.parents[1] / "tools" / "netns.sh"
BRIDGE = HERE / "nsbridge.py"
H2PROBE = HERE / "h2probe.mjs"
PYTHON = "/usr/bin/python3"
NODEJS = os.environ.get("DROPNOTE_NODEJS") or "/usr/bin/node"  # the build picks the pinned one where needed

DROPNOTE_BE = os.environ.get("DROPNOTE_BE")
STUBS = os.environ.get("DROPNOTE_E2E_STUBS")
if not DROPNOTE_BE or not STUBS:
    raise pytest.UsageError("run through CTest: DROPNOTE_BE and DROPNOTE_E2E_STUBS must be set")
sys.path.insert(0, STUBS)

import grpc  # noqa: E402
import dropnote_pb2_grpc  # noqa: E402
import nodestatus_pb2  # noqa: E402
import nodestatus_pb2_grpc  # noqa: E402

START_TIMEOUT = 30.0  # seconds; sanitizer builds start slowly on a busy machine
_socket_numbers = itertools.count()  # every relay socket of a session gets its own name


def wait_until(condition, timeout, interval=0.05, what="condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(interval)
    raise AssertionError(f"timed out after {timeout}s waiting for {what}")


class Node:
    """One dropnote_be process and the relay to its API."""

    def __init__(self, workdir: Path, socket_dir: Path, args, join=None, port=50051, env=None, output_dir=None, wrap=(),
                 all_users=False, nofile=None):
        self.workdir = workdir
        self.join = join
        self.port = port
        self.stdout_path = workdir / "stdout.log"
        self.stderr_path = workdir / "stderr.log"
        self.api_socket = str(socket_dir / f"api-{next(_socket_numbers)}.sock")
        self._channels = []
        self._bridge = None
        extra_env = env or {}
        env = dict(os.environ, NO_COLOR="1")
        env.pop("DROPNOTE_LOG", None)
        env.update(extra_env)
        self.db_path = workdir / "db" / "dropnote.db"
        self.own_mounts = bool(wrap)  # a wrapped node may see its own mounts
        self.output_dir = Path(output_dir) if output_dir else workdir / "out"
        prefix = [str(NETNS), "--join", str(join.pid)] if join else [str(NETNS)]
        if all_users and not join:
            prefix.append("--host-users")
        if nofile:  # (soft, hard) descriptor limits to start the node with
            prefix += ["prlimit", f"--nofile={nofile[0]}:{nofile[1]}", "--"]
        # `wrap` runs before the node inside its namespaces and must exec it (keeping the pid).
        command = prefix + list(wrap) + [DROPNOTE_BE, "--db-path", str(self.db_path),
                                         "--output-dir", str(self.output_dir), "--port", str(port), *args]
        with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
            self.process = subprocess.Popen(command, stdout=out, stderr=err, env=env, cwd=workdir)
        self.pid = self.process.pid
        # The script execs the node once the namespace is set up, keeping its pid.
        target = os.path.realpath(DROPNOTE_BE)
        try:
            wait_until(lambda: self._exe() == target or not self.alive(), START_TIMEOUT, what="the node to start")
        except AssertionError:
            # A node that never became the program (a wrapper that does not exec it, say) must
            # not outlive the test.
            self.process.kill()
            self.process.wait()
            raise
        assert self.alive(), f"node exited at start:\n{self.stdout()}\n{self.stderr()}"

    def _exe(self):
        try:
            return os.readlink(f"/proc/{self.pid}/exe")
        except OSError:
            return None

    def alive(self) -> bool:
        return self.process.poll() is None

    def stdout(self) -> str:
        return self.stdout_path.read_text(errors="replace")

    def stderr(self) -> str:
        return self.stderr_path.read_text(errors="replace")

    def log_lines(self, level: str):
        """Complete log lines of `level`; a line still being written is left out."""
        lines = self.stdout().split("\n")[:-1]
        return [line for line in lines if line.split(None, 2)[1:2] == [level]]

    def start_bridge(self):
        assert not os.path.exists(self.api_socket), "relay socket already taken"
        self._bridge = subprocess.Popen(
            [str(NETNS), "--join", str(self.pid), PYTHON, str(BRIDGE), self.api_socket, "127.0.0.1", str(self.port)],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_until(lambda: os.path.exists(self.api_socket), START_TIMEOUT, what="the API relay")

    def channel(self) -> grpc.Channel:
        channel = grpc.insecure_channel(f"unix:{self.api_socket}")
        self._channels.append(channel)
        return channel

    def dropnote_service(self, channel=None):
        return dropnote_pb2_grpc.DropnoteServiceStub(channel or self.channel())

    def node_status_service(self, channel=None):
        return nodestatus_pb2_grpc.NodeStatusServiceStub(channel or self.channel())

    def raw_call(self, path: str, body: bytes, channel=None, timeout=20):
        """Calls `path` with `body` as the request message; returns the response bytes."""
        method = (channel or self.channel()).unary_unary(path)
        return method(body, timeout=timeout)

    def wait_for_api(self):
        def answers():
            assert self.alive(), f"node exited:\n{self.stdout()}\n{self.stderr()}"
            # A fresh channel each try: a channel that failed once waits out its reconnect backoff.
            with grpc.insecure_channel(f"unix:{self.api_socket}") as channel:
                try:
                    self.node_status_service(channel).HealthCheck(nodestatus_pb2.HealthCheckRequest(), timeout=1)
                    return True
                except grpc.RpcError:
                    return False

        wait_until(answers, START_TIMEOUT, interval=0.1, what="the API to answer")

    def stop(self):
        for channel in self._channels:
            channel.close()
        for process in (self.process, self._bridge):
            if process is None or process.poll() is not None:
                continue
            process.send_signal(signal.SIGTERM)
            try:
                process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()

    def assert_sanitizer_clean(self):
        report = self.stderr()
        assert "Sanitizer" not in report and "runtime error:" not in report, report


@pytest.fixture(scope="module")
def socket_dir():
    # Unix socket paths are limited to 107 bytes: keep them short, outside pytest's deep tmp tree.
    path = Path(tempfile.mkdtemp(prefix="dropnote-e2e-"))
    yield path
    shutil.rmtree(path, ignore_errors=True)


def _launcher(base: Path, socket_dir: Path, nodes: list):
    def launch(*args, join=None, port=50051, wait_for_api=True, env=None, workdir=None, output_dir=None, wrap=(),
               all_users=False, nofile=None) -> Node:
        """`workdir` of an earlier node starts a node again on its files; `output_dir` replaces
        workdir/out; `wrap` is a command that runs first in the node's namespaces and execs the
        node; `all_users` starts it in a network namespace of the host's users, so that other
        users' clients can run there (root only); `nofile` is the (soft, hard) descriptor limit it
        starts with."""
        if all_users and os.geteuid() != 0:
            pytest.skip("mapping other users into a namespace needs root")
        if workdir is None:
            workdir = base / f"node{len(nodes)}"
            workdir.mkdir(parents=True)
        node = Node(workdir, socket_dir, args, join=join, port=port, env=env, output_dir=output_dir, wrap=wrap,
                    all_users=all_users, nofile=nofile)
        nodes.append(node)
        if wait_for_api:
            node.start_bridge()
            node.wait_for_api()
        return node
    return launch


@pytest.fixture
def launch_node(tmp_path, socket_dir):
    """Starts nodes for one test: launch_node(*extra_args, join=other_node, wait_for_api=True, env=None,
    workdir=None, output_dir=None, wrap=(), all_users=False, nofile=None)."""
    nodes = []
    yield _launcher(tmp_path, socket_dir, nodes)
    for node in reversed(nodes):
        node.stop()
    for node in nodes:
        node.assert_sanitizer_clean()


@pytest.fixture(scope="module")
def shared_node(tmp_path_factory, socket_dir):
    """One node for the tests of a module that do not change its state."""
    nodes = []
    node = _launcher(tmp_path_factory.mktemp("shared"), socket_dir, nodes)()
    yield node
    node.stop()
    node.assert_sanitizer_clean()


LAB = HERE.parents[1] / "tools" / "lab.sh"


class LabHost:
    """One network namespace of a lab: `pid` holds it (what `launch_node(join=...)` takes)."""

    def __init__(self, pid: int, address: str):
        self.pid = pid
        self.address = address


class Lab:
    """Network namespaces joined by a bridge (tools/lab.sh), gone when the lab process ends."""

    def __init__(self, count: int):
        self.process = subprocess.Popen([str(LAB), str(count)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True)
        self.hosts = []
        deadline = time.monotonic() + START_TIMEOUT
        while time.monotonic() < deadline:
            line = self.process.stdout.readline()
            if not line:
                raise RuntimeError(f"lab did not start: {self.process.stderr.read()}")
            if line.strip() == "ready":
                return
            _, pid, address = line.split()
            self.hosts.append(LabHost(int(pid), address))
        raise RuntimeError("lab did not start in time")

    def stop(self):
        if self.process.poll() is None:
            self.process.stdin.close()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


@pytest.fixture
def lab():
    """lab(n) makes a lab of n namespaces for this test and returns its hosts."""
    labs = []

    def make(count: int):
        made = Lab(count)
        labs.append(made)
        return made.hosts

    yield make
    for made in labs:
        made.stop()


def grpc_frame(message: bytes, flag: int = 0, length=None) -> bytes:
    """A gRPC length-prefixed message: flag byte, 4-byte big-endian length, message."""
    return bytes([flag]) + (len(message) if length is None else length).to_bytes(4, "big") + message


def h2_request(node: Node, path: str, body: bytes = b"", headers=None) -> dict:
    """Sends one raw HTTP/2 request with Node.js; returns status, headers, trailers, bodyLength."""
    done = subprocess.run([NODEJS, str(H2PROBE), node.api_socket, path, json.dumps(headers or {})],
                          input=body, capture_output=True, timeout=60, check=True)
    return json.loads(done.stdout)
