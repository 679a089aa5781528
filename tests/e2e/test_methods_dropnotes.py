"""Dropnote methods of api.DropnoteService against a real node: create, read, update, pause,
delete and list, public and audience dropnotes, and the refusals of malformed requests."""
import grpc
import pytest

import dropnote_pb2 as pb
from methods_support import contact_card, read_failure, status_of

PUBLIC = pb.AccessProto(public=pb.PublicProto())


def audience(*ids):
    return pb.AccessProto(audience=pb.SpecificUsersProto(contact_ids=list(ids)))


@pytest.fixture(scope="module")
def api(shared_node):
    service = shared_node.dropnote_service()
    for contact_id in ("alice", "bob"):
        assert service.RegisterContact(pb.RegisterContactRequest(
            sharable_contact=contact_card(contact_id, contact_id.title()))).success
    return service


def stored(api, dropnote_id):
    return api.GetDropnote(pb.DropnoteRequest(id=dropnote_id)).dropnote


def all_ids(api):
    return [d.id for d in api.GetAllDropnotes(pb.GetAllDropnotesRequest()).dropnotes]


def test_dropnote_lifecycle(api):
    created = {}
    for key, access in (("public", PUBLIC), ("audience", audience("bob", "alice")), ("nobody", audience())):
        answer = api.CreateDropnote(pb.CreateDropnoteRequest(title=f"t-{key}", description="", access=access))
        dropnote = answer.dropnote
        assert dropnote.id and (dropnote.title, dropnote.description, dropnote.is_active) == (f"t-{key}", "", True)
        assert dropnote.access == access  # echoed as sent, an empty audience included
        created[key] = dropnote.id
    assert len(set(created.values())) == 3

    listed = {d.id: d for d in api.GetAllDropnotes(pb.GetAllDropnotesRequest()).dropnotes}
    assert set(created.values()) <= set(listed)
    assert listed[created["public"]].access.WhichOneof("access") == "public"
    assert sorted(listed[created["audience"]].access.audience.contact_ids) == ["alice", "bob"]
    nobody = stored(api, created["nobody"])
    assert nobody.access.WhichOneof("access") == "audience" and not nobody.access.audience.contact_ids

    # Pausing is an update that sends every field again with is_active changed.
    paused = pb.DropnoteProto(id=created["audience"], title="renamed", description="now paused",
                              access=audience("alice"), is_active=False)
    assert api.UpdateDropnote(pb.UpdateDropnoteRequest(dropnote=paused)).dropnote == paused
    assert stored(api, created["audience"]) == paused

    opened = pb.DropnoteProto(id=created["audience"], title="renamed", access=PUBLIC, is_active=True)
    api.UpdateDropnote(pb.UpdateDropnoteRequest(dropnote=opened))
    assert stored(api, created["audience"]) == opened

    for dropnote_id in created.values():
        assert api.DeleteDropnote(pb.DeleteDropnoteRequest(id=dropnote_id)).success
        assert status_of(lambda: stored(api, dropnote_id)) == (grpc.StatusCode.INTERNAL, read_failure("dropnotes"))
    assert not set(created.values()) & set(all_ids(api))


def test_equal_requests_create_distinct_dropnotes(api):
    request = pb.CreateDropnoteRequest(title="same", description="same", access=PUBLIC)
    first, second = (api.CreateDropnote(request).dropnote.id for _ in range(2))
    assert first != second and {first, second} <= set(all_ids(api))


@pytest.mark.parametrize("access", [None, pb.AccessProto()], ids=["absent", "no choice"])
def test_create_without_access_type_creates_nothing(api, access):
    before = all_ids(api)
    request = pb.CreateDropnoteRequest(title="refused")
    if access is not None:
        request.access.CopyFrom(access)
    assert status_of(lambda: api.CreateDropnote(request)) == (grpc.StatusCode.INVALID_ARGUMENT, "Missing access type")
    assert all_ids(api) == before


def test_update_refusals_leave_the_dropnote_unchanged(api):
    original = api.CreateDropnote(pb.CreateDropnoteRequest(title="keep", access=audience("bob"))).dropnote
    assert status_of(lambda: api.UpdateDropnote(pb.UpdateDropnoteRequest())) == (
        grpc.StatusCode.INVALID_ARGUMENT, "Missing dropnote")
    no_access = pb.DropnoteProto(id=original.id, title="changed", is_active=False)
    assert status_of(lambda: api.UpdateDropnote(pb.UpdateDropnoteRequest(dropnote=no_access))) == (
        grpc.StatusCode.INVALID_ARGUMENT, "Missing access type")
    assert stored(api, original.id) == original


@pytest.mark.parametrize("dropnote_id", ["", "no-such-dropnote", "\u00e9\u4e2d\U0001f600", "x" * 100_000])
def test_unknown_ids(api, dropnote_id):
    assert status_of(lambda: stored(api, dropnote_id)) == (grpc.StatusCode.INTERNAL, read_failure("dropnotes"))
    # Deleting what is not there is no failure.
    assert api.DeleteDropnote(pb.DeleteDropnoteRequest(id=dropnote_id)).success


def test_audience_of_an_unknown_contact_is_refused_by_storage(api):
    before = all_ids(api)
    code, details = status_of(lambda: api.CreateDropnote(
        pb.CreateDropnoteRequest(title="x", access=audience("alice", "stranger"))))
    assert (code, details) == (grpc.StatusCode.INTERNAL, "Database error: Database operation error: Create on table dropnotes")
    assert all_ids(api) == before
