"""Files travel between two nodes on one local link, driven only through the API: B queues files
for a dropnote of A, they arrive in A's output directory with identical bytes and one record
each, and B's pending files end SUCCESS; refusals end REJECTED."""
import os
from pathlib import Path

import pytest

import dropnote_pb2 as pb
import nodestatus_pb2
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

    def __init__(self, lab, launch_node, tmp_path, a_options=None, b_options=None, extra_hosts=0, env=None):
        """`a_options` and `b_options`: further keyword arguments of launch_node for A and B (`env`
        goes to both); `extra_hosts` more namespaces on the link are in `others`, with no node in them."""
        first, second, *self.others = lab(2 + extra_hosts)
        a_options = dict(a_options or {})
        b_options = dict(b_options or {})
        if env is not None:
            a_options.setdefault("env", env)
            b_options.setdefault("env", env)
        self.launch_node = launch_node
        self.a = launch_node("--network-mode", "local-network", join=first, **a_options)
        self.a_options = {k: v for k, v in a_options.items() if k != "workdir"}  # a restart finds it on the node
        self.b = launch_node("--network-mode", "local-network", join=second, **b_options)
        self.a_host = first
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

    def restart_a(self):
        """Starts A again on its files, in its namespace, after it ended."""
        host = self.a.join
        self.a = self.launch_node("--network-mode", "local-network", join=host, workdir=self.a.workdir, **self.a_options)
        self.a_api, self.a_client = self.a.dropnote_service(), client_service(self.a)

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
    # Connected now (idle connections close only after 10 s): each node counts the other.
    for node in (pair.a, pair.b):
        stats = node.node_status_service().GetNodeStatus(nodestatus_pb2.GetNodeStatusRequest(), timeout=20).status.stats
        assert stats.connected_peers == 1
    stored = sorted(Path(r.file_path).name for r in pair.received(dropnote))
    assert stored == ["report.pdf", "report_1.pdf"]
    assert all(r.file_name == "report.pdf" for r in pair.received(dropnote))


def test_a_paused_dropnote_refuses_files(pair):
    dropnote = pair.dropnote(active=False)
    remote_id = pair.remote(dropnote)
    pair.send(remote_id, [write(pair.files / "refused.txt", 100)])
    assert set(pair.wait_settled(remote_id).values()) == {pb.REJECTED}
    assert not pair.received(dropnote)


def test_authentication_requirements_and_audiences(pair):
    from methods_support import contact_card

    card_a = pair.a_api.SharePublicSelfContact(pb.SharePublicSelfContactRequest()).sharable_contact
    card_b = pair.b_api.SharePublicSelfContact(pb.SharePublicSelfContactRequest()).sharable_contact
    assert pair.b_api.RegisterContact(pb.RegisterContactRequest(sharable_contact=card_a)).success
    public = pair.dropnote("public")

    # B knows A (contact_id is A's) or names a contact it does not know; A does not know B yet.
    cases = {(required, known): pair.remote(public, requires_authentication=required,
                                            contact_id=card_a.contact_id if known else "nobody")
             for required in (False, True) for known in (False, True)}
    for (required, known), remote_id in cases.items():
        pair.send(remote_id, [write(pair.files / f"auth-{required}-{known}.txt", 64)])
    for known in (False, True):
        assert set(pair.wait_settled(cases[(False, known)]).values()) == {pb.SUCCESS}, known
    # A requirement that A verifies B cannot be met yet: the files wait, nothing refused them.
    for known in (False, True):
        assert [f.send_status for f in pair.pending(cases[(True, known)])] == [pb.PENDING], known
    by_name = {r.file_name: r for r in pair.received(public)}
    assert not by_name["auth-False-False.txt"].verified_sender
    assert "auth-True-False.txt" not in by_name

    # Once A knows B, the waiting files arrive (the sender retries), from a verified sender.
    assert pair.a_api.RegisterContact(pb.RegisterContactRequest(sharable_contact=card_b)).success
    for known in (False, True):
        assert set(pair.wait_settled(cases[(True, known)], timeout=60).values()) == {pb.SUCCESS}, known
    by_name = {r.file_name: r for r in pair.received(public)}
    for known in (False, True):
        record = by_name[f"auth-True-{known}.txt"]
        assert record.verified_sender and record.contact_id == card_b.contact_id, record

    # An audience dropnote takes files from its verified members only.
    assert pair.a_api.RegisterContact(pb.RegisterContactRequest(sharable_contact=contact_card("carol", "Carol"))).success
    for members, expected in ((["carol"], pb.REJECTED), ([card_b.contact_id], pb.SUCCESS)):
        audience = pair.dropnote(f"for {members[0]}", access=pb.AccessProto(audience=pb.SpecificUsersProto(contact_ids=members)))
        remote_id = pair.remote(audience, requires_authentication=True, contact_id=card_a.contact_id)
        pair.send(remote_id, [write(pair.files / f"audience-{members[0]}.txt", 10)])
        assert set(pair.wait_settled(remote_id).values()) == {expected}, members


def big_transfer_started(pair, dropnote):
    """True once A's output directory holds part of a file."""
    out = pair.a.workdir / "out"
    return any(p.is_file() and p.stat().st_size > 0 for p in out.iterdir() if p.name != "args.txt")


def test_a_receiver_killed_mid_transfer_gets_the_file_after_its_restart(pair, launch_node, lab):
    dropnote = pair.dropnote()
    remote_id = pair.remote(dropnote)
    big = write(pair.files / "big.bin", 200 << 20)
    pair.send(remote_id, [big])
    wait_until(lambda: big_transfer_started(pair, dropnote), 60, interval=0.05, what="the transfer to start")
    pair.a.process.kill()
    pair.a.process.wait()
    assert [f.send_status for f in pair.pending(remote_id)] == [pb.PENDING]

    host = pair.a.join
    pair.a = launch_node("--network-mode", "local-network", join=host, workdir=pair.a.workdir)
    pair.a_api, pair.a_client = pair.a.dropnote_service(), client_service(pair.a)
    assert set(pair.wait_settled(remote_id, timeout=240).values()) == {pb.SUCCESS}
    records = [r for r in pair.received(dropnote) if r.size == big.stat().st_size]
    assert len(records) == 1 and Path(records[0].file_path).read_bytes() == big.read_bytes()

    # The sender negotiates anew with the restarted node: a new file is delivered, not refused.
    small = write(pair.files / "after-restart.txt", 5)
    pair.send(remote_id, [small])
    assert set(pair.wait_settled(remote_id).values()) == {pb.SUCCESS}


def test_cancelling_a_file_stops_its_transfer(pair):
    dropnote = pair.dropnote()
    remote_id = pair.remote(dropnote)
    big = write(pair.files / "cancelled.bin", 200 << 20)
    pair.send(remote_id, [big])
    wait_until(lambda: big_transfer_started(pair, dropnote), 60, interval=0.05, what="the transfer to start")
    file_id = pair.pending(remote_id)[0].id
    assert pair.b_client.DeletePendingFile(pb.DeletePendingFileByIdRequest(id=file_id), timeout=20).success
    assert not pair.pending(remote_id)

    # The peer is free again: the next file goes, and the cancelled one never completes.
    after = write(pair.files / "next.txt", 7)
    pair.send(remote_id, [after])
    assert set(pair.wait_settled(remote_id).values()) == {pb.SUCCESS}
    names = [r.file_name for r in pair.received(dropnote)]
    assert names == ["next.txt"], names


def test_a_new_identity_is_used_by_the_running_node(pair):
    from methods_support import identity

    dropnote = pair.dropnote()
    remote_id = pair.remote(dropnote)
    assert pair.b_api.UpdateIdentity(pb.UpdateIdentityRequest(self_contact=identity("b-renewed", "B")), timeout=20).success
    pair.send(remote_id, [write(pair.files / "from-new-identity.txt", 3)])
    assert set(pair.wait_settled(remote_id).values()) == {pb.SUCCESS}
    assert [r.contact_id for r in pair.received(dropnote)] == ["b-renewed"]
