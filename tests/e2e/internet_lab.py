"""The internet lab of the black-box tests (tools/internet-lab.sh): namespaces on a wan with a DNS
server, NAT routers, and js-libp2p peers (Kademlia DHT and AutoNAT v2 servers) as the DHT's
bootstrap peers. A test makes its own lab and ends it; nothing leaves the lab."""
import hashlib
import json
import os
import subprocess
import time
from pathlib import Path

from conftest import NETNS, NODEJS, START_TIMEOUT

ROOT = Path(__file__).resolve().parents[2]
LAB = ROOT / "tools" / "internet-lab.sh"
PEERS = ROOT / "tests" / "interop" / "internet"
BOOTSTRAP_NAME = "bootstrap.lab.test"
WAN_RANGE = "198.18.0.0/15"
DNS_SERVER = "198.18.0.53:53"


class LabHost:
    def __init__(self, name, pid, address):
        self.name = name
        self.pid = pid
        self.address = address


class InternetLab:
    def __init__(self, tmp_path: Path, nat_a="cone", nat_b="cone", relays=1):
        self.tmp_path = tmp_path
        self.dns_log = tmp_path / "dns-queries.log"
        self.relay_hosts = ["relay"] + [f"relay{i}" for i in range(2, relays + 1)]
        env = dict(os.environ, INTERNET_LAB_DNS_LOG=str(self.dns_log))
        self.process = subprocess.Popen([str(LAB), "--nat-a", nat_a, "--nat-b", nat_b, "--relays", str(relays)],
                                        stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
        self.hosts = {}
        self.peers = []
        deadline = time.monotonic() + START_TIMEOUT
        while time.monotonic() < deadline:
            line = self.process.stdout.readline()
            if not line:
                raise RuntimeError(f"the lab did not start: {self.process.stderr.read()}")
            if line.strip() == "ready":
                return
            name, pid, address, *_ = line.split()
            self.hosts[name] = LabHost(name, int(pid), address)
        raise RuntimeError("the lab did not start in time")

    def dns_queries(self):
        """The names asked of the lab's DNS server so far."""
        text = self.dns_log.read_text() if self.dns_log.exists() else ""
        return [l.split("query[", 1)[1] for l in text.splitlines() if "query[" in l]

    def __getitem__(self, name) -> LabHost:
        return self.hosts[name]

    def command(self, line: str):
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()
        answer = self.process.stdout.readline().strip()
        assert answer == "ok", f"lab command {line!r}: {answer}"

    def dns_records(self, lines):
        path = self.tmp_path / "dns-records.conf"
        path.write_text("".join(l + "\n" for l in lines))
        self.command(f"dns {path}")

    def firewall(self, host: str, rules: str):
        path = self.tmp_path / f"firewall-{host}.nft"
        path.write_text(rules)
        self.command(f"firewall {host} {path}")

    def peer(self, host: str, port=4001) -> "LabPeer":
        made = LabPeer(self[host], port)
        self.peers.append(made)
        return made.wait_ready()

    def start_bootstrap(self, relay=False):
        """js DHT peers on boot1..boot4 under the dnsaddr name (with relay, one more on each relay
        host, each also a Circuit Relay v2 server with an identity kept across restarts:
        self.relays, the first also self.relay); returns them."""
        boots = [LabPeer.start(self[f"boot{i}"], 4001) for i in range(1, 5)]
        relays = [LabPeer(self[h], 4001, relay=True, seed=relay_seed(h)) for h in self.relay_hosts] if relay else []
        boots.extend(relays)
        for b in boots:
            b.wait_ready()
        self.peers.extend(boots)
        self.dns_records([f'txt-record=_dnsaddr.{BOOTSTRAP_NAME},"dnsaddr={b.addr}"' for b in boots])
        # Each knows the others, as a live DHT's peers do.
        for b in boots[1:]:
            assert b.command(cmd="dial", addr=boots[0].addr)["event"] == "dialed"
        self.bootstrap = boots
        self.relays = relays
        self.relay = relays[0] if relay else None
        return boots

    def restart_relay(self, host="relay", stopped=None):
        """Stops the relay peer on `host` (killed, as a crash would); after `stopped()` has run, starts
        it again on the same address with the same peer id; returns the new one."""
        index = self.relay_hosts.index(host)
        old = self.relays[index]
        old.process.kill()
        old.process.wait()
        if stopped:
            stopped()
        new = LabPeer(self[host], 4001, relay=True, seed=relay_seed(host)).wait_ready()
        assert new.peer_id == old.peer_id and new.addr == old.addr, (new.addr, old.addr)
        self.peers[self.peers.index(old)] = new
        self.bootstrap[self.bootstrap.index(old)] = new
        self.relays[index] = new
        if index == 0:
            self.relay = new
        return new

    def node_env(self, first_probe_ms=120000, interval_ms=120000, **extra):
        env = {
            "DROPNOTE_TEST_BOOTSTRAP": ",".join(f"/dnsaddr/{BOOTSTRAP_NAME}/p2p/{b.peer_id}" for b in self.bootstrap),
            "DROPNOTE_TEST_DNS_UPSTREAM": DNS_SERVER,
            "DROPNOTE_TEST_PUBLIC_RANGES": WAN_RANGE,
            "DROPNOTE_TEST_AUTONAT_FIRST_PROBE_MS": str(first_probe_ms),
            "DROPNOTE_TEST_AUTONAT_INTERVAL_MS": str(interval_ms),
        }
        env.update(extra)
        return env

    def stop(self):
        for p in self.peers:
            p.stop()
        if self.process.poll() is None:
            self.process.stdin.close()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


def relay_seed(host):
    """A fixed identity seed per relay host (64 hex digits)."""
    return hashlib.sha256(f"lab relay {host}".encode()).hexdigest()


class LabPeer:
    """tests/interop/internet/lab_peer.mjs in a lab host, listening on its wan address."""

    def __init__(self, host: LabHost, port: int, relay=False, seed=None):
        addr = f"/ip4/{host.address}/tcp/{port}"
        env = {"LAB_LISTEN": addr, "LAB_ANNOUNCE": addr, "PATH": "/usr/bin:/bin", "LAB_RELAY": "1" if relay else "0"}
        if seed:
            env["LAB_SEED"] = seed
        self.process = subprocess.Popen(
            [str(NETNS), "--join", str(host.pid), NODEJS, "--import", "./polyfill.mjs",
             "--import", "./lab-public.mjs", "lab_peer.mjs"],
            cwd=PEERS, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)
        self.peer_id = None

    @classmethod
    def start(cls, host, port):
        return cls(host, port)

    def wait_ready(self):
        ready = self.next_event()
        assert ready["event"] == "ready", ready
        self.peer_id = ready["peerId"]
        self.addr = f"{ready['addrs'][0]}" if "/p2p/" in ready["addrs"][0] else f"{ready['addrs'][0]}/p2p/{self.peer_id}"
        return self

    def next_event(self):
        line = self.process.stdout.readline()
        assert line, "the js peer ended"
        return json.loads(line)

    def command(self, **cmd):
        self.process.stdin.write(json.dumps(cmd) + "\n")
        self.process.stdin.flush()
        return self.next_event()

    def stop(self):
        if self.process.poll() is not None:
            return
        try:
            self.process.stdin.write('{"cmd":"quit"}\n')
            self.process.stdin.close()
            self.process.wait(timeout=10)
        except Exception:
            self.process.kill()
            self.process.wait()
