"""Two nodes on one local link (a lab of network namespaces): both start in "local-network" mode,
find each other by mDNS and report their state through the API."""
import time

import dropnote_pb2 as pb
import nodestatus_pb2
from conftest import wait_until
from methods_support import client_service

DEBUG_P2P = {"DROPNOTE_LOG": "info,dropnote_be::library::p2p_node::event_loop=debug"}


def status_of_node(node):
    return node.node_status_service().GetNodeStatus(nodestatus_pb2.GetNodeStatusRequest(), timeout=20).status


def discovered(node, peer_id):
    return any("mDNS discovered a new peer " + peer_id in line for line in node.log_lines("DEBUG"))


def test_two_nodes_discover_each_other(lab, launch_node):
    first, second = lab(2)
    a = launch_node("--network-mode", "local-network", join=first, env=DEBUG_P2P)
    b = launch_node("--network-mode", "local-network", join=second, env=DEBUG_P2P)
    for node in (a, b):
        assert node.dropnote_service().WaitForReady(pb.WaitForReadyRequest(), timeout=20).ready
    id_a = client_service(a).GetNodePeerId(pb.GetNodePeerIdRequest(), timeout=20).peer_id
    id_b = client_service(b).GetNodePeerId(pb.GetNodePeerIdRequest(), timeout=20).peer_id
    assert id_a != id_b

    wait_until(lambda: discovered(a, id_b) and discovered(b, id_a), 20, what="mDNS discovery both ways")
    line = next(l for l in a.log_lines("DEBUG") if "mDNS discovered a new peer " + id_b in l)
    assert f" on /ip4/{second.address}/tcp/24256" in line, line

    for node, peer_id in ((a, id_a), (b, id_b)):
        status = status_of_node(node)
        assert status.state == nodestatus_pb2.NodeStatus.RUNNING and status.info.peer_id == peer_id


def test_a_js_libp2p_peer_connects_and_identifies_the_node(lab, launch_node):
    import json
    import subprocess
    from pathlib import Path

    from conftest import NETNS, NODEJS

    first, second = lab(2)
    node = launch_node("--network-mode", "local-network", join=first)
    assert node.dropnote_service().WaitForReady(pb.WaitForReadyRequest(), timeout=20).ready
    peer_id = client_service(node).GetNodePeerId(pb.GetNodePeerIdRequest(), timeout=20).peer_id
    interop = Path(__file__).resolve().parents[1] / "interop" / "libp2p"
    js = subprocess.Popen([str(NETNS), "--join", str(second.pid), NODEJS, "--import", "./polyfill.mjs", "peer.mjs"],
                          cwd=interop, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        js.stdin.write(json.dumps({"cmd": "dial", "addr": f"/ip4/{first.address}/tcp/24256/p2p/{peer_id}"}) + "\n")
        js.stdin.flush()
        identified = None
        while identified is None:
            line = js.stdout.readline()
            assert line, "the js peer ended"
            event = json.loads(line)
            assert event.get("event") != "error", event
            if event.get("event") == "identify" and event.get("peerId") == peer_id:
                identified = event
        for protocol in ("/file-push/0.0.2", "/session-establishment/0.0.1", "/ipfs/id/1.0.0"):
            assert protocol in identified["protocols"], identified["protocols"]
        assert identified["protocolVersion"] == "/ipfs/id/1.0.0"
        wait_until(lambda: status_of_node(node).stats.connected_peers == 1, 10, what="the node to count the peer")
    finally:
        js.kill()
        js.wait()


def test_the_first_file_after_both_nodes_start_arrives_at_once(lab, launch_node, tmp_path):
    # Both nodes start together and a file is queued as soon as both are ready: it must not wait
    # for a repeated discovery query, which comes a second after start.
    first, second = lab(2)
    a = launch_node("--network-mode", "local-network", join=first, wait_for_api=False, env=DEBUG_P2P)
    b = launch_node("--network-mode", "local-network", join=second, wait_for_api=False, env=DEBUG_P2P)
    for node in (a, b):
        node.start_bridge()
    for node in (a, b):
        node.wait_for_api()
        assert node.dropnote_service().WaitForReady(pb.WaitForReadyRequest(), timeout=20).ready
    a_client, b_client = client_service(a), client_service(b)
    a_peer = a_client.GetNodePeerId(pb.GetNodePeerIdRequest(), timeout=20).peer_id
    dropnote = a.dropnote_service().CreateDropnote(pb.CreateDropnoteRequest(
        title="inbox", access=pb.AccessProto(public=pb.PublicProto())), timeout=20).dropnote
    remote = b_client.StoreRemoteDropnote(pb.StoreRemoteDropnoteRequest(remote_dropnote=pb.CreateRemoteDropnoteProto(
        peer_id=a_peer, dropnote_id=dropnote.id, name="inbox")), timeout=20).id
    path = tmp_path / "first.txt"
    path.write_bytes(b"the first file\n")

    queued = time.monotonic()
    b_client.StorePendingFile(pb.StorePendingFilesRequest(pending_files=pb.CreatePendingFilesProto(
        file_paths=[str(path)], target_dropnote_id=remote)), timeout=20)
    wait_until(lambda: a_client.ListReceivedFiles(pb.ListReceivedFilesRequest(remote_dropnote_id=dropnote.id),
                                                  timeout=20).received_files, 20, interval=0.01, what="the file")
    took = time.monotonic() - queued
    print(f"first file after start: {took:.3f} s")
    # The goal on a release build is 0.3 s; the bound leaves room for sanitizers on a busy machine.
    assert took < 0.7, f"the first file took {took:.2f} s"
