"""api.DropnoteClientService against a real node: remote dropnotes, pending files and
received-file listings, and the methods that reach the P2P node."""
import grpc
import pytest

import dropnote_pb2 as pb
import nodestatus_pb2
from methods_support import client_service, read_failure, status_of


@pytest.fixture(scope="module")
def client(shared_node):
    return client_service(shared_node)


def remote(**fields):
    values = dict(peer_id="12D3KooWPeer", dropnote_id="owner-side-id", name="Inbox", requires_authentication=True,
                  contact_id="alice")
    values.update(fields)
    return pb.CreateRemoteDropnoteProto(**values)


def all_remote(client):
    return list(client.GetAllRemoteDropnotes(pb.GetAllRemoteDropnotesRequest()).remote_dropnotes)


def test_a_fresh_node_lists_nothing(launch_node):
    node = launch_node()
    client, service = client_service(node), node.dropnote_service()
    assert not service.GetAllDropnotes(pb.GetAllDropnotesRequest()).dropnotes
    assert not service.GetAllContacts(pb.GetAllContactsRequest()).contacts
    assert not all_remote(client)
    assert not client.ListRemoteDropnotes(pb.ListRemoteDropnotesRequest(contact_id="")).remote_dropnotes
    assert not client.GetAllPendingFiles(pb.GetAllPendingFilesRequest()).pending_files
    target = client.StoreRemoteDropnote(pb.StoreRemoteDropnoteRequest(remote_dropnote=remote())).id
    assert not client.ListPendingFiles(pb.ListPendingFilesRequest(target_dropnote_id=target)).pending_files
    assert not client.ListReceivedFiles(pb.ListReceivedFilesRequest(remote_dropnote_id="x")).received_files


def test_remote_dropnote_store_read_update_list(client):
    first = client.StoreRemoteDropnote(pb.StoreRemoteDropnoteRequest(remote_dropnote=remote())).id
    second = client.StoreRemoteDropnote(pb.StoreRemoteDropnoteRequest(
        remote_dropnote=remote(contact_id="bob", requires_authentication=False))).id
    # Empty fields are taken as sent.
    empty = client.StoreRemoteDropnote(pb.StoreRemoteDropnoteRequest(remote_dropnote=pb.CreateRemoteDropnoteProto())).id
    assert len({first, second, empty}) == 3 and all((first, second, empty))

    got = client.GetRemoteDropnote(pb.GetRemoteDropnoteRequest(id=first)).remote_dropnote
    assert got == pb.RemoteDropnoteProto(id=first, **{f: getattr(remote(), f) for f in (
        "peer_id", "dropnote_id", "name", "requires_authentication", "contact_id")})
    assert client.GetRemoteDropnote(pb.GetRemoteDropnoteRequest(id=empty)).remote_dropnote == pb.RemoteDropnoteProto(id=empty)

    by_alice = client.ListRemoteDropnotes(pb.ListRemoteDropnotesRequest(contact_id="alice")).remote_dropnotes
    assert [r.id for r in by_alice] == [first]
    assert [r.id for r in all_remote(client)][-3:] == [first, second, empty]

    changed = pb.RemoteDropnoteProto(id=second, peer_id="12D3KooWOther", dropnote_id="moved", name="Renamed",
                                     requires_authentication=True, contact_id="alice")
    assert client.UpdateRemoteDropnote(pb.UpdateRemoteDropnoteRequest(remote_dropnote=changed)).success is True
    assert client.GetRemoteDropnote(pb.GetRemoteDropnoteRequest(id=second)).remote_dropnote == changed
    by_alice = client.ListRemoteDropnotes(pb.ListRemoteDropnotesRequest(contact_id="alice")).remote_dropnotes
    assert [r.id for r in by_alice] == [first, second]


@pytest.mark.parametrize("method, request_type", [
    ("StoreRemoteDropnote", pb.StoreRemoteDropnoteRequest),
    ("UpdateRemoteDropnote", pb.UpdateRemoteDropnoteRequest),
])
def test_missing_remote_dropnote_stores_nothing(client, method, request_type):
    before = all_remote(client)
    assert status_of(lambda: getattr(client, method)(request_type())) == (
        grpc.StatusCode.INVALID_ARGUMENT, "Missing remote dropnote")
    assert all_remote(client) == before


@pytest.mark.parametrize("remote_id", ["", "no-such-remote"])
def test_unknown_remote_dropnote(client, remote_id):
    assert status_of(lambda: client.GetRemoteDropnote(pb.GetRemoteDropnoteRequest(id=remote_id))) == (
        grpc.StatusCode.INTERNAL, read_failure("remote_dropnotes"))
    code, details = status_of(lambda: client.DeleteRemoteDropnote(pb.DeleteRemoteDropnoteRequest(id=remote_id)))
    assert (code, details) == (grpc.StatusCode.INTERNAL, read_failure("remote_dropnotes"))


def test_pending_files_for_an_unknown_remote_dropnote_are_refused(client):
    assert status_of(lambda: client.StorePendingFile(pb.StorePendingFilesRequest())) == (
        grpc.StatusCode.INVALID_ARGUMENT, "Missing pending files")
    before = client.GetAllPendingFiles(pb.GetAllPendingFilesRequest()).pending_files
    request = pb.StorePendingFilesRequest(pending_files=pb.CreatePendingFilesProto(
        file_paths=["/tmp/a", "/tmp/b"], target_dropnote_id="no-such-remote", send_status=pb.SUCCESS))
    code, details = status_of(lambda: client.StorePendingFile(request))
    assert code == grpc.StatusCode.INTERNAL and details.startswith("Database error: "), details
    assert client.GetAllPendingFiles(pb.GetAllPendingFilesRequest()).pending_files == before


@pytest.mark.parametrize("file_id", ["", "no-such-file"])
def test_unknown_pending_and_received_files(client, file_id):
    assert status_of(lambda: client.GetPendingFile(pb.GetPendingFileByIdRequest(id=file_id))) == (
        grpc.StatusCode.INTERNAL, read_failure("pending_files"))
    assert status_of(lambda: client.DeletePendingFile(pb.DeletePendingFileByIdRequest(id=file_id))) == (
        grpc.StatusCode.INTERNAL, read_failure("pending_files"))
    code, details = status_of(lambda: client.DeleteReceivedFile(pb.DeleteReceivedFileByIdRequest(id=file_id)))
    assert code == grpc.StatusCode.INTERNAL and details.startswith("Database error: "), details


def test_received_files_of_an_own_dropnote_without_any(shared_node, client):
    dropnote = shared_node.dropnote_service().CreateDropnote(pb.CreateDropnoteRequest(
        title="inbox", access=pb.AccessProto(public=pb.PublicProto()))).dropnote
    assert not client.ListReceivedFiles(pb.ListReceivedFilesRequest(remote_dropnote_id=dropnote.id)).received_files


def test_methods_that_reach_the_p2p_node(shared_node, client):
    status = shared_node.node_status_service().GetNodeStatus(nodestatus_pb2.GetNodeStatusRequest(), timeout=20).status
    assert status.state == nodestatus_pb2.NodeStatus.RUNNING
    assert client.GetNodePeerId(pb.GetNodePeerIdRequest(), timeout=20).peer_id == status.info.peer_id

    # Nothing is queued for the remote dropnote: the node finds nothing to cancel, the row goes.
    stored = client.StoreRemoteDropnote(pb.StoreRemoteDropnoteRequest(remote_dropnote=remote(name="cancel"))).id
    assert client.DeleteRemoteDropnote(pb.DeleteRemoteDropnoteRequest(id=stored), timeout=20).success
    assert stored not in [r.id for r in all_remote(client)]
    assert shared_node.alive()


def test_pending_files_for_a_peer_id_that_does_not_parse(launch_node):
    node = launch_node()
    client = client_service(node)
    target = client.StoreRemoteDropnote(pb.StoreRemoteDropnoteRequest(remote_dropnote=remote())).id
    paths = ["/tmp/a", "/tmp/b", "/tmp/c"]
    request = pb.StorePendingFilesRequest(pending_files=pb.CreatePendingFilesProto(
        file_paths=paths, target_dropnote_id=target, send_status=pb.SUCCESS))
    assert len(client.StorePendingFile(request, timeout=20).ids) == 3
    files = client.ListPendingFiles(pb.ListPendingFilesRequest(target_dropnote_id=target)).pending_files
    assert [(f.file_path, f.send_status) for f in files] == [(p, pb.PENDING) for p in paths]
    # The node cannot queue them for "12D3KooWPeer" and says so, once per file.
    warnings = [line for line in node.log_lines("WARN") if "12D3KooWPeer" in line]
    assert [p for p in paths if any(p in w for w in warnings)] == paths, warnings

    # Not queued in the node: deleting still removes the stored row.
    assert client.DeletePendingFile(pb.DeletePendingFileByIdRequest(id=files[0].id), timeout=20).success
    left = client.ListPendingFiles(pb.ListPendingFilesRequest(target_dropnote_id=target)).pending_files
    assert [f.file_path for f in left] == paths[1:]
    assert node.alive()
