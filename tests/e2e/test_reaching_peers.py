"""Nodes of the internet lab (tools/internet-lab.sh) that reach their peers without help from the
lab: every reachability test of the schedule finds an AutoNAT server although idle connections
close after 10 s; a node whose tests fail listens through the relays it met before, without the
relay sending it a new identify; two nodes that listen through one relay reach each other through
it and punch a direct connection. The test intervals are shortened, but longer than the idle
timeout, so that the connections of the set-up have closed before the tests are due."""
import re
import time

import dropnote_pb2 as pb
from conftest import wait_until
from internet_lab import InternetLab
from methods_support import client_service
from relay_support import LOG, listening_through_relay, peer_id_of, relay_lab  # noqa: F401 (a fixture)

BEHAVIOUR = "dropnote_be::library::p2p_node::event_loop::handle_behavior_event"
IDLE_TIMEOUT_MS = 10000
FIRST_PROBE_MS = IDLE_TIMEOUT_MS + 2000  # the set-up's connections are gone by then


def start(lab, launch_node, host, first_probe_ms, interval_ms, log=LOG):
    node = launch_node("--network-mode", "internet", join=lab[host],
                       env=lab.node_env(first_probe_ms=first_probe_ms, interval_ms=interval_ms, DROPNOTE_LOG=log))
    assert node.dropnote_service().WaitForReady(pb.WaitForReadyRequest(), timeout=20).ready
    wait_until(lambda: peer_id_of(node), 20, what="the node's peer id")
    return node


def autonat_events(node):
    return [l for l in node.log_lines("DEBUG") if "Autonat event: " in l]


def test_every_reachability_test_of_the_schedule_runs(tmp_path, launch_node):
    lab = InternetLab(tmp_path)
    try:
        lab.start_bootstrap()
        node = start(lab, launch_node, "pub", FIRST_PROBE_MS, FIRST_PROBE_MS, log=f"info,{BEHAVIOUR}=debug")
        # Three tests are due within 12 s + 2 x 12 s; each finds a server and ends soon (the node
        # is public: its listen address is reached, a port seen on a connection that did not
        # leave from it is not).
        wait_until(lambda: len(autonat_events(node)) >= 3, 3 * FIRST_PROBE_MS / 1000 + 15, interval=0.5,
                   what="three reachability tests")
        events = autonat_events(node)
        listen = f"/ip4/{lab['pub'].address}/tcp/24256"
        assert any(f"tested_addr: {listen}," in l and "result: Ok(())" in l for l in events), events
        servers = {b.peer_id for b in lab.bootstrap}
        assert all(re.search(r'server: PeerId\("(\w+)"\)', l).group(1) in servers for l in events), events
    finally:
        lab.stop()


def test_the_node_listens_through_a_relay_it_met_before_its_tests_failed(relay_lab, launch_node):
    """The relay's identify answer came with the connection of the set-up, long before the tests
    failed; the relay sends no other (no push here)."""
    lab = relay_lab(nat_b="cone")
    b = start(lab, launch_node, "hostB", FIRST_PROBE_MS, 2000, log=f"{LOG},{BEHAVIOUR}=trace")
    me = peer_id_of(b)
    wait_until(lambda: me in lab.relay.command(cmd="reservations")["peers"], 60, interval=0.5,
               what="a reservation on the relay")
    rates = [float(l.rsplit(" ", 1)[1]) for l in b.log_lines("TRACE") if "Reachability failure rate: " in l]
    assert len(rates) >= 3 and rates[2] > 0.3, rates
    # The reservation is held: its connection stays open beyond the idle timeout.
    wait_until(lambda: me in lab.relay.command(cmd="connections")["peers"], 5, interval=0.2, what="the relay connection")
    time.sleep(IDLE_TIMEOUT_MS / 1000 + 2)
    assert me in lab.relay.command(cmd="connections")["peers"]
    assert me in lab.relay.command(cmd="reservations")["peers"]


def send_files(sender, receiver, tmp_path, sizes):
    """`sender` queues one file of each size for `receiver`'s public inbox, in one call; answers
    the inbox, the payloads and what to poll (each file's status, in queueing order)."""
    inbox = receiver.dropnote_service().CreateDropnote(pb.CreateDropnoteRequest(
        title="inbox", access=pb.AccessProto(public=pb.PublicProto()))).dropnote
    client = client_service(sender)
    remote = client.StoreRemoteDropnote(pb.StoreRemoteDropnoteRequest(remote_dropnote=pb.CreateRemoteDropnoteProto(
        peer_id=peer_id_of(receiver), dropnote_id=inbox.id, name=inbox.title))).id
    payloads = []
    for size in sizes:
        payload = tmp_path / f"file-{size}.bin"
        payload.write_bytes(bytes((i * 7919 >> 3) & 0xFF for i in range(1 << 12)) * (size >> 12))
        payloads.append(payload)
    ids = client.StorePendingFile(pb.StorePendingFilesRequest(pending_files=pb.CreatePendingFilesProto(
        file_paths=[str(p) for p in payloads], target_dropnote_id=remote)), timeout=20).ids
    assert len(ids) == len(sizes)

    def statuses():
        files = {f.id: f.send_status for f in client.ListPendingFiles(
            pb.ListPendingFilesRequest(target_dropnote_id=remote)).pending_files}
        return [files.get(i) for i in ids]

    return inbox, payloads, statuses


def test_two_nodes_on_one_relay_reach_each_other_and_punch(relay_lab, launch_node, tmp_path):
    lab = relay_lab(nat_a="cone", nat_b="cone")
    # Until both listen through the relay, neither host reaches the other's NAT: the DHT may bring
    # them together meanwhile, and a punch then would leave the NATs' mappings for the file's
    # dial to find.
    for host, other in (("hostA", "natB"), ("hostB", "natA")):
        lab.firewall(host, "table inet hold {\n  chain output { type filter hook output priority filter; "
                           f"ip daddr {lab[other].address} drop; }}\n}}\n")
    b, [circuit_b] = listening_through_relay(lab, launch_node, "hostB")
    a, [circuit_a] = listening_through_relay(lab, launch_node, "hostA")
    assert circuit_a == circuit_b  # the same relay: the same circuit listen address
    # If one met the other before both listened through the relay (the DHT may dial it), that
    # connection is gone once its punches failed and it was idle: the file's dial starts afresh.
    def parted():
        pairs = ((a, peer_id_of(b)), (b, peer_id_of(a)))
        return all(any(f"Connection to {other} closed" in l for l in node.log_lines("TRACE"))
                   for node, other in pairs
                   if any(f"Established connection to {other}" in l for l in node.log_lines("TRACE")))

    wait_until(parted, 40, interval=0.5, what="the nodes' earlier connections closed")
    for host in ("hostA", "hostB"):
        lab.firewall(host, "delete table inet hold\n")
    size = 2 * 1024 * 1024  # more than the relay lets through: it crosses the punched connection
    inbox, [payload], statuses = send_files(a, b, tmp_path, [size])
    wait_until(lambda: statuses() == [pb.SUCCESS], 60, interval=0.5, what="the file sent")
    records = client_service(b).ListReceivedFiles(pb.ListReceivedFilesRequest(remote_dropnote_id=inbox.id)).received_files
    assert [r.file_name for r in records] == [payload.name]
    assert open(records[0].file_path, "rb").read() == payload.read_bytes()
    assert not any("No addresses to dial" in l for l in a.log_lines("WARN"))
    assert any(f'remote_peer_id: PeerId("{peer_id_of(b)}"), result: Ok(' in l
               for l in a.log_lines("DEBUG") if "DCUTR event: " in l)
