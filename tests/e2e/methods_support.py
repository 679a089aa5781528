"""Helpers for the black-box tests of the API methods: stubs, statuses and key material built
in the test (the node makes its own identity keys only once its P2P side asks for them)."""
import grpc
import pytest

import dropnote_pb2
import dropnote_pb2_grpc

DILITHIUM_PUBLIC = 2592
DILITHIUM_PRIVATE = 4896
# RFC 8032 test 1: a seed and the public key derived from it (a valid curve point).
ED25519_SEED = bytes.fromhex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60")
ED25519_PUBLIC = bytes.fromhex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a")
# y = p: 32 bytes that are no canonical point encoding.
NOT_A_POINT = b"\xed" + b"\xff" * 30 + b"\x7f"

MISSING_KEY = "Proto3 does not have required keys. No compiler support. Missing key: "
BAD_PRIVATE = "Could not deserialize a private key"
BAD_PUBLIC = "Could not deserialize a public key"


def read_failure(table: str) -> str:
    """The brain's answer to a failed read of one row."""
    return f"Database error: Database operation error: Read on table {table}"


def client_service(node, channel=None):
    return dropnote_pb2_grpc.DropnoteClientServiceStub(channel or node.channel())


def status_of(call):
    """Runs a call that must fail; returns its (code, details)."""
    with pytest.raises(grpc.RpcError) as failure:
        call()
    return failure.value.code(), failure.value.details()


def filled(size: int, start: int = 1) -> bytes:
    return bytes((start + 7 * i) % 256 for i in range(size))


def public_keys(dilithium=None, ed25519=ED25519_PUBLIC, start=1):
    return dropnote_pb2.ContactPublicKeysProto(
        dilithium=filled(DILITHIUM_PUBLIC, start) if dilithium is None else dilithium, ed25519=ed25519)


def contact_card(contact_id: str, name: str, start: int = 1, **keys) -> dropnote_pb2.SelfContactPublicProto:
    """A contact card as another user's node would share it."""
    return dropnote_pb2.SelfContactPublicProto(contact_id=contact_id, name=name,
                                               public_keys=public_keys(start=start, **keys))


def identity(contact_id="me", name="Me") -> dropnote_pb2.SelfContactProto:
    """A whole identity with both key sets, as an export from another device."""
    return dropnote_pb2.SelfContactProto(id=contact_id, name=name, keys=dropnote_pb2.ContactKeysProto(
        public_keys=public_keys(),
        private_keys=dropnote_pb2.ContactPrivateKeysProto(dilithium=filled(DILITHIUM_PRIVATE, 3),
                                                          ed25519=ED25519_SEED)))


def restart_with_identity(node, socket_dir, contact: "dropnote_pb2.SelfContactProto"):
    """Stops `node`, stores `contact` as its self contact straight in its database file, and
    starts a node again on the same files. The caller stops the returned node."""
    import sqlite3
    from pathlib import Path

    from conftest import Node

    # The node's own keys must exist first, or the next start makes them with a new self contact.
    assert node.dropnote_service().WaitForReady(dropnote_pb2.WaitForReadyRequest(), timeout=20).ready
    node.stop()
    db = sqlite3.connect(node.workdir / "db" / "dropnote.db")
    keys = contact.keys
    with db:
        db.execute("INSERT OR REPLACE INTO self_contact (id, contact_id, name, dilithium_private_key, "
                   "dilithium_public_key, ed25519_private_key, ed25519_public_key) VALUES (1, ?, ?, ?, ?, ?, ?)",
                   (contact.id, contact.name, keys.private_keys.dilithium, keys.public_keys.dilithium,
                    keys.private_keys.ed25519, keys.public_keys.ed25519))
    db.close()
    Path(node.api_socket).unlink(missing_ok=True)
    again = Node(node.workdir, socket_dir, [])
    again.start_bridge()
    again.wait_for_api()
    return again
