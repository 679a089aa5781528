"""The node's own identity through api.DropnoteService: before it exists, and once it is stored."""
import grpc
import pytest

import dropnote_pb2 as pb
from methods_support import (DILITHIUM_PRIVATE, DILITHIUM_PUBLIC, ED25519_PUBLIC, ED25519_SEED, identity,
                             restart_with_identity, status_of)


def test_a_fresh_node_makes_its_own_identity(launch_node):
    node = launch_node()
    api = node.dropnote_service()
    assert api.WaitForReady(pb.WaitForReadyRequest(), timeout=20).ready
    full = api.GetFullSelfContact(pb.GetFullSelfContactRequest()).contact
    keys = full.keys
    assert full.id and [len(k) for k in (keys.private_keys.dilithium, keys.private_keys.ed25519,
                                         keys.public_keys.dilithium, keys.public_keys.ed25519)] == [
        DILITHIUM_PRIVATE, 32, DILITHIUM_PUBLIC, 32]
    card = api.SharePublicSelfContact(pb.SharePublicSelfContactRequest()).sharable_contact
    assert (card.contact_id, card.public_keys) == (full.id, keys.public_keys)
    assert keys.private_keys.ed25519 not in card.SerializeToString()


@pytest.fixture
def node_with_identity(launch_node, socket_dir):
    node = restart_with_identity(launch_node(), socket_dir, identity("me-1", "Me"))
    yield node
    node.stop()


def test_identity_round_trip(node_with_identity):
    api = node_with_identity.dropnote_service()
    full = api.GetFullSelfContact(pb.GetFullSelfContactRequest()).contact
    assert (full.id, full.name) == ("me-1", "Me")
    keys = full.keys
    assert [len(k) for k in (keys.private_keys.dilithium, keys.private_keys.ed25519, keys.public_keys.dilithium,
                             keys.public_keys.ed25519)] == [DILITHIUM_PRIVATE, 32, DILITHIUM_PUBLIC, 32]
    assert full == identity("me-1", "Me")

    # The exported identity is accepted back unchanged.
    assert api.UpdateIdentity(pb.UpdateIdentityRequest(self_contact=full)).success

    card = api.SharePublicSelfContact(pb.SharePublicSelfContactRequest()).sharable_contact
    assert (card.contact_id, card.name, card.public_keys) == ("me-1", "Me", keys.public_keys)
    assert ED25519_SEED not in card.SerializeToString()

    assert api.UpdateSelfContactName(pb.UpdateSelfContactNameRequest(name="")).success
    assert api.GetSelfContactDisplay(pb.GetSelfContactDisplayRequest()).self_contact == pb.ContactProto(id="me-1")

    # Another identity, with longer Dilithium5 blobs cut to their keys and halves that do not match.
    other = identity("me-2", "Other")
    other.keys.private_keys.dilithium += b"\x99" * 10
    other.keys.public_keys.dilithium += b"\x98"
    other.keys.private_keys.ed25519 = b"\x42" * 32
    assert api.UpdateIdentity(pb.UpdateIdentityRequest(self_contact=other)).success
    now = api.GetFullSelfContact(pb.GetFullSelfContactRequest()).contact
    assert (now.id, now.name) == ("me-2", "Other")
    assert now.keys.private_keys.dilithium == other.keys.private_keys.dilithium[:DILITHIUM_PRIVATE]
    assert now.keys.public_keys.dilithium == other.keys.public_keys.dilithium[:DILITHIUM_PUBLIC]
    assert (now.keys.private_keys.ed25519, now.keys.public_keys.ed25519) == (b"\x42" * 32, ED25519_PUBLIC)
