"""A node in "internet" mode inside a lab: its bootstrap peer (a js-libp2p Kademlia server) is named by
a dnsaddr address that the lab's dnsmasq resolves, both through the documented test settings, so
nothing outside the lab is ever asked (and the lab's private net counts as public). The bootstrap fills the node's routing table with a second
js peer it learns from the answer."""
import json
import subprocess
from pathlib import Path

import dropnote_pb2 as pb
from conftest import NETNS, NODEJS, wait_until

INTEROP = Path(__file__).resolve().parents[1] / "interop" / "internet"


def sha256_peer_id(digest: bytes) -> str:
    """The text form of a peer id that is a SHA-256 multihash (as of an RSA key)."""
    alphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"
    raw = bytes([0x12, 0x20]) + digest
    n = int.from_bytes(raw, "big")
    out = ""
    while n:
        n, r = divmod(n, 58)
        out = alphabet[r] + out
    return out


class JsKadPeer:
    def __init__(self, host, listen):
        env = {"KAD_LISTEN": listen, "PATH": "/usr/bin:/bin"}
        self.process = subprocess.Popen(
            [str(NETNS), "--join", str(host.pid), NODEJS, "--import", "./polyfill.mjs", "kad_peer.mjs"],
            cwd=INTEROP, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)
        ready = self.next_event()
        assert ready["event"] == "ready", ready
        self.peer_id = ready["peerId"]
        self.addr = ready["addrs"][0]

    def next_event(self):
        line = self.process.stdout.readline()
        assert line, "the js peer ended"
        return json.loads(line)

    def command(self, **cmd):
        self.process.stdin.write(json.dumps(cmd) + "\n")
        self.process.stdin.flush()
        return self.next_event()

    def stop(self):
        try:
            self.process.stdin.write('{"cmd":"quit"}\n')
            self.process.stdin.close()
            self.process.wait(timeout=10)
        except Exception:
            self.process.kill()
            self.process.wait()


def test_internet_node_bootstraps_through_a_dnsaddr_in_the_lab(lab, launch_node, tmp_path):
    dns_host, js_host, node_host = lab(3)
    boot = JsKadPeer(dns_host, f"/ip4/{dns_host.address}/tcp/0")
    other = JsKadPeer(js_host, f"/ip4/{js_host.address}/tcp/0")
    conf = tmp_path / "dnsmasq.conf"
    conf.write_text(
        f"port=53\nlisten-address={dns_host.address}\nbind-interfaces\nno-resolv\nno-hosts\nuser=root\ngroup=\n"
        f"pid-file=\nlog-facility=-\ntxt-record=_dnsaddr.boot.lab.test,\"dnsaddr={boot.addr}\"\n")
    dnsmasq = subprocess.Popen([str(NETNS), "--join", str(dns_host.pid), "/usr/sbin/dnsmasq", "--keep-in-foreground",
                                f"--conf-file={conf}"], stderr=subprocess.DEVNULL)
    try:
        assert other.command(cmd="dial", addr=boot.addr)["event"] == "dialed"
        node = launch_node("--network-mode", "internet", join=node_host, env={
            "DROPNOTE_TEST_BOOTSTRAP": f"/dnsaddr/boot.lab.test/p2p/{boot.peer_id}",
            "DROPNOTE_TEST_DNS_UPSTREAM": f"{dns_host.address}:53",
            # Addresses that answers name are dialled only when public: the lab's net counts as such.
            "DROPNOTE_TEST_PUBLIC_RANGES": "10.77.0.0/24",
        })
        assert node.dropnote_service().WaitForReady(pb.WaitForReadyRequest(), timeout=20).ready

        def added(peer_id):
            return any(f"Kademlia: Peer {peer_id} added to the routing table." in l for l in node.log_lines("INFO"))

        # The bootstrap peer sits in the table from the set-up on; its answer brings in the other.
        wait_until(lambda: added(other.peer_id), 30, what="the second js peer in the routing table")
        assert any(f"Dialing {boot.peer_id}" in l for l in node.log_lines("INFO"))
        assert not any("Transport error" in l for l in node.log_lines("WARN"))
    finally:
        dnsmasq.terminate()
        dnsmasq.wait()
        boot.stop()
        other.stop()


def test_mdns_discoveries_enter_the_routing_table_in_internet_mode(lab, launch_node):
    import random
    first, second = lab(2)
    # A bootstrap peer and a DNS server that do not exist inside the lab: nothing answers, and
    # nothing leaves it. The peer id only has to be well-formed.
    nobody = sha256_peer_id(random.randbytes(32))
    env = {
        "DROPNOTE_TEST_BOOTSTRAP": f"/ip4/10.77.0.250/tcp/4001/p2p/{nobody}",
        "DROPNOTE_TEST_DNS_UPSTREAM": "10.77.0.250:53",
        "DROPNOTE_LOG": "info,dropnote_be::library::p2p_node::event_loop=debug",
    }
    a = launch_node("--network-mode", "internet", join=first, env=env)
    b = launch_node("--network-mode", "internet", join=second, env=env)
    for node in (a, b):
        assert node.dropnote_service().WaitForReady(pb.WaitForReadyRequest(), timeout=20).ready

    def peer_id_of(node):
        lines = [l for l in node.log_lines("INFO") if "Local peer id: " in l]
        return lines[0].rsplit(" ", 1)[1] if lines else None

    wait_until(lambda: peer_id_of(a) and peer_id_of(b), 20, what="the peer ids")
    id_a, id_b = peer_id_of(a), peer_id_of(b)

    def in_table(node, peer_id):
        return any(f"Kademlia: Peer {peer_id} added to the routing table." in l for l in node.log_lines("INFO"))

    wait_until(lambda: in_table(a, id_b) and in_table(b, id_a), 30, what="mDNS peers in both routing tables")
