"""Transfers that survive faults of the receiver: a database that cannot be written or an output
directory that vanished keeps the file pending at the sender until it can be stored; a file
that spans session changes arrives once."""
import shutil
import sqlite3
import subprocess
import time
from pathlib import Path

import pytest

import dropnote_pb2 as pb
from conftest import NETNS, wait_until
from test_file_transfer import Pair, write
from transfer_support import entries, receiving_size

MIB = 1 << 20


def test_a_database_that_cannot_be_written_keeps_the_file_pending(pair):
    dropnote = pair.dropnote()
    remote_id = pair.remote(dropnote)
    # Another writer holds the database: the record cannot be stored (reads still work).
    blocker = sqlite3.connect(pair.a.db_path, timeout=0, isolation_level=None)
    blocker.execute("BEGIN IMMEDIATE")
    try:
        pair.send(remote_id, [write(pair.files / "waits.txt", 100)])
        wait_until(lambda: "Failed to store received file" in pair.a.stdout(), 60, what="the failed record")
        time.sleep(1)
        assert [f.send_status for f in pair.pending(remote_id)] == [pb.PENDING]
        assert entries(pair.a) == ["args.txt"]
    finally:
        blocker.execute("ROLLBACK")
        blocker.close()
    assert set(pair.wait_settled(remote_id, timeout=90).values()) == {pb.SUCCESS}
    [record] = pair.received(dropnote)
    assert Path(record.file_path).read_bytes() == (pair.files / "waits.txt").read_bytes()
    assert entries(pair.a) == ["args.txt", "waits.txt"]


def test_a_removed_output_directory_is_made_again(pair):
    dropnote = pair.dropnote()
    remote_id = pair.remote(dropnote)
    first = write(pair.files / "during.bin", 64 * MIB)
    pair.send(remote_id, [first])
    wait_until(lambda: receiving_size(pair.a) > 0, 60, interval=0.005, what="the transfer to start")
    shutil.rmtree(pair.a.output_dir)
    assert set(pair.wait_settled(remote_id, timeout=120).values()) == {pb.SUCCESS}
    second = write(pair.files / "after.txt", 10)
    pair.send(remote_id, [second])
    assert set(pair.wait_settled(remote_id).values()) == {pb.SUCCESS}
    records = {r.file_name: r for r in pair.received(dropnote)}
    assert sorted(records) == ["after.txt", "during.bin"]
    for path in (first, second):
        assert Path(records[path.name].file_path).read_bytes() == path.read_bytes()
    assert entries(pair.a) == ["after.txt", "during.bin"]


def test_a_file_that_spans_two_session_changes_arrives_once(lab, launch_node, tmp_path):
    lifetime = 2
    env = {"DROPNOTE_TEST_SESSION_LIFETIME_SECS": str(lifetime)}
    pair = Pair(lab, launch_node, tmp_path, a_options={"env": env}, b_options={"env": env})
    # The sender's link is held to 8 MB/s, so that the file takes about 6 s however fast the
    # build and the machine are (a quiet machine sent 200 MiB unthrottled in under 4 s).
    subprocess.run([str(NETNS), "--join", str(pair.b.pid), "tc", "qdisc", "add", "dev", "eth0", "root", "tbf",
                    "rate", "64mbit", "burst", "256kb", "latency", "100ms"], check=True)
    dropnote = pair.dropnote()
    remote_id = pair.remote(dropnote)
    big = write(pair.files / "long.bin", 48 * MIB)
    started = time.monotonic()
    pair.send(remote_id, [big])
    assert set(pair.wait_settled(remote_id, timeout=240).values()) == {pb.SUCCESS}
    assert time.monotonic() - started > 2 * lifetime, "the transfer was too quick to span two session changes"
    [record] = pair.received(dropnote)
    assert Path(record.file_path).read_bytes() == big.read_bytes()
    assert pair.a.stdout().count("Creating new file") == 1, "the file was started over"
    assert "Error receiving file chunk" not in pair.a.stdout(), "a chunk sealed under an old session"


@pytest.fixture
def pair(lab, launch_node, tmp_path):
    return Pair(lab, launch_node, tmp_path)
