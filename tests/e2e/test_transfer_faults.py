"""Transfers against hostile peers and a hostile disk: a received file never takes a name the
node keeps for itself, names never reach the log raw, a file that cannot fit stays pending
and leaves nothing, a full disk keeps the file pending at its sender, and an unreachable peer is
retried ever more rarely."""
import os
import re
import time
from pathlib import Path

import pytest

import dropnote_pb2 as pb
from conftest import wait_until
from methods_support import client_service
from test_file_transfer import CHUNK, Pair, write
from transfer_support import entries, integrity, seen_by, small_file_system, receiving_size


def peer_id(node) -> str:
    return client_service(node).GetNodePeerId(pb.GetNodePeerIdRequest(), timeout=20).peer_id


def test_a_pushed_database_journal_never_touches_the_database(lab, launch_node, tmp_path):
    # The default settings put received files beside the database.
    workdir = tmp_path / "a-home"
    workdir.mkdir()
    pair = Pair(lab, launch_node, tmp_path, a_options={"workdir": workdir, "output_dir": workdir / "db"})
    identity_before = peer_id(pair.a)
    dropnote = pair.dropnote()
    remote_id = pair.remote(dropnote)
    pushed = pair.files / "pushed"
    pushed.mkdir()
    names = ["dropnote.db-journal", "dropnote.db", "dropnote.db-wal", "args.txt"]
    paths = [write(pushed / name, 4096) for name in names]
    for path in paths:  # one at a time: the order of the stored names is then known
        pair.send(remote_id, [path])
        pair.wait_settled(remote_id)
    assert {f.send_status for f in pair.pending(remote_id)} == {pb.SUCCESS}
    stored = {r.file_name: Path(r.file_path).name for r in pair.received(dropnote)}
    assert stored == {"dropnote.db-journal": "dropnote_1.db-journal", "dropnote.db": "dropnote_1.db",
                      "dropnote.db-wal": "dropnote_1.db-wal", "args.txt": "args_1.txt"}
    for path in paths:
        assert (workdir / "db" / stored[path.name]).read_bytes() == path.read_bytes()

    # After a restart the node is still itself, with its records.
    pair.a.stop()
    pair.restart_a()
    assert peer_id(pair.a) == identity_before
    assert len(pair.received(dropnote)) == len(names)
    assert integrity(pair.a.db_path) == "ok"


def test_control_characters_in_a_name_never_reach_the_log_raw(pair):
    dropnote = pair.dropnote()
    remote_id = pair.remote(dropnote)
    name = "a.txt\n2026-01-01T00:00:00Z  INFO fake: forged\r\x1b[2K"
    pair.send(remote_id, [write(pair.files / name, 10)])
    assert set(pair.wait_settled(remote_id).values()) == {pb.SUCCESS}
    [record] = pair.received(dropnote)
    assert record.file_name == name and Path(record.file_path).name == name
    for node in (pair.a, pair.b):
        out = node.stdout()
        assert not re.search(r"^2026-01-01T00:00:00Z", out, re.MULTILINE)
        assert "\r" not in out and "\x1b[2K" not in out
    assert "a.txt\\n2026-01-01T00:00:00Z  INFO fake" in pair.a.stdout()


def test_a_file_larger_than_the_free_space_stays_pending_and_arrives_once_there_is_room(lab, launch_node, tmp_path):
    out = tmp_path / "small-out"
    pair = Pair(lab, launch_node, tmp_path, a_options={"output_dir": out, "wrap": small_file_system(out, "16m")})
    dropnote = pair.dropnote()
    remote_id = pair.remote(dropnote)
    # 10 MiB free: a 4 MiB file would leave less than the 8 MiB the receiver keeps free.
    filler = seen_by(pair.a, out) / "filler"
    filler.write_bytes(b"\0" * (6 << 20))
    sent = write(pair.files / "later.bin", 4 << 20)
    pair.send(remote_id, [sent])
    wait_until(lambda: "does not fit" in pair.a.stdout(), 30, what="the receiver to find no room")
    time.sleep(1)
    assert [f.send_status for f in pair.pending(remote_id)] == [pb.PENDING]
    assert entries(pair.a) == ["args.txt", "filler"]
    assert not pair.received(dropnote)

    # Room again: the sender's next attempt delivers the file.
    filler.unlink()
    assert set(pair.wait_settled(remote_id, timeout=60).values()) == {pb.SUCCESS}
    assert entries(pair.a) == ["args.txt", "later.bin"]
    assert (seen_by(pair.a, out) / "later.bin").read_bytes() == sent.read_bytes()

    # A file that can never fit (1 TiB announced, sparse) stays pending without holding up a
    # file that fits.
    huge = pair.files / "huge.bin"
    with open(huge, "wb") as f:
        f.truncate(1 << 40)
    pair.send(remote_id, [huge])
    wait_until(lambda: pair.a.stdout().count("does not fit") >= 2, 30, what="the huge file to find no room")
    pair.send(remote_id, [write(pair.files / "fits.bin", CHUNK)])
    wait_until(lambda: {f.file_path: f.send_status for f in pair.pending(remote_id)}.get(str(pair.files / "fits.bin"))
               == pb.SUCCESS, 60, interval=0.2, what="the small file to arrive")
    assert {f.file_path: f.send_status for f in pair.pending(remote_id)}[str(huge)] == pb.PENDING
    assert entries(pair.a) == ["args.txt", "fits.bin", "later.bin"]


def test_a_full_disk_keeps_the_file_pending_and_its_temporary_goes(lab, launch_node, tmp_path):
    out = tmp_path / "full-out"
    pair = Pair(lab, launch_node, tmp_path, a_options={"output_dir": out, "wrap": small_file_system(out, "48m")})
    dropnote = pair.dropnote()
    remote_id = pair.remote(dropnote)
    big = write(pair.files / "big.bin", 24 << 20)
    pair.send(remote_id, [big])
    wait_until(lambda: receiving_size(pair.a) > 0, 60, interval=0.01, what="the transfer to start")
    # Something else fills the disk while the file is on its way.
    filler = seen_by(pair.a, out) / "filler"
    with open(filler, "wb", buffering=0) as f:
        try:
            while True:
                f.write(b"\0" * (1 << 20))
        except OSError:
            pass
    wait_until(lambda: "File has errored, rejecting request" in pair.a.stdout(), 60, what="the failed write")
    wait_until(lambda: entries(pair.a) == ["args.txt", "filler"], 20, what="the partial file to go")
    assert [f.send_status for f in pair.pending(remote_id)] == [pb.PENDING]
    assert not pair.received(dropnote)

    # Space again: the sender's next attempt delivers the file.
    filler.unlink()
    assert set(pair.wait_settled(remote_id, timeout=90).values()) == {pb.SUCCESS}
    [record] = pair.received(dropnote)
    assert Path(seen_by(pair.a, record.file_path)).read_bytes() == big.read_bytes()
    assert entries(pair.a) == ["args.txt", "big.bin"]


def test_an_unreachable_peer_is_retried_ever_more_rarely(launch_node, tmp_path):
    b = launch_node("--network-mode", "local-network")
    api, client = b.dropnote_service(), client_service(b)
    assert api.WaitForReady(pb.WaitForReadyRequest(), timeout=20).ready
    absent = "12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA"
    remote_id = client.StoreRemoteDropnote(pb.StoreRemoteDropnoteRequest(remote_dropnote=pb.CreateRemoteDropnoteProto(
        peer_id=absent, dropnote_id="d", name="gone"))).id
    path = tmp_path / "waiting.txt"
    path.write_bytes(b"x")
    lines_before = len(b.stdout().splitlines())
    client.StorePendingFile(pb.StorePendingFilesRequest(pending_files=pb.CreatePendingFilesProto(
        file_paths=[str(path)], target_dropnote_id=remote_id)), timeout=20)
    # Attempts at 0, 10 and 30 s; retrying every 10 s would make five.
    time.sleep(45)
    attempts = b.stdout().count("failed to send, setting status back to pending")
    assert 2 <= attempts <= 3, attempts
    assert len(b.stdout().splitlines()) - lines_before <= 12 * attempts
    [pending] = client.ListPendingFiles(pb.ListPendingFilesRequest(target_dropnote_id=remote_id)).pending_files
    assert pending.send_status == pb.PENDING


@pytest.fixture
def pair(lab, launch_node, tmp_path):
    return Pair(lab, launch_node, tmp_path)
