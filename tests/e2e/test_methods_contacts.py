"""Contact and identity methods of api.DropnoteService against a real node: contact cards
registered from the test, renamed, listed and deleted, and every refusal of malformed keys."""
import grpc
import pytest

import dropnote_pb2 as pb
from methods_support import (BAD_PRIVATE, BAD_PUBLIC, DILITHIUM_PRIVATE, DILITHIUM_PUBLIC, ED25519_PUBLIC,
                             MISSING_KEY, NOT_A_POINT, contact_card, filled, identity, public_keys, read_failure,
                             status_of)


@pytest.fixture(scope="module")
def api(shared_node):
    return shared_node.dropnote_service()


def names(api, ids):
    return dict(api.GetContactNames(pb.GetContactNamesRequest(ids=ids)).names)


def test_contact_lifecycle(api):
    assert api.RegisterContact(pb.RegisterContactRequest(sharable_contact=contact_card("carol", "Carol"))).success
    assert api.RegisterContact(pb.RegisterContactRequest(sharable_contact=contact_card("dave", "Dave", start=9))).success

    # Only the id and the name leave the node; the keys stay behind.
    assert api.GetContact(pb.GetContactRequest(id="carol")).contact == pb.ContactProto(id="carol", name="Carol")
    assert api.GetContactName(pb.GetContactNameRequest(id="dave")).name == "Dave"
    listed = [(c.id, c.name) for c in api.GetAllContacts(pb.GetAllContactsRequest()).contacts]
    assert ("carol", "Carol") in listed and ("dave", "Dave") in listed
    assert names(api, ["dave", "nobody", "carol", "dave"]) == {"carol": "Carol", "dave": "Dave"}

    assert api.UpdateContact(pb.UpdateContactRequest(contact=pb.ContactProto(id="carol", name=""))).success
    assert api.GetContactName(pb.GetContactNameRequest(id="carol")).name == ""

    assert api.DeleteContact(pb.DeleteContactRequest(id="carol")).success
    assert status_of(lambda: api.GetContact(pb.GetContactRequest(id="carol"))) == (
        grpc.StatusCode.INTERNAL, read_failure("contacts"))
    assert names(api, ["carol", "dave"]) == {"dave": "Dave"}


def test_registering_a_card_twice_is_refused_by_storage(api):
    card = contact_card("erin", "Erin")
    assert api.RegisterContact(pb.RegisterContactRequest(sharable_contact=card)).success
    code, details = status_of(lambda: api.RegisterContact(pb.RegisterContactRequest(sharable_contact=card)))
    assert code == grpc.StatusCode.INTERNAL and details.startswith("Database error: "), details
    assert api.GetContactName(pb.GetContactNameRequest(id="erin")).name == "Erin"


def test_unknown_contact_ids(api):
    for contact_id in ("", "no-such-contact"):
        for call in (lambda: api.GetContact(pb.GetContactRequest(id=contact_id)),
                     lambda: api.GetContactName(pb.GetContactNameRequest(id=contact_id))):
            assert status_of(call) == (grpc.StatusCode.INTERNAL, read_failure("contacts"))
        assert api.DeleteContact(pb.DeleteContactRequest(id=contact_id)).success
        assert api.UpdateContact(pb.UpdateContactRequest(contact=pb.ContactProto(id=contact_id, name="x"))).success
    assert names(api, []) == {}
    assert status_of(lambda: api.UpdateContact(pb.UpdateContactRequest())) == (
        grpc.StatusCode.INVALID_ARGUMENT, "Missing contact")


def test_contact_names_of_a_list_longer_than_any_statement_limit(api):
    assert api.RegisterContact(pb.RegisterContactRequest(sharable_contact=contact_card("frank", "Frank"))).success
    ids = [f"unknown-{i}" for i in range(70_000)]
    ids.insert(50_000, "frank")
    assert names(api, ids) == {"frank": "Frank"}


def card_without_keys():
    card = contact_card("k", "K")
    card.ClearField("public_keys")
    return card


@pytest.mark.parametrize("card, text", [
    pytest.param(None, "Missing sharable_contact", id="no card"),
    pytest.param(card_without_keys(), MISSING_KEY + '"public_keys"', id="no public keys"),
    pytest.param(contact_card("k", "K", dilithium=b""), BAD_PUBLIC, id="dilithium empty"),
    pytest.param(contact_card("k", "K", dilithium=filled(DILITHIUM_PUBLIC - 1)), BAD_PUBLIC, id="dilithium 2591"),
    pytest.param(contact_card("k", "K", ed25519=b""), BAD_PUBLIC, id="ed25519 empty"),
    pytest.param(contact_card("k", "K", ed25519=ED25519_PUBLIC[:31]), BAD_PUBLIC, id="ed25519 31"),
    pytest.param(contact_card("k", "K", ed25519=ED25519_PUBLIC + b"\0"), BAD_PUBLIC, id="ed25519 33"),
    pytest.param(contact_card("k", "K", ed25519=ED25519_PUBLIC * 2), BAD_PUBLIC, id="ed25519 64"),
    pytest.param(contact_card("k", "K", ed25519=NOT_A_POINT), BAD_PUBLIC, id="ed25519 not a point"),
])
def test_register_refusals_store_nothing(api, card, text):
    request = pb.RegisterContactRequest() if card is None else pb.RegisterContactRequest(sharable_contact=card)
    assert status_of(lambda: api.RegisterContact(request)) == (grpc.StatusCode.INVALID_ARGUMENT, text)
    assert names(api, ["k"]) == {}


def test_register_takes_the_first_2592_bytes_of_a_longer_dilithium_key(api):
    card = contact_card("long-key", "L", dilithium=filled(DILITHIUM_PUBLIC + 100))
    assert api.RegisterContact(pb.RegisterContactRequest(sharable_contact=card)).success


def spoiled_identity(spoil):
    contact = identity()
    spoil(contact)
    return contact


@pytest.mark.parametrize("contact, text", [
    pytest.param(None, "Missing contact in UpdateIdentityRequest", id="no self contact"),
    pytest.param(spoiled_identity(lambda c: c.ClearField("keys")), MISSING_KEY + '"keys"', id="no keys"),
    pytest.param(spoiled_identity(lambda c: (c.keys.ClearField("private_keys"), c.keys.ClearField("public_keys"))),
                 MISSING_KEY + '"private_keys"', id="no key sets"),
    pytest.param(spoiled_identity(lambda c: setattr(c.keys.private_keys, "dilithium", filled(DILITHIUM_PRIVATE - 1))),
                 BAD_PRIVATE, id="private dilithium 4895"),
    pytest.param(spoiled_identity(lambda c: setattr(c.keys.private_keys, "ed25519", b"\1" * 31)),
                 BAD_PRIVATE, id="private ed25519 31"),
    pytest.param(spoiled_identity(lambda c: setattr(c.keys.private_keys, "ed25519", b"\1" * 33)),
                 BAD_PRIVATE, id="private ed25519 33"),
    pytest.param(spoiled_identity(lambda c: (setattr(c.keys.private_keys, "ed25519", b""),
                                             c.keys.ClearField("public_keys"))),
                 BAD_PRIVATE, id="bad private key comes before missing public keys"),
    pytest.param(spoiled_identity(lambda c: c.keys.ClearField("public_keys")),
                 MISSING_KEY + '"public_keys"', id="no public keys"),
    pytest.param(spoiled_identity(lambda c: c.keys.public_keys.CopyFrom(public_keys(dilithium=b"\0" * 2591))),
                 BAD_PUBLIC, id="public dilithium 2591"),
    pytest.param(spoiled_identity(lambda c: c.keys.public_keys.CopyFrom(public_keys(ed25519=NOT_A_POINT))),
                 BAD_PUBLIC, id="public ed25519 not a point"),
])
def test_update_identity_refusals(api, contact, text):
    request = pb.UpdateIdentityRequest() if contact is None else pb.UpdateIdentityRequest(self_contact=contact)
    assert status_of(lambda: api.UpdateIdentity(request)) == (grpc.StatusCode.INVALID_ARGUMENT, text)
