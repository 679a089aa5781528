"""A receiver killed (SIGKILL) at random points of a big file, the last one after its final
write, ends with exactly one complete copy under the file's name and one record, nothing else in
its output directory, and both databases intact. A kill after the complete file took its name
but before the last chunk's answer left makes the sender send the whole file again; the receiver
keeps its earlier copy (and records it when the kill came before the record). Those two late
points are also hit on purpose: the receiver's record waits behind a write lock on its database
(and its answer behind its link being down).

DROPNOTE_E2E_KILL_MIB sets the file's size: 48 by default, so that a two-core machine finishes it
in a few minutes on the sanitizer build; DROPNOTE_E2E_KILL_MIB=500 takes about two minutes on eight."""
import os
import random
import sqlite3
import subprocess
from pathlib import Path

import pytest

import dropnote_pb2 as pb
from conftest import NETNS, wait_until
from methods_support import client_service
from test_file_transfer import Pair, write
from test_quic_transfer import QuicOnlyPair
from transfer_support import entries, integrity, read_one, receiving_size, seen_by, temporaries

MIB = 1 << 20
SIZE = int(os.environ.get("DROPNOTE_E2E_KILL_MIB", "48")) * MIB


def test_a_receiver_killed_anywhere_in_a_file_ends_with_one_whole_copy(lab, launch_node, tmp_path):
    pair = Pair(lab, launch_node, tmp_path)
    dropnote = pair.dropnote()
    remote_id = pair.remote(dropnote)
    size = SIZE
    big = write(pair.files / "big.bin", size)
    seed = random.randrange(1 << 30)
    points = sorted(random.Random(seed).uniform(0.05, 0.95) for _ in range(4)) + [1.0]
    pair.send(remote_id, [big])
    for point in points:
        wait_until(lambda: receiving_size(pair.a) >= int(size * point), 120, interval=0.005,
                   what=f"{point:.2f} of the file (seed {seed})")
        pair.a.process.kill()
        pair.a.process.wait()
        left = entries(pair.a)
        assert "big.bin" not in left or point == 1.0, (seed, point, left)
        pair.restart_a()
        # What the kill left behind goes at the start; the sender starts the file over.
        wait_until(lambda: not set(temporaries(pair.a)) & set(left), 30, what=f"the old temporary to go (seed {seed})")
    assert set(pair.wait_settled(remote_id, timeout=180).values()) == {pb.SUCCESS}
    assert_one_copy(pair, dropnote, big, seed)


def test_a_sender_killed_four_times_mid_file_gets_it_across_on_its_last_run(lab, launch_node, tmp_path):
    # Each run starts the file over under a new transfer; the receiver's earlier ones stall where
    # the kill left them. They must neither fill the sender's share of open transfers (4) nor
    # have the file refused for good, and their temporaries go.
    pair = Pair(lab, launch_node, tmp_path)
    dropnote = pair.dropnote()
    remote_id = pair.remote(dropnote)
    sent = write(pair.files / "restarted.bin", 24 * MIB)
    pair.send(remote_id, [sent])
    out = seen_by(pair.a, pair.a.output_dir)
    earlier = set()

    def new_run_under_way():
        for name in set(temporaries(pair.a)) - earlier:
            try:
                if (out / name).stat().st_size >= 2 * MIB:
                    return name
            except FileNotFoundError:
                pass
        return None

    for run in range(4):
        earlier.add(wait_until(new_run_under_way, 120, interval=0.01, what=f"run {run} of the sender to be under way"))
        pair.b.process.kill()
        pair.b.process.wait()
        pair.b = launch_node("--network-mode", "local-network", join=pair.b.join, workdir=pair.b.workdir)
        pair.b_client = client_service(pair.b)
    assert set(pair.wait_settled(remote_id, timeout=180).values()) == {pb.SUCCESS}
    assert_one_copy(pair, dropnote, sent)


def assert_one_copy(pair, dropnote, sent, seed=None):
    assert entries(pair.a) == sorted(["args.txt", sent.name]), seed
    assert (seen_by(pair.a, pair.a.output_dir) / sent.name).read_bytes() == sent.read_bytes(), seed
    records = pair.received(dropnote)
    assert [Path(r.file_path).name for r in records] == [sent.name], (seed, records)
    assert integrity(pair.a.db_path) == "ok" and integrity(pair.b.db_path) == "ok"


def stored_records(db_path: Path) -> int:
    return read_one(db_path, "SELECT COUNT(*) FROM received_files")


def link(host, state: str):
    subprocess.run([str(NETNS), "--join", str(host.pid), "ip", "link", "set", "eth0", state], check=True)


@pytest.mark.parametrize("stop", ["after the name", "after the record"])
def test_a_receiver_killed_before_its_final_answer_keeps_one_copy(lab, launch_node, tmp_path, stop):
    # Over QUIC, whose socket goes with the killed node: an answer written while the link is down
    # never leaves. A TCP connection outlives its process, and the kernel would still deliver that
    # answer once the link is up again (rightly, but then the sender has nothing to send again).
    pair = QuicOnlyPair(lab, launch_node, tmp_path)
    dropnote = pair.dropnote()
    remote_id = pair.remote(dropnote)
    sent = write(pair.files / "late.bin", 3 * MIB)
    # The receiver's record waits for this lock (its busy timeout is 5 s).
    lock = sqlite3.connect(pair.a.db_path, timeout=10, isolation_level=None)
    lock.execute("BEGIN IMMEDIATE")
    pair.send(remote_id, [sent])
    wait_until(lambda: "late.bin" in entries(pair.a), 60, interval=0.005, what="the file to take its name")
    if stop == "after the record":
        link(pair.a_host, "down")  # the answer never leaves
        lock.execute("ROLLBACK")
        wait_until(lambda: stored_records(pair.a.db_path) == 1, 10, interval=0.005, what="the record")
    pair.a.process.kill()
    pair.a.process.wait()
    if stop == "after the record":
        link(pair.a_host, "up")
    else:
        lock.execute("ROLLBACK")
    lock.close()
    assert entries(pair.a) == ["args.txt", "late.bin"]
    assert stored_records(pair.a.db_path) == (1 if stop == "after the record" else 0)
    pair.restart_a()
    assert set(pair.wait_settled(remote_id, timeout=120).values()) == {pb.SUCCESS}
    assert_one_copy(pair, dropnote, sent)
    assert any("already stored" in line for line in pair.a.log_lines("INFO")), pair.a.stdout()


def test_the_same_file_sent_again_by_its_sender_is_not_stored_twice(lab, launch_node, tmp_path):
    pair = Pair(lab, launch_node, tmp_path)
    dropnote = pair.dropnote()
    remote_id = pair.remote(dropnote)
    sent = write(pair.files / "again.bin", 100_000)
    for _ in range(2):
        pair.send(remote_id, [sent])
        assert set(pair.wait_settled(remote_id).values()) == {pb.SUCCESS}
    assert_one_copy(pair, dropnote, sent)
