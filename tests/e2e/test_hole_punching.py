"""Nodes behind NAT routers in the internet lab (tools/internet-lab.sh), with a js-libp2p Circuit
Relay v2 server (also a DHT and AutoNAT peer) on the relay host: B, behind one NAT, fails its
reachability tests and listens through the relay; A, behind the other, reaches B through the relay
first and sends it a file. Through two cone NATs the hole punch gives a direct connection and the
file goes over it; through a symmetric NAT the punch fails, and after its wait a small file
crosses the relayed connection while a 20 MiB one stays pending, since the relay's limits
(128 KiB) end the circuit under it."""
import re
import subprocess

import dropnote_pb2 as pb
from conftest import NETNS, wait_until
from methods_support import client_service
from relay_support import listening_through_relay, peer_id_of, relay_lab, start_node  # noqa: F401 (a fixture)

FILE_SIZE = 20 * 1024 * 1024


def send_file(lab, sender, receiver, tmp_path):
    """`sender` queues a 20 MiB file for `receiver`'s public inbox; answers the inbox, the file, what
    to poll and the sender's remote dropnote of the inbox."""
    inbox = receiver.dropnote_service().CreateDropnote(pb.CreateDropnoteRequest(
        title="inbox", access=pb.AccessProto(public=pb.PublicProto()))).dropnote
    client = client_service(sender)
    remote = client.StoreRemoteDropnote(pb.StoreRemoteDropnoteRequest(remote_dropnote=pb.CreateRemoteDropnoteProto(
        peer_id=peer_id_of(receiver), dropnote_id=inbox.id, name=inbox.title))).id
    payload = tmp_path / "punched.bin"
    payload.write_bytes(bytes((i * 7919 >> 3) & 0xFF for i in range(1 << 16)) * (FILE_SIZE >> 16))
    assert client.StorePendingFile(pb.StorePendingFilesRequest(pending_files=pb.CreatePendingFilesProto(
        file_paths=[str(payload)], target_dropnote_id=remote)), timeout=20).ids

    def statuses():
        return [f.send_status for f in client.ListPendingFiles(
            pb.ListPendingFilesRequest(target_dropnote_id=remote)).pending_files]

    return inbox, payload, statuses, remote


def dcutr_stats(node):
    """The statistics blocks the node logged, each as {name: count} of the lines after "DCUTR stats:"."""
    lines = node.stdout().split("\n")
    blocks = []
    for i, line in enumerate(lines):
        if line.endswith("DCUTR stats:") and len(lines) > i + 5:
            blocks.append({k.strip(): int(v) for k, v in (re.match(r"\s+\t(.*?):? (\d+)$", l).groups()
                                                        for l in lines[i + 1:i + 6])})
    return blocks


def sockets(host, kind):
    """`ss` in the lab host's namespace: its sockets of `kind` (-t TCP, -u UDP), one a line."""
    return subprocess.run([str(NETNS), "--join", str(host.pid), "ss", "-Hn" + kind.lstrip("-") + "a"],
                          check=True, capture_output=True, text=True).stdout.splitlines()


def test_through_cone_nats_the_punch_succeeds_and_the_file_goes_direct(relay_lab, launch_node, tmp_path):
    lab = relay_lab(nat_a="cone", nat_b="cone")
    b, _ = listening_through_relay(lab, launch_node, "hostB")
    a = start_node(lab, launch_node, "hostA")
    id_a, id_b = peer_id_of(a), peer_id_of(b)
    inbox, payload, statuses, _ = send_file(lab, a, b, tmp_path)
    wait_until(lambda: statuses() and all(s == pb.SUCCESS for s in statuses()), 60, interval=0.5,
               what="the file sent")
    records = client_service(b).ListReceivedFiles(pb.ListReceivedFilesRequest(remote_dropnote_id=inbox.id)).received_files
    assert [r.file_name for r in records] == [payload.name]
    assert open(records[0].file_path, "rb").read() == payload.read_bytes()
    # The relayed connection came first, then the punch (which runs only over a relayed
    # connection): B, which took the relayed connection, punched through to A.
    events = [l for l in b.log_lines("DEBUG") if "DCUTR event: " in l]
    assert any(f'remote_peer_id: PeerId("{id_a}"), result: Ok(' in l for l in events), events
    assert any(f'remote_peer_id: PeerId("{id_b}")' in l for l in a.log_lines("DEBUG") if "DCUTR event: " in l)
    blocks = dcutr_stats(a) + dcutr_stats(b)
    assert any(block["Total successful"] == 1 for block in blocks), blocks
    assert all(block["Total failed"] == 0 for block in blocks), blocks
    # The direct connection (20 MiB cannot have crossed the relay, which lets 128 KiB through): between the two hosts' listen ports, which both cone NATs keep.
    direct = [l for l in sockets(lab["hostB"], "t")
              if l.split()[0] == "ESTAB" and l.split()[3:5] == [f"{lab['hostB'].address}:24256", f"{lab['natA'].address}:24256"]]
    assert direct, sockets(lab["hostB"], "t")
    assert a.alive() and b.alive()


def test_through_a_symmetric_nat_a_small_file_crosses_the_relay_and_a_large_one_stays_pending(relay_lab, launch_node,
                                                                                              tmp_path):
    lab = relay_lab(nat_a="cone", nat_b="symmetric")
    b, _ = listening_through_relay(lab, launch_node, "hostB")
    a = start_node(lab, launch_node, "hostA")
    inbox, payload, statuses, remote = send_file(lab, a, b, tmp_path)
    # A small file queued after the large one (which is tried first) crosses all the same.
    small = tmp_path / "small.bin"
    small.write_bytes(bytes(range(256)) * 80)  # 20 KiB
    client = client_service(a)
    assert client.StorePendingFile(pb.StorePendingFilesRequest(pending_files=pb.CreatePendingFilesProto(
        file_paths=[str(small)], target_dropnote_id=remote)), timeout=20).ids

    def received():
        return {r.file_name: r for r in client_service(b).ListReceivedFiles(
            pb.ListReceivedFilesRequest(remote_dropnote_id=inbox.id)).received_files}

    wait_until(lambda: small.name in received(), 60, interval=0.5, what="the small file over the relay")
    assert open(received()[small.name].file_path, "rb").read() == small.read_bytes()
    limit_lines = [l for l in a.log_lines("WARN") if f"File {payload.name} did not cross the relayed connection" in l]
    assert limit_lines, a.log_lines("WARN")

    def failed_punch():
        return [block for block in dcutr_stats(a) + dcutr_stats(b) if block["Total failed"] >= 1]

    wait_until(failed_punch, 60, interval=0.5, what="a failed hole punch counted")
    blocks = dcutr_stats(a) + dcutr_stats(b)
    assert all(block["Total successful"] == 0 for block in blocks), blocks
    # The punch failed on its own dials, not on another dial of the peer that its relayed
    # connection refused (a request waiting for a direct connection makes one).
    events = [l for node in (a, b) for l in node.log_lines("DEBUG") if "DCUTR event: " in l]
    assert events and not any("condition" in l for l in events), events
    big = [f.send_status for f in client.ListPendingFiles(pb.ListPendingFilesRequest(target_dropnote_id=remote)).pending_files
           if f.file_path == str(payload)]
    assert len(big) == 1 and big[0] in (pb.PENDING, pb.SENDING), big  # waiting, not given up
    assert set(received()) == {small.name}
    assert a.alive() and b.alive()
    assert a.dropnote_service().WaitForReady(pb.WaitForReadyRequest(), timeout=10).ready
    assert b.dropnote_service().WaitForReady(pb.WaitForReadyRequest(), timeout=10).ready
