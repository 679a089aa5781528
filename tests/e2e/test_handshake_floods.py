"""Floods of connection set-ups from many addresses against a node's P2P port, while ordinary
peers connect: QUIC Initials that are never followed up (from one address, and from 64 addresses
on four /24 networks, which never answer a Retry either), and idle TCP sockets from 40 addresses,
each within its per-address share (on one /24, and spread over ten). Ten ordinary peers of a third
host, each under its own identity, one after another, must all connect within a minute while
the flood lasts. Each test prints what
the flood got back and the node's descriptors and memory (pytest -s shows them)."""
import os
import subprocess
import time

import pytest

import dropnote_pb2 as pb
from conftest import HERE, NETNS, PYTHON
from test_api_limits import measured_env, report

STREAM_FLOOD = os.environ.get("DROPNOTE_E2E_STREAM_FLOOD")
QUIC_FLOOD = os.environ.get("DROPNOTE_E2E_QUIC_FLOOD")
TCP_FLOOD = HERE / "tcp_flood.py"
P2P_PORT = 24256
FLOOD_SECONDS = 40  # outlasts the peers' connection attempts (10 s each at most)
PEERS = 10
INITIALS_PER_SECOND = 200  # ten times what the 256 pending handshakes of 10 s each can take


def in_namespace(host, *command, **kwargs):
    return subprocess.run([str(NETNS), "--join", str(host.pid), *command], check=True, **kwargs)


def give_addresses(flooder, receiver, networks: int, per_network: int):
    """Gives the flooder's host `per_network` addresses on each of `networks` /24 networks of
    10.78.0.0/16, on the lab's link, and the receiver a route to them there."""
    addresses = [f"10.78.{n}.{i + 1}" for n in range(networks) for i in range(per_network)]
    script = "".join(f"ip addr add {a}/24 dev eth0\n" for a in addresses)
    in_namespace(flooder, "sh", "-ec", script)
    in_namespace(receiver, "ip", "route", "add", "10.78.0.0/16", "dev", "eth0")
    return addresses


def peers_connect(host, target: str) -> int:
    """How many of PEERS ordinary peers from `host`, one after another, connect to `target` (each
    gets the usual 10 s for its set-up). One at a time: more than 8 at once from one address
    would meet the node's bound of pending set-ups per address."""
    connected = 0
    for _ in range(PEERS):
        done = subprocess.run([str(NETNS), "--join", str(host.pid), STREAM_FLOOD, target, "1", "0", "0", "0", "/none"],
                              capture_output=True, text=True, timeout=60, check=True)
        held = done.stdout.splitlines()[0]
        assert held.startswith("held"), done.stdout
        connected += int(held.split()[1])
    return connected


def start_node(lab, launch_node):
    receiver, flooder, peers = lab(3)
    node = launch_node("--network-mode", "local-network", join=receiver, env=measured_env())
    assert node.dropnote_service().WaitForReady(pb.WaitForReadyRequest(), timeout=20).ready
    return node, receiver, flooder, peers


def run_flood(node, flooder, command, peers_host, target):
    before = report("receiver before the flood", node)
    flood = subprocess.Popen([str(NETNS), "--join", str(flooder.pid), *command], stdout=subprocess.PIPE, text=True)
    try:
        started = flood.stdout.readline()
        assert started.startswith(("flooding", "held")), started
        # Until the node holds all it will of the flood (the old node: every place).
        time.sleep(3)
        during = report("receiver while the flood lasts", node)
        started = time.monotonic()
        connected = peers_connect(peers_host, target)
        took = time.monotonic() - started
        print(f"\n{connected} of {PEERS} peers connected during the flood, in {took:.1f} s")
        assert flood.poll() is None, "the flood ended before the peers had tried"
        assert took < 60
    finally:
        flood.terminate()  # it reports what it got done, then ends
        out, _ = flood.communicate(timeout=30)
    if out.strip():
        print(f"flood: {out.strip().splitlines()[-1]}")
    assert node.alive()
    return before, during, connected


@pytest.mark.parametrize("sources", ["one address", "64 addresses on 4 networks"])
def test_quic_initials_from_many_addresses_leave_room_for_peers(lab, launch_node, sources):
    assert STREAM_FLOOD and QUIC_FLOOD, "run through CTest: DROPNOTE_E2E_STREAM_FLOOD and _QUIC_FLOOD must be set"
    node, receiver, flooder, peers = start_node(lab, launch_node)
    addresses = [flooder.address] if sources == "one address" else give_addresses(flooder, receiver, 4, 16)
    command = [QUIC_FLOOD, receiver.address, str(P2P_PORT), str(INITIALS_PER_SECOND), str(FLOOD_SECONDS), *addresses]
    before, during, connected = run_flood(node, flooder, command, peers, f"/ip4/{receiver.address}/udp/{P2P_PORT}/quic-v1")
    assert connected == PEERS
    assert during["fds"] - before["fds"] < 32


@pytest.mark.parametrize("networks", [1, 10])
def test_idle_tcp_sockets_from_many_addresses_leave_room_for_peers(lab, launch_node, networks):
    """40 addresses x 8 sockets: 320, more than the node's 256 places for pending set-ups."""
    assert STREAM_FLOOD, "run through CTest: DROPNOTE_E2E_STREAM_FLOOD must be set"
    node, receiver, flooder, peers = start_node(lab, launch_node)
    addresses = give_addresses(flooder, receiver, networks, 40 // networks)
    command = [PYTHON, str(TCP_FLOOD), receiver.address, str(P2P_PORT), "320", str(FLOOD_SECONDS), "--reopen",
               *[arg for a in addresses for arg in ("--bind", a)]]
    before, during, connected = run_flood(node, flooder, command, peers, f"/ip4/{receiver.address}/tcp/{P2P_PORT}")
    assert connected == PEERS
    # The held sockets, and a few more in passing: never all 320.
    assert during["fds"] - before["fds"] < 256 + 16
