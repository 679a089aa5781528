"""Internet-mode nodes reach the peers their files wait for, in the internet lab with unmodified
js DHT peers and no mDNS: a sender that never met the receiver looks it up in the DHT when its
dial finds no address, and a sender restarted with a file pending offers it once its first
bootstrap has ended, without waiting for a failure to arm a retry."""
import time

import dropnote_pb2 as pb
from conftest import wait_until
from internet_lab import InternetLab
from methods_support import client_service
from relay_support import peer_id_of

import pytest

NO_MDNS = "table inet no_mdns {\n  chain input { type filter hook input priority filter; udp dport 5353 drop; }\n" \
          "  chain output { type filter hook output priority filter; udp dport 5353 drop; }\n}\n"


@pytest.fixture
def lab(tmp_path):
    lab = InternetLab(tmp_path)
    lab.start_bootstrap()
    for host in ("pub", "pub2"):
        lab.firewall(host, NO_MDNS)
    yield lab
    lab.stop()


def start_node(lab, launch_node, host, **options):
    node = launch_node("--network-mode", "internet", join=lab[host], env=lab.node_env(), **options)
    assert node.dropnote_service().WaitForReady(pb.WaitForReadyRequest(), timeout=20).ready
    wait_until(lambda: peer_id_of(node), 20, what="the node's peer id")
    return node


def known_to_the_dht(lab, peer_id):
    return all(b.command(cmd="inTable", peerId=peer_id).get("found") for b in lab.bootstrap)


def queue_file(receiver, sender, payload):
    """The receiver's public dropnote, imported by the sender, with `payload` queued for it."""
    inbox = receiver.dropnote_service().CreateDropnote(pb.CreateDropnoteRequest(
        title="inbox", access=pb.AccessProto(public=pb.PublicProto()))).dropnote
    sender_client = client_service(sender)
    remote = sender_client.StoreRemoteDropnote(pb.StoreRemoteDropnoteRequest(remote_dropnote=pb.CreateRemoteDropnoteProto(
        peer_id=peer_id_of(receiver), dropnote_id=inbox.id, name=inbox.title))).id
    assert sender_client.StorePendingFile(pb.StorePendingFilesRequest(pending_files=pb.CreatePendingFilesProto(
        file_paths=[str(payload)], target_dropnote_id=remote)), timeout=20).ids
    return inbox, remote


def sent(sender, remote):
    files = client_service(sender).ListPendingFiles(pb.ListPendingFilesRequest(target_dropnote_id=remote)).pending_files
    return files and all(f.send_status == pb.SUCCESS for f in files)


def received(receiver, inbox, payload):
    records = client_service(receiver).ListReceivedFiles(
        pb.ListReceivedFilesRequest(remote_dropnote_id=inbox.id)).received_files
    return [r.file_name for r in records] == [payload.name] and open(records[0].file_path, "rb").read() == payload.read_bytes()


def test_a_sender_looks_the_receiver_up_in_the_dht(lab, launch_node, tmp_path):
    # B joins first: its one bootstrap lookup (the next comes minutes later) cannot learn A.
    b = start_node(lab, launch_node, "pub2")
    wait_until(lambda: known_to_the_dht(lab, peer_id_of(b)), 30, interval=0.5, what="B known to the DHT")
    a = start_node(lab, launch_node, "pub")
    id_a = peer_id_of(a)
    wait_until(lambda: known_to_the_dht(lab, id_a), 30, interval=0.5, what="A known to the DHT")
    time.sleep(11)  # any connection between them made by A's own lookups has gone idle and closed
    payload = tmp_path / "looked-up.bin"
    payload.write_bytes(bytes(range(256)) * 256)
    inbox, remote = queue_file(a, b, payload)
    wait_until(lambda: sent(b, remote), 30, interval=0.2, what="the file sent")
    assert received(a, inbox, payload)
    info = b.log_lines("INFO")
    assert any(f"Looking up peer {id_a} in the DHT" in l for l in info), info
    assert any(f"Found peer {id_a} in the DHT at /ip4/{lab['pub'].address}/" in l for l in info), info


def test_a_restarted_sender_offers_its_pending_files_after_the_bootstrap(lab, launch_node, tmp_path):
    a = start_node(lab, launch_node, "pub")
    id_a = peer_id_of(a)
    wait_until(lambda: known_to_the_dht(lab, id_a), 30, interval=0.5, what="A known to the DHT")
    # A refuses B for now, so the file stays pending.
    lab.firewall("pub", "flush ruleset\n" + NO_MDNS + "table inet no_b {\n  chain input { type filter hook input "
                 f"priority filter; ip saddr {lab['pub2'].address} drop; }}\n}}\n")
    b = start_node(lab, launch_node, "pub2")
    payload = tmp_path / "after-restart.bin"
    payload.write_bytes(bytes(range(256)) * 256)
    inbox, remote = queue_file(a, b, payload)
    time.sleep(3)
    assert not sent(b, remote)
    b.stop()
    lab.firewall("pub", "flush ruleset\n" + NO_MDNS)
    b = start_node(lab, launch_node, "pub2", workdir=b.workdir)
    wait_until(lambda: sent(b, remote), 30, interval=0.2, what="the pending file sent after the restart")
    assert received(a, inbox, payload)
