"""Two nodes on one lab link whose TCP is dropped by nftables in both namespaces: mDNS still finds
the peer, the connection is QUIC, and a 200 MiB file arrives with identical bytes."""
import subprocess
from pathlib import Path

import dropnote_pb2 as pb
from conftest import NETNS
from test_file_transfer import Pair, write

# Every TCP packet on the lab link is dropped (loopback, where each node's API relay runs, is not).
DROP_TCP = """
table inet no_tcp {
  chain input { type filter hook input priority 0; iifname "eth0" meta l4proto tcp counter drop; }
  chain output { type filter hook output priority 0; oifname "eth0" meta l4proto tcp counter drop; }
}
"""


def nft(host, *args, stdin=None):
    return subprocess.run([str(NETNS), "--join", str(host.pid), "nft", *args], input=stdin, text=True,
                          capture_output=True, check=True).stdout


class QuicOnlyPair(Pair):
    def __init__(self, lab, launch_node, tmp_path):
        real_lab = lab

        def lab_without_tcp(count):
            hosts = real_lab(count)
            for host in hosts:
                nft(host, "-f", "-", stdin=DROP_TCP)
            self.hosts = hosts
            return hosts

        super().__init__(lab_without_tcp, launch_node, tmp_path)


def test_a_200_mib_file_travels_over_quic_alone(lab, launch_node, tmp_path):
    pair = QuicOnlyPair(lab, launch_node, tmp_path)
    dropnote = pair.dropnote()
    remote_id = pair.remote(dropnote)
    path = write(pair.files / "big.bin", 200 << 20)
    pair.send(remote_id, [path])

    assert pair.wait_settled(remote_id, timeout=300) == {str(path): pb.SUCCESS}
    [record] = pair.received(dropnote)
    assert record.size == path.stat().st_size
    assert Path(record.file_path).read_bytes() == path.read_bytes()
    # TCP was tried and dropped: the bytes went over QUIC.
    dropped = sum(int(word) for host in pair.hosts for line in nft(host, "list", "table", "inet", "no_tcp").splitlines()
                  for i, word in enumerate(line.split()) if i and line.split()[i - 1] == "packets")
    assert dropped > 0
    assert pair.a.alive() and pair.b.alive()
