"""Files travel between two nodes on one local link, driven only through the API: B queues files
for a dropnote of A, they arrive in A's output directory with identical bytes and one record
each, and B's pending files end SUCCESS; refusals end REJECTED."""
import os
from pathlib import Path

import pytest

import dropnote_pb2 as pb
from conftest import wait_until
from methods_support import client_service

CHUNK = 524288


def write(path: Path, size: int) -> Path:
    path.write_bytes(os.urandom(size) if size <= 4 * CHUNK else b"")
    if size > 4 * CHUNK:
        with open(path, "wb") as out:
            block = os.urandom(1 << 20)
            for _ in range(size // len(block)):
                out.write(block)
            out.write(block[: size % len(block)])
    return path


class Pair:
    """Node A (the requester, owning the dropnote) and node B (the sender) on one lab link."""

    def __init__(self, lab, launch_node, tmp_path):
        first, second = lab(2)
        self.a = launch_node("--network-mode", "local-network", join=first)
        self.b = launch_node("--network-mode", "local-network", join=second)
        self.files = tmp_path / "to-send"
        self.files.mkdir()
        for node in (self.a, self.b):
            assert node.dropnote_service().WaitForReady(pb.WaitForReadyRequest(), timeout=20).ready
        self.a_api, self.b_api = self.a.dropnote_service(), self.b.dropnote_service()
        self.a_client, self.b_client = client_service(self.a), client_service(self.b)
        self.a_peer = self.a_client.GetNodePeerId(pb.GetNodePeerIdRequest(), timeout=20).peer_id

    def dropnote(self, title="inbox", access=None, active=True):
        access = access or pb.AccessProto(public=pb.PublicProto())
        made = self.a_api.CreateDropnote(pb.CreateDropnoteRequest(title=title, access=access)).dropnote
        if not active:
            made.is_active = False
            self.a_api.UpdateDropnote(pb.UpdateDropnoteRequest(dropnote=made))
        return made

    def remote(self, dropnote, requires_authentication=False, contact_id=""):
        return self.b_client.StoreRemoteDropnote(pb.StoreRemoteDropnoteRequest(remote_dropnote=pb.CreateRemoteDropnoteProto(
            peer_id=self.a_peer, dropnote_id=dropnote.id, name=dropnote.title,
            requires_authentication=requires_authentication, contact_id=contact_id))).id

    def send(self, remote_id, paths):
        assert self.b_client.StorePendingFile(pb.StorePendingFilesRequest(pending_files=pb.CreatePendingFilesProto(
            file_paths=[str(p) for p in paths], target_dropnote_id=remote_id)), timeout=20).ids

    def pending(self, remote_id):
        return list(self.b_client.ListPendingFiles(pb.ListPendingFilesRequest(target_dropnote_id=remote_id)).pending_files)

    def received(self, dropnote):
        return list(self.a_client.ListReceivedFiles(pb.ListReceivedFilesRequest(remote_dropnote_id=dropnote.id)).received_files)

    def wait_settled(self, remote_id, timeout=120):
        done = (pb.SUCCESS, pb.REJECTED, pb.FAILED)
        wait_until(lambda: all(f.send_status in done for f in self.pending(remote_id)), timeout,
                   interval=0.2, what="every pending file to settle")
        return {f.file_path: f.send_status for f in self.pending(remote_id)}


@pytest.fixture
def pair(lab, launch_node, tmp_path):
    return Pair(lab, launch_node, tmp_path)


def test_files_of_every_size_arrive_whole(pair):
    dropnote = pair.dropnote()
    remote_id = pair.remote(dropnote)
    sizes = [0, 1, CHUNK, CHUNK + 1, 200 << 20]
    paths = [write(pair.files / f"file-{size}.bin", size) for size in sizes]
    pair.send(remote_id, paths)

    assert set(pair.wait_settled(remote_id, timeout=240).values()) == {pb.SUCCESS}
    records = {r.file_name: r for r in pair.received(dropnote)}
    assert sorted(records) == sorted(p.name for p in paths)
    for path in paths:
        record = records[path.name]
        assert record.size == path.stat().st_size
        assert Path(record.file_path).read_bytes() == path.read_bytes(), path.name
        assert not record.verified_sender
    assert pair.a.alive() and pair.b.alive()


def test_taken_names_are_renamed(pair):
    dropnote = pair.dropnote()
    remote_id = pair.remote(dropnote)
    first, second = pair.files / "one", pair.files / "two"
    first.mkdir()
    second.mkdir()
    originals = [write(first / "report.pdf", 10), write(second / "report.pdf", 20)]
    pair.send(remote_id, originals[:1])
    pair.wait_settled(remote_id)
    pair.send(remote_id, originals[1:])
    pair.wait_settled(remote_id)
    stored = sorted(Path(r.file_path).name for r in pair.received(dropnote))
    assert stored == ["report.pdf", "report_1.pdf"]
    assert all(r.file_name == "report.pdf" for r in pair.received(dropnote))


def test_a_paused_dropnote_refuses_files(pair):
    dropnote = pair.dropnote(active=False)
    remote_id = pair.remote(dropnote)
    pair.send(remote_id, [write(pair.files / "refused.txt", 100)])
    assert set(pair.wait_settled(remote_id).values()) == {pb.REJECTED}
    assert not pair.received(dropnote)
