"""Audience dropnotes on three nodes of one lab link, driven only through the API: A owns the
dropnotes, B is in an audience, C is a contact of A in no audience. A sender is recognised by
what A knows of its contact when each file starts, whatever session the two nodes already share:
B's file is accepted and recorded as from a verified sender, C's is refused, and once A deletes
B's contact (or holds other keys for it) B's next file is refused too."""
import pytest

import dropnote_pb2 as pb
from conftest import wait_until
from methods_support import client_service, contact_card

SETTLED = (pb.SUCCESS, pb.REJECTED, pb.FAILED)


class Peer:
    def __init__(self, name, node):
        self.name = name
        self.node = node
        self.api = node.dropnote_service()
        self.client = client_service(node)
        assert self.api.WaitForReady(pb.WaitForReadyRequest(), timeout=20).ready
        self.card = self.api.SharePublicSelfContact(pb.SharePublicSelfContactRequest(), timeout=20).sharable_contact
        self.peer_id = self.client.GetNodePeerId(pb.GetNodePeerIdRequest(), timeout=20).peer_id

    def register(self, card):
        assert self.api.RegisterContact(pb.RegisterContactRequest(sharable_contact=card), timeout=20).success

    def forget(self, other):
        assert self.api.DeleteContact(pb.DeleteContactRequest(id=other.card.contact_id), timeout=20).success


class Trio:
    def __init__(self, lab, launch_node, tmp_path):
        hosts = lab(3)
        self.a, self.b, self.c = (Peer(name, launch_node("--network-mode", "local-network", join=host))
                                  for name, host in zip("ABC", hosts))
        self.files = tmp_path / "to-send"
        self.files.mkdir()
        self.sent = 0

    def dropnote(self, title, members=None):
        access = (pb.AccessProto(public=pb.PublicProto()) if members is None
                  else pb.AccessProto(audience=pb.SpecificUsersProto(contact_ids=members)))
        return self.a.api.CreateDropnote(pb.CreateDropnoteRequest(title=title, access=access), timeout=20).dropnote

    def remote(self, sender, dropnote, stored_by):
        """The remote dropnote as the desktop stores it (no authentication asked, no contact) or
        as an API client asking that A verifies the sender."""
        authenticated = stored_by == "api"
        return sender.client.StoreRemoteDropnote(pb.StoreRemoteDropnoteRequest(remote_dropnote=pb.CreateRemoteDropnoteProto(
            peer_id=self.a.peer_id, dropnote_id=dropnote.id, name=dropnote.title,
            requires_authentication=authenticated, contact_id=self.a.card.contact_id if authenticated else "")),
            timeout=20).id

    def push(self, sender, remote_id):
        """Queues one new file from `sender`; returns its final status and name."""
        self.sent += 1
        path = self.files / f"{sender.name}-{self.sent}.txt"
        path.write_bytes(b"x" * self.sent)
        [file_id] = sender.client.StorePendingFile(pb.StorePendingFilesRequest(pending_files=pb.CreatePendingFilesProto(
            file_paths=[str(path)], target_dropnote_id=remote_id)), timeout=20).ids

        def settled():
            status = sender.client.GetPendingFile(pb.GetPendingFileByIdRequest(id=file_id), timeout=20).pending_file.send_status
            return status if status in SETTLED else None
        return wait_until(settled, 60, interval=0.1, what=f"{path.name} to settle"), path.name

    def received(self, dropnote):
        return {r.file_name: r for r in self.a.client.ListReceivedFiles(
            pb.ListReceivedFilesRequest(remote_dropnote_id=dropnote.id), timeout=20).received_files}


@pytest.mark.parametrize("earlier_push, stored_by", [
    (True, "desktop"),
    (False, "desktop"),
    (True, "api"),
    (False, "api"),
])
def test_audience_members_are_recognised_by_the_current_contacts(lab, launch_node, tmp_path, earlier_push, stored_by):
    trio = Trio(lab, launch_node, tmp_path)
    a, b, c = trio.a, trio.b, trio.c
    public = trio.dropnote("public")
    to_public = trio.remote(b, public, "desktop")
    if earlier_push:
        # A session between B and A now exists, made while A did not know B.
        status, name = trio.push(b, to_public)
        assert status == pb.SUCCESS
        assert not trio.received(public)[name].verified_sender

    for sender in (b, c):
        a.register(sender.card)
        sender.register(a.card)
    audience = trio.dropnote("for B", members=[b.card.contact_id])
    to_audience = {sender.name: trio.remote(sender, audience, stored_by) for sender in (b, c)}

    status, name = trio.push(b, to_audience["B"])
    assert status == pb.SUCCESS
    record = trio.received(audience)[name]
    assert record.verified_sender and record.contact_id == b.card.contact_id, record
    # C is a verified contact of A, but not in the audience.
    assert trio.push(c, to_audience["C"])[0] == pb.REJECTED
    accepted = {name}

    # Deleting B's contact takes B out of the audience, and B is no longer recognised anywhere.
    a.forget(b)
    assert trio.push(b, to_audience["B"])[0] == pb.REJECTED
    status, name = trio.push(b, to_public)
    assert status == pb.SUCCESS
    assert not trio.received(public)[name].verified_sender

    # Other keys under B's id, B in the audience again: the session B holds proves nothing now;
    # B's own card again: accepted again.
    for card, expected in ((contact_card(b.card.contact_id, "not B", start=9), pb.REJECTED), (b.card, pb.SUCCESS)):
        if expected == pb.SUCCESS:
            a.forget(b)
        a.register(card)
        audience.access.audience.contact_ids[:] = [b.card.contact_id]
        a.api.UpdateDropnote(pb.UpdateDropnoteRequest(dropnote=audience), timeout=20)
        status, name = trio.push(b, to_audience["B"])
        assert status == expected, card.name
        if status == pb.SUCCESS:
            accepted.add(name)
    assert set(trio.received(audience)) == accepted
    assert trio.received(audience)[name].verified_sender
    for peer in trio.a, trio.b, trio.c:
        assert peer.node.alive()
