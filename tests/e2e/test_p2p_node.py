"""The P2P side of one node, black-box: keys made on the first start and kept, the node's status
and peer id through the API, listening, and a stop on stored keys that do not decode."""
import re
import sqlite3
import time

import dropnote_pb2 as pb
import nodestatus_pb2
from conftest import wait_until
from methods_support import client_service

EVENT_LOOP = "dropnote_be::library::p2p_node::event_loop"
DEBUG_EVENT_LOOP = {"DROPNOTE_LOG": f"info,{EVENT_LOOP}=debug"}
B58 = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"


def base58(data: bytes) -> str:
    n = int.from_bytes(data, "big")
    out = ""
    while n:
        n, r = divmod(n, 58)
        out = B58[r] + out
    return "1" * (len(data) - len(data.lstrip(b"\0"))) + out


def peer_id_of_stored_key(db_path) -> str:
    """The peer id of the Ed25519 key pair the node stored: identity multihash of the public key
    protobuf (libp2p peer-id specification)."""
    db = sqlite3.connect(db_path)
    (key_bytes,) = db.execute("SELECT key_bytes FROM node_keys").fetchone()
    db.close()
    assert len(key_bytes) == 68 and key_bytes[:4] == b"\x08\x01\x12\x40"
    public = bytes([0x08, 0x01, 0x12, 0x20]) + key_bytes[36:]
    return base58(bytes([0x00, len(public)]) + public)


def messages(node, level):
    """The messages of the log lines of `level`, without time, level, spans and target."""
    return [re.search(r" (dropnote_be[\w:]*): (.*)$", line).group(2) for line in node.log_lines(level)]


def test_first_start_makes_keys_that_later_starts_keep(launch_node):
    started_ms = int(time.time() * 1000)
    node = launch_node(env=DEBUG_EVENT_LOOP)
    client = client_service(node)
    assert node.dropnote_service().WaitForReady(pb.WaitForReadyRequest(), timeout=20).ready

    peer_id = client.GetNodePeerId(pb.GetNodePeerIdRequest(), timeout=20).peer_id
    assert peer_id == peer_id_of_stored_key(node.workdir / "db" / "dropnote.db")
    status = node.node_status_service().GetNodeStatus(nodestatus_pb2.GetNodeStatusRequest(), timeout=20).status
    assert status.state == nodestatus_pb2.NodeStatus.RUNNING
    assert status.info.peer_id == peer_id
    assert status.stats.connected_peers == 0
    assert started_ms <= status.info.start_timestamp <= int(time.time() * 1000)

    info = messages(node, "INFO")
    for expected in ("Setup: Running P2P node", "Setup: Requesting keys from brain", "Setup: Received keys from brain",
                     f"Local peer id: {peer_id}", "Starting P2P event loop"):
        assert expected in info, expected
    addresses = [m for m in messages(node, "DEBUG") if m.startswith("Local internal addresses: ")]
    assert addresses and "/tcp/24256" in addresses[-1] and "/udp/24256/quic-v1" in addresses[-1], addresses
    assert not messages(node, "WARN"), "both listens succeed without a warning"

    # The same files: the same identity, and the start timestamp of the new run.
    node.stop()
    again = launch_node(workdir=node.workdir)
    assert again.dropnote_service().WaitForReady(pb.WaitForReadyRequest(), timeout=20).ready
    assert client_service(again).GetNodePeerId(pb.GetNodePeerIdRequest(), timeout=20).peer_id == peer_id
    second = again.node_status_service().GetNodeStatus(nodestatus_pb2.GetNodeStatusRequest(), timeout=20).status
    assert second.info.start_timestamp > status.info.start_timestamp


def test_stored_keys_that_do_not_decode_stop_the_node(launch_node):
    node = launch_node()
    assert node.dropnote_service().WaitForReady(pb.WaitForReadyRequest(), timeout=20).ready
    node.stop()
    db = sqlite3.connect(node.workdir / "db" / "dropnote.db")
    with db:
        db.execute("UPDATE node_keys SET key_bytes = ?", (b"\x08\x01\x12\x40" + b"\x00" * 10,))
    db.close()

    broken = launch_node(workdir=node.workdir, wait_for_api=False)
    wait_until(lambda: not broken.alive(), 20, what="the node to stop")
    assert broken.process.returncode == 1
    assert 'Event loop creation to succeed: Validation { msg: "Could not decode stored keys", source: ' in broken.stderr()
