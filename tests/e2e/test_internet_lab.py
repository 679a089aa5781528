"""Nodes in "internet" mode in the internet lab (tools/internet-lab.sh), with four js-libp2p DHT
and AutoNAT v2 servers as bootstrap peers under a dnsaddr name that the lab's DNS resolves:
the routing table holds them from the set-up on, js finds our node through the DHT and keeps it
(it answers ping, and identify tells the js peers only addresses they can use), two nodes
on the wan find each other by peer id without mDNS and pass a file, a reachable node gets its
address confirmed (on the wan, and behind a router that forwards its ports), an address other
than the one servers see costs dial data, a node behind a cone NAT tests as unreachable, and a
local-network node reaches none of it."""
import re
import subprocess
import time

import pytest

import dropnote_pb2 as pb
import nodestatus_pb2
from conftest import NETNS, wait_until
from internet_lab import InternetLab
from methods_support import client_service
from relay_support import peer_id_of

PORT = 24256
AUTONAT_TARGET = "dropnote_be::library::p2p_node::event_loop::handle_behavior_event"


@pytest.fixture
def internet_lab(tmp_path):
    made = []

    def make(**options):
        lab = InternetLab(tmp_path, **options)
        made.append(lab)
        lab.start_bootstrap()
        return lab

    yield make
    for lab in made:
        lab.stop()


def in_table(node, peer_id):
    return any(f"Kademlia: Peer {peer_id} added to the routing table." in l for l in node.log_lines("INFO"))


def known_to_the_dht(lab, peer_id):
    """Whether every bootstrap peer holds `peer_id` in its routing table."""
    return all(b.command(cmd="inTable", peerId=peer_id).get("found") for b in lab.bootstrap)


def start_node(lab, launch_node, host, **env):
    node = launch_node("--network-mode", "internet", join=lab[host], env=lab.node_env(**env))
    assert node.dropnote_service().WaitForReady(pb.WaitForReadyRequest(), timeout=20).ready
    wait_until(lambda: peer_id_of(node), 20, what="the node's peer id")
    return node


def test_bootstrap_peers_in_the_table_and_js_finds_our_node(internet_lab, launch_node):
    lab = internet_lab()
    kad_debug = f"info,{AUTONAT_TARGET}=debug"
    node = start_node(lab, launch_node, "pub", DROPNOTE_LOG=kad_debug)
    ids = {b.peer_id for b in lab.bootstrap}
    # The set-up's routing events come first, before any connection.
    wait_until(lambda: all(in_table(node, i) for i in ids), 20, what="the bootstrap peers' routing lines")

    def bootstrapped():
        return [l for l in node.log_lines("DEBUG") if "OutboundQueryProgressed" in l and "kind: Bootstrap" in l]

    # The four are in the table from the set-up on: the first bootstrap lookup asks each of them
    # (by peer id, under the one dnsaddr name) and each answers.
    done = wait_until(bootstrapped, 30, interval=0.2, what="the first bootstrap lookup")[0]
    answered = set(re.findall(r'PeerId\("(\w+)"\)', done.split("peers: ", 1)[1]))
    assert ids <= answered, done
    assert "failures: 0" in done, done
    dialled = {l.rsplit(" ", 1)[1] for l in node.log_lines("INFO") if " Dialing " in l}
    assert ids <= dialled
    assert any("_dnsaddr.bootstrap.lab.test" in q for q in lab.dns_queries()), lab.dns_queries()
    me = peer_id_of(node)
    # A js peer that only knows one bootstrap peer looks our node up with FIND_NODE.
    seeker = lab.peer("pub2")
    assert seeker.command(cmd="dial", addr=lab.bootstrap[3].addr)["event"] == "dialed"

    def found():
        answer = seeker.command(cmd="closest", peerId=me)
        assert answer["event"] == "closest", answer
        return [p for p in answer["peers"] if p["id"] == me]

    ours = wait_until(found, 30, interval=0.5, what="our node in a js FIND_NODE lookup")
    assert f"/ip4/{lab['pub'].address}/tcp/{PORT}" in ours[0]["addrs"]
    assert not any("Transport error" in l for l in node.log_lines("WARN"))


def test_two_wan_nodes_find_each_other_through_the_dht_and_pass_a_file(internet_lab, launch_node, tmp_path):
    lab = internet_lab()
    no_mdns = "table inet no_mdns {\n  chain input { type filter hook input priority filter; udp dport 5353 drop; }\n" \
              "  chain output { type filter hook output priority filter; udp dport 5353 drop; }\n}\n"
    for host in ("pub", "pub2"):
        lab.firewall(host, no_mdns)
    a = start_node(lab, launch_node, "pub")
    id_a = peer_id_of(a)
    # A has joined: the DHT's peers hold it in their tables before B comes (B's bootstrap lookup
    # runs once at its start; the next one would be minutes later).
    wait_until(lambda: known_to_the_dht(lab, id_a), 30, interval=0.5, what="A known to the bootstrap peers")
    b = start_node(lab, launch_node, "pub2", DROPNOTE_LOG=f"info,{AUTONAT_TARGET}=debug")
    # B's bootstrap lookup learns A from the bootstrap peers' answers: no mDNS, no address given.
    wait_until(lambda: in_table(b, id_a), 40, interval=0.2, what="A in B's routing table")
    assert not any("mDNS discovered" in l for node in (a, b) for l in node.log_lines("DEBUG"))

    a_api, a_client, b_client = a.dropnote_service(), client_service(a), client_service(b)
    inbox = a_api.CreateDropnote(pb.CreateDropnoteRequest(title="inbox", access=pb.AccessProto(public=pb.PublicProto()))).dropnote
    remote = b_client.StoreRemoteDropnote(pb.StoreRemoteDropnoteRequest(remote_dropnote=pb.CreateRemoteDropnoteProto(
        peer_id=id_a, dropnote_id=inbox.id, name=inbox.title))).id
    payload = tmp_path / "over-the-dht.bin"
    payload.write_bytes(bytes(range(256)) * 512)
    assert b_client.StorePendingFile(pb.StorePendingFilesRequest(pending_files=pb.CreatePendingFilesProto(
        file_paths=[str(payload)], target_dropnote_id=remote)), timeout=20).ids

    def sent():
        files = b_client.ListPendingFiles(pb.ListPendingFilesRequest(target_dropnote_id=remote)).pending_files
        return files and all(f.send_status == pb.SUCCESS for f in files)

    wait_until(sent, 40, interval=0.2, what="the file sent")
    records = a_client.ListReceivedFiles(pb.ListReceivedFilesRequest(remote_dropnote_id=inbox.id)).received_files
    assert [r.file_name for r in records] == [payload.name]
    assert open(records[0].file_path, "rb").read() == payload.read_bytes()


def test_js_peers_keep_the_node_and_learn_only_addresses_they_can_use(internet_lab, launch_node):
    """Unmodified js DHT peers ping a new contact before they keep it: a node on the wan stays in
    every bootstrap peer's table. Identify told them no loopback and no LAN address, neither of
    that node nor of one behind a cone NAT, and each listened on QUIC before its first Kademlia
    dial."""
    lab = internet_lab()
    event_loop = "dropnote_be::library::p2p_node::event_loop"
    nodes = {host: start_node(lab, launch_node, host, DROPNOTE_LOG=f"info,{event_loop}=trace")
             for host in ("pub", "hostA")}
    for host, node in nodes.items():
        me = peer_id_of(node)
        if host == "pub":
            wait_until(lambda: known_to_the_dht(lab, me), 30, interval=0.5, what="the node in the js tables")
            time.sleep(1)
            assert known_to_the_dht(lab, me)
        for b in lab.bootstrap:
            info = wait_until(lambda: (i := b.command(cmd="peerInfo", peerId=me)) and i["event"] == "peerInfo" and i,
                              20, interval=0.5, what=f"what {b.peer_id} knows of the node on {host}")
            assert info["event"] == "peerInfo", info
            told = [a for a in info["addrs"] if "p2p-circuit" not in a]
            assert not [a for a in told if "/ip4/127." in a or "/ip4/10." in a or "/ip6/::1/" in a], info["addrs"]
        lines = node.stdout().splitlines()
        quic = next(i for i, l in enumerate(lines) if "Local node is listening on" in l and "/quic-v1/" in l)
        first_dial = next(i for i, l in enumerate(lines) if " Dialing " in l)
        assert quic < first_dial, lines[first_dial]
    told_pub = lab.bootstrap[0].command(cmd="peerInfo", peerId=peer_id_of(nodes["pub"]))["addrs"]
    assert any(a.startswith(f"/ip4/{lab['pub'].address}/tcp/{PORT}") for a in told_pub), told_pub


def external_addresses(node):
    status = node.node_status_service().GetNodeStatus(nodestatus_pb2.GetNodeStatusRequest(), timeout=10)
    return list(status.status.info.multiaddrs)


@pytest.mark.parametrize("host,address_of", [
    ("pub", "pub"),      # on the wan: its listen address
    ("hostA", "natA"),   # behind a router that forwards its ports: the address peers observed
])
def test_a_reachable_node_gets_its_address_confirmed(internet_lab, launch_node, host, address_of):
    lab = internet_lab(nat_a="open")
    node = start_node(lab, launch_node, host, first_probe_ms=1000, interval_ms=1000,
                      DROPNOTE_LOG=f"info,{AUTONAT_TARGET}=debug")
    expected = f"/ip4/{lab[address_of].address}/tcp/{PORT}"
    wait_until(lambda: expected in external_addresses(node), 40, interval=0.2, what="the confirmed external address")
    events = [l for l in node.log_lines("DEBUG") if "Autonat event: " in l]
    assert any(f"tested_addr: {expected}," in l and "result: Ok(())" in l for l in events), events
    servers = {b.peer_id for b in lab.bootstrap}
    assert any(re.search(r'server: PeerId\("(\w+)"\)', l).group(1) in servers for l in events)
    # Private addresses are never offered for a test.
    assert not any("tested_addr: /ip4/10." in l or "tested_addr: /ip4/127." in l for l in events), events


def test_an_address_other_than_the_observed_one_costs_dial_data(internet_lab, launch_node):
    """A second address on the node's host, while its connections leave from the first: a js
    server dials the second only after the node has paid its dial data."""
    lab = internet_lab()
    pub = lab["pub"]
    extra = "198.18.0.32"
    subprocess.run([str(NETNS), "--join", str(pub.pid), "sh", "-ec",
                    f"ip addr add {extra}/24 dev eth0; ip route replace 198.18.0.0/24 dev eth0 src {pub.address}"],
                   check=True)
    node = start_node(lab, launch_node, "pub", first_probe_ms=1000, interval_ms=1000,
                      DROPNOTE_LOG=f"info,{AUTONAT_TARGET}=debug")
    observed, other = f"/ip4/{pub.address}/tcp/{PORT}", f"/ip4/{extra}/tcp/{PORT}"
    wait_until(lambda: {observed, other} <= set(external_addresses(node)), 40, interval=0.2,
               what="both addresses confirmed")
    events = [l for l in node.log_lines("DEBUG") if "Autonat event: " in l]
    paid = [int(re.search(r"bytes_sent: (\d+)", l).group(1)) for l in events
            if f"tested_addr: {other}," in l and "result: Ok(())" in l]
    # The server asks for 30000 to 100000 bytes, paid in chunks of 4096 (the last one shorter).
    assert paid and all(30000 <= n <= 100000 for n in paid), events
    assert all("bytes_sent: 0," in l for l in events if f"tested_addr: {observed}," in l), events


def test_a_node_behind_a_cone_nat_tests_unreachable(internet_lab, launch_node):
    lab = internet_lab(nat_a="cone")
    node = start_node(lab, launch_node, "hostA", first_probe_ms=1000, interval_ms=1000,
                      DROPNOTE_LOG=f"info,{AUTONAT_TARGET}=trace")

    def rates():
        return [float(l.rsplit(" ", 1)[1]) for l in node.log_lines("TRACE") if "Reachability failure rate: " in l]

    wait_until(lambda: len(rates()) >= 3, 60, interval=0.2, what="three reachability tests")
    assert rates()[:3] == pytest.approx([0.275, 0.2991666, 0.3225277], abs=1e-6)
    events = [l for l in node.log_lines("DEBUG") if "Autonat event: " in l]
    # The server reached the NAT's address and nothing answered there.
    assert all("result: Err(" in l for l in events[:3]), events
    assert any(f"tested_addr: /ip4/{lab['natA'].address}/tcp/" in l for l in events), events
    assert external_addresses(node) == []


def test_local_network_mode_ignores_the_internet(internet_lab, launch_node):
    """The test settings of internet mode are set, yet a local-network node asks no bootstrap
    peer, no DNS server and no AutoNAT server anything."""
    lab = internet_lab()
    node = launch_node("--network-mode", "local-network", join=lab["pub"],
                       env=lab.node_env(first_probe_ms=200, interval_ms=200, DROPNOTE_LOG="trace"))
    assert node.dropnote_service().WaitForReady(pb.WaitForReadyRequest(), timeout=20).ready
    wait_until(lambda: peer_id_of(node), 20, what="the node's peer id")
    me = peer_id_of(node)
    time.sleep(3)  # many probe intervals
    for b in lab.bootstrap:
        assert me not in b.command(cmd="connections")["peers"]
    text = node.stdout()
    for absent in ("Kademlia", "Autonat event", "Dialing "):
        assert absent not in text, absent
    assert lab.dns_queries() == []
