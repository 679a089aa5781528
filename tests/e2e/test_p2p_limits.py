"""The P2P node against hostile peers on its link: floods of idle sockets, of connections and of
unfinished request streams from one host leave the node within its bounds while another peer's
file still arrives; a peer with many stalled transfers cannot stop another peer's file. Each test
prints the receiving node's descriptor count and resident memory (pytest -s shows them)."""
import json
import os
import subprocess
import time

import pytest

import dropnote_pb2 as pb
import nodestatus_pb2
from conftest import HERE, NETNS, PYTHON, wait_until
from test_api_limits import measured_env, node_figures, peak_rss_kib, report
from methods_support import client_service
from test_file_transfer import Pair, write

STREAM_FLOOD = os.environ.get("DROPNOTE_E2E_STREAM_FLOOD")
FLOOD = HERE / "tcp_flood.py"
P2P_PORT = 24256
FLOOD_SECONDS = 20  # the file must arrive while the flood lasts

# What each flood may cost the receiving node at most, beyond what it held before the flood.
MAX_FLOOD_DESCRIPTORS = 120
MAX_FLOOD_GROWTH_MIB = {"idle sockets": 64, "connections": 160, "streams": 192}


def flood_command(kind: str, address: str):
    target = f"/ip4/{address}/tcp/{P2P_PORT}"
    if kind == "idle sockets":  # never start the handshake; reopened whenever the node closes one
        return [PYTHON, str(FLOOD), address, str(P2P_PORT), "300", str(FLOOD_SECONDS), "--reopen"]
    if kind == "connections":  # complete upgrades under 1,000 identities, then idle
        return [STREAM_FLOOD, target, "1000", "0", "0", str(FLOOD_SECONDS), "/file-push/0.0.2"]
    # 10 connections x 200 request streams, each fed 1 MB and never finished
    return [STREAM_FLOOD, target, "10", "200", str(1 << 20), str(FLOOD_SECONDS), "/file-push/0.0.2"]


def connected_peers(node) -> int:
    status = node.node_status_service().GetNodeStatus(nodestatus_pb2.GetNodeStatusRequest(), timeout=20).status
    return status.stats.connected_peers


@pytest.mark.parametrize("kind", ["idle sockets", "connections", "streams"])
def test_flood_from_one_host_leaves_the_node_in_bounds_and_another_peers_file_arrives(lab, launch_node, tmp_path, kind):
    assert STREAM_FLOOD, "run through CTest: DROPNOTE_E2E_STREAM_FLOOD must be set"
    pair = Pair(lab, launch_node, tmp_path, extra_hosts=1, env=measured_env())
    flooder = pair.others[0]
    dropnote = pair.dropnote()
    remote_id = pair.remote(dropnote)
    # The sender must reach the receiver during the flood, not over a connection made before it.
    wait_until(lambda: connected_peers(pair.a) == 0, 20, interval=0.2, what="the receiver to have no connection")
    before = report("receiver before the flood", pair.a)

    flood = subprocess.Popen([str(NETNS), "--join", str(flooder.pid), *flood_command(kind, pair.a_host.address)],
                             stdout=subprocess.PIPE, text=True)
    try:
        held = flood.stdout.readline()
        assert held.startswith("held"), held
        during = report(f"receiver while the flood ({held.strip()}) lasts", pair.a)
        pair.send(remote_id, [write(pair.files / "during-the-flood.bin", 3 * 524288 + 17)])
        statuses = pair.wait_settled(remote_id, timeout=FLOOD_SECONDS)
        assert list(statuses.values()) == [pb.SUCCESS], statuses
        assert flood.poll() is None, "the file arrived only after the flood had ended"
        after_transfer = report("receiver once the file has arrived", pair.a)
    finally:
        out, _ = flood.communicate(timeout=120)
    print(f"flood: {out.strip().splitlines()[-1]}")
    peak = peak_rss_kib(pair.a)
    print(f"receiver peak {peak // 1024} MiB resident")
    assert flood.returncode == 0
    assert max(during["fds"], after_transfer["fds"]) - before["fds"] < MAX_FLOOD_DESCRIPTORS
    assert (peak - before["rss_kib"]) // 1024 < MAX_FLOOD_GROWTH_MIB[kind]
    assert pair.a.alive()


STALLED_CYCLES = 5  # more than a peer may keep open (4)
BIG_FILE = 48 << 20  # long enough to be cut off in the middle


def queue_file(node, remote_id, path):
    client = client_service(node)
    assert client.StorePendingFile(pb.StorePendingFilesRequest(pending_files=pb.CreatePendingFilesProto(
        file_paths=[str(path)], target_dropnote_id=remote_id)), timeout=20).ids


def status_of_file(node, remote_id, path):
    files = client_service(node).ListPendingFiles(pb.ListPendingFilesRequest(target_dropnote_id=remote_id),
                                                  timeout=20).pending_files
    return next(f.send_status for f in files if f.file_path == str(path))


def test_a_peer_with_stalled_transfers_cannot_stop_another_peers_file(lab, launch_node, tmp_path):
    pair = Pair(lab, launch_node, tmp_path, extra_hosts=1, env=measured_env())
    dropnote = pair.dropnote()
    remote_id = pair.remote(dropnote)
    received_dir = pair.a.workdir / "out"
    before = report("receiver before the stalled transfers", pair.a)

    # The staller starts a big file and stops dead in its middle, again and again: each time the
    # receiver is left with a transfer that never ends. Beyond its share of 4, each new one
    # closes the staller's oldest, whose temporary goes.
    staller, started = pair.b, 0
    for cycle in range(STALLED_CYCLES):
        path = write(pair.files / f"stalled-{cycle}.bin", BIG_FILE)
        queue_file(staller, remote_id, path)
        seen = {p.name for p in received_dir.glob(".dropnote-partial-*")}

        def under_way():
            # Incoming data lies in a temporary of the receiver's until the file is complete.
            return any(p.name not in seen and p.stat().st_size > 0 for p in received_dir.glob(".dropnote-partial-*"))

        wait_until(under_way, 60, interval=0.05, what=f"file {cycle} to start")
        staller.process.kill()
        staller.process.wait()
        path.unlink()  # so that the restarted staller gives the file up instead of sending it again
        staller = launch_node("--network-mode", "local-network", join=pair.b.join, workdir=pair.b.workdir)
    partials = list(received_dir.glob(".dropnote-partial-*"))
    during = report(f"receiver with the staller's {len(partials)} transfers", pair.a)
    assert len(partials) == 4, partials
    assert any("to make room per peer" in line for line in pair.a.log_lines("INFO"))
    assert during["fds"] - before["fds"] <= 4 + 8  # the stalled files, and a few sockets

    # Another peer's file arrives meanwhile.
    honest = launch_node("--network-mode", "local-network", join=pair.others[0])
    honest_remote = client_service(honest).StoreRemoteDropnote(pb.StoreRemoteDropnoteRequest(
        remote_dropnote=pb.CreateRemoteDropnoteProto(peer_id=pair.a_peer, dropnote_id=dropnote.id,
                                                     name=dropnote.title))).id
    path = write(pair.files / "honest.bin", 2 * 524288 + 5)
    queue_file(honest, honest_remote, path)
    wait_until(lambda: status_of_file(honest, honest_remote, path) in (pb.SUCCESS, pb.REJECTED, pb.FAILED), 60,
               interval=0.2, what="the other peer's file to settle")
    assert status_of_file(honest, honest_remote, path) == pb.SUCCESS
    assert (received_dir / "honest.bin").read_bytes() == path.read_bytes()
    report("receiver once the other peer's file has arrived", pair.a)


STALLER = os.environ.get("DROPNOTE_E2E_TRANSFER_STALLER")
STRANGER_HOSTS, IDENTITIES_PER_HOST, TRANSFERS_PER_IDENTITY = 2, 16, 4  # 128: every place the node has
STRANGER_SHARE_PER_ADDRESS = 16


def test_strangers_holding_stalled_transfers_leave_room_for_another_sender(lab, launch_node, tmp_path):
    assert STALLER, "run through CTest: DROPNOTE_E2E_TRANSFER_STALLER must be set"
    pair = Pair(lab, launch_node, tmp_path, extra_hosts=STRANGER_HOSTS, env=measured_env())
    dropnote = pair.dropnote()
    remote_id = pair.remote(dropnote)
    target = f"/ip4/{pair.a_host.address}/tcp/{P2P_PORT}/p2p/{pair.a_peer}"
    before = report("receiver before the strangers", pair.a)
    stallers = [subprocess.Popen([str(NETNS), "--join", str(host.pid), STALLER, target, str(IDENTITIES_PER_HOST),
                                  str(TRANSFERS_PER_IDENTITY), dropnote.id, "120"], stdout=subprocess.PIPE, text=True)
                for host in pair.others]
    try:
        held = [staller.stdout.readline() for staller in stallers]
        assert all(line.startswith("held") for line in held), held
        accepted = [int(line.split()[1]) for line in held]
        during = report(f"receiver with the strangers' stalled transfers {accepted}", pair.a)
        # A sender the node does not know either, from a third address, while the strangers hold on.
        started = time.monotonic()
        pair.send(remote_id, [write(pair.files / "past-the-strangers.bin", 2 * 524288 + 3)])
        statuses = pair.wait_settled(remote_id, timeout=60)
        print(f"the file arrived {time.monotonic() - started:.1f} s after it was queued")
        assert list(statuses.values()) == [pb.SUCCESS], statuses
        assert all(staller.poll() is None for staller in stallers), "the strangers gave up before the file arrived"
        assert all(0 < n <= STRANGER_SHARE_PER_ADDRESS for n in accepted), accepted
    finally:
        for staller in stallers:
            staller.kill()
            staller.wait()
    # Each stalled file and each stranger's connection, twice over for what goes with them; all 128
    # places held cost about 290 descriptors.
    assert during["fds"] - before["fds"] < 2 * (sum(accepted) + STRANGER_HOSTS * IDENTITIES_PER_HOST)
