"""The gRPC server as a client sees it: routing, the call-level faults, decoding, the four
methods that answer without storage, readiness waiting and a port already taken."""
import subprocess
import time

import grpc
import pytest

import dropnote_pb2
import nodestatus_pb2
from conftest import NETNS, grpc_frame, h2_request, wait_until

LIMIT = 4 * 1024 * 1024

DROPNOTE_METHODS = [
    "WaitForReady", "GetFullSelfContact", "UpdateIdentity", "SharePublicSelfContact", "RegisterContact",
    "GetContactName", "GetContactNames", "GetVersion", "Shutdown", "GetDropnote", "CreateDropnote",
    "UpdateDropnote", "DeleteDropnote", "GetAllDropnotes", "GetContact", "GetAllContacts", "UpdateContact",
    "DeleteContact", "UpdateSelfContactName", "GetSelfContactDisplay",
]
CLIENT_METHODS = [
    "GetNodePeerId", "StoreRemoteDropnote", "UpdateRemoteDropnote", "GetRemoteDropnote", "ListRemoteDropnotes",
    "GetAllRemoteDropnotes", "DeleteRemoteDropnote", "StorePendingFile", "GetPendingFile", "ListPendingFiles",
    "GetAllPendingFiles", "DeletePendingFile", "ListReceivedFiles", "DeleteReceivedFile",
]
ALL_PATHS = ([f"/api.DropnoteService/{m}" for m in DROPNOTE_METHODS]
             + [f"/nodestatus.NodeStatusService/{m}" for m in ("GetNodeStatus", "HealthCheck")]
             + [f"/api.DropnoteClientService/{m}" for m in CLIENT_METHODS])

UNKNOWN_METHOD_ANSWER = {":status": 200, "content-type": "application/grpc", "grpc-status": "12"}


def varint(n: int) -> bytes:
    out = bytearray()
    while True:
        byte, n = n & 0x7F, n >> 7
        out.append(byte | (0x80 if n else 0))
        if not n:
            return bytes(out)


def field(number: int, wire_type: int, payload: bytes = b"") -> bytes:
    if wire_type == 2:
        payload = varint(len(payload)) + payload
    return varint(number << 3 | wire_type) + payload


def filler(size: int) -> bytes:
    """A message of exactly `size` bytes made of one unknown bytes field (number 15)."""
    for length_bytes in range(1, 6):
        payload = size - 1 - length_bytes
        if len(varint(payload)) == length_bytes:
            return field(15, 2, b"\0" * payload)
    raise ValueError(size)


def status_of(call):
    with pytest.raises(grpc.RpcError) as failure:
        call()
    return failure.value.code(), failure.value.details()


def test_fixed_answers_and_shutdown_keeps_serving(shared_node):
    service = shared_node.dropnote_service()
    assert service.GetVersion(dropnote_pb2.GetVersionRequest()).version == "0.2.0"
    health = shared_node.node_status_service().HealthCheck(nodestatus_pb2.HealthCheckRequest())
    assert (health.healthy, health.status_message) == (True, "OK")
    assert service.Shutdown(dropnote_pb2.ShutdownRequest()).success is True
    time.sleep(0.3)
    assert shared_node.alive()
    assert service.GetVersion(dropnote_pb2.GetVersionRequest()).version == "0.2.0"


def test_field_less_requests_ignore_unknown_fields(shared_node):
    body = field(1, 0, varint(7)) + field(2, 2, b"anything") + field(99, 5, b"\0\0\0\0")
    answer = nodestatus_pb2.HealthCheckResponse.FromString(
        shared_node.raw_call("/nodestatus.NodeStatusService/HealthCheck", body))
    assert answer.healthy and answer.status_message == "OK"


@pytest.mark.parametrize("path", [
    "/api.DropnoteService/NoSuchMethod",
    "/no.SuchService/GetVersion",
    "/api.DropnoteService/",
    "/api.DropnoteService/GetVersion/extra",
    "/api.dropnoteservice/getversion",
    "/api.DropnoteService/getVersion",
    "/nodestatus.NodeStatusService/Shutdown",
    "/api.DropnoteClientService/GetVersion",
    "/",
])
def test_unknown_method_answer_is_status_alone(shared_node, path):
    answer = h2_request(shared_node, path, grpc_frame(b""))
    assert answer["headers"] == UNKNOWN_METHOD_ANSWER
    assert answer["trailers"] is None and answer["bodyLength"] == 0


def test_query_part_of_the_path_is_ignored(shared_node):
    answer = h2_request(shared_node, "/api.DropnoteService/GetVersion?x=1", grpc_frame(b""))
    assert answer["trailers"] == {"grpc-status": "0"} and answer["bodyLength"] > 0


def test_every_method_path_reaches_its_decoder(shared_node):
    # A key with field number 0 is malformed for every request type, so each of the 36 paths must
    # answer with the decoder's refusal, never with the unknown-method answer.
    channel = shared_node.channel()
    for path in ALL_PATHS:
        code, details = status_of(lambda: shared_node.raw_call(path, b"\x00\x01", channel=channel))
        assert code == grpc.StatusCode.INTERNAL, path
        assert details.startswith("failed to decode Protobuf message: "), (path, details)


@pytest.mark.parametrize("body, headers, status, text", [
    pytest.param(b"", {}, "13", "Missing request message.", id="empty body"),
    pytest.param(grpc_frame(b"ab", length=5), {}, "13", None, id="body ends inside the message"),
    pytest.param(grpc_frame(b"", flag=1), {}, "13", None, id="compressed flag without encoding"),
    pytest.param(grpc_frame(b""), {"grpc-encoding": "gzip"}, "12", "gzip", id="gzip"),
    pytest.param(grpc_frame(b""), {"grpc-encoding": "deflate"}, "12", "deflate", id="deflate"),
    pytest.param(grpc_frame(filler(LIMIT + 1)), {}, "11", str(LIMIT + 1), id="one byte over 4 MiB"),
])
def test_call_level_faults(shared_node, body, headers, status, text):
    answer = h2_request(shared_node, "/nodestatus.NodeStatusService/HealthCheck", body, headers)
    assert answer["status"] == 200
    assert answer["headers"]["grpc-status"] == status, answer
    assert answer["bodyLength"] == 0
    if text is not None:
        assert text in answer["headers"]["grpc-message"], answer
    if status == "11":
        assert str(LIMIT) in answer["headers"]["grpc-message"]


def test_message_of_exactly_4_mib_is_decoded_and_answers_are_never_compressed(shared_node):
    answer = h2_request(shared_node, "/nodestatus.NodeStatusService/HealthCheck", grpc_frame(filler(LIMIT)),
                        {"grpc-accept-encoding": "gzip,deflate"})
    assert answer["trailers"] == {"grpc-status": "0"}, answer
    assert "grpc-encoding" not in answer["headers"]
    assert answer["bodyLength"] == 5 + len(nodestatus_pb2.HealthCheckResponse(
        healthy=True, status_message="OK").SerializeToString())


@pytest.mark.parametrize("path, body, message", [
    pytest.param("/api.DropnoteService/CreateDropnote", field(1, 0, varint(1)),
                 "failed to decode Protobuf message: CreateDropnoteRequest.title: invalid wire type VARINT"
                 " (expected LEN)", id="wrong wire type"),
    pytest.param("/api.DropnoteService/UpdateSelfContactName", field(1, 2, b"\xc3\x28"),
                 "failed to decode Protobuf message: UpdateSelfContactNameRequest.name: string is not valid UTF-8",
                 id="string not UTF-8"),
    pytest.param("/api.DropnoteService/UpdateIdentity",
                 field(1, 2, field(3, 2, field(1, 2, field(1, 5, b"\0\0\0\0")))),
                 "failed to decode Protobuf message: ContactPublicKeysProto.dilithium: ContactKeysProto.public_keys:"
                 " SelfContactProto.keys: UpdateIdentityRequest.self_contact: invalid wire type I32 (expected LEN)",
                 id="nested key field, innermost step first"),
])
def test_decode_faults_name_the_field_path(shared_node, path, body, message):
    code, details = status_of(lambda: shared_node.raw_call(path, body))
    assert (code, details) == (grpc.StatusCode.INTERNAL, message)


def test_wait_for_ready_keeps_25_callers_and_refuses_the_26th(launch_node):
    node = launch_node(env={"DROPNOTE_TEST_HOLD_P2P_SETUP": "1"})
    request = dropnote_pb2.WaitForReadyRequest()
    # One client per connection; the node never becomes ready, so waiting callers stay waiting.
    channels = [node.channel() for _ in range(26)]
    calls = [node.dropnote_service(channel).WaitForReady.future(request) for channel in channels]

    refused = wait_until(lambda: [c for c in calls if c.done()], 20, what="one caller to be refused")
    assert len(refused) == 1
    assert (refused[0].code(), refused[0].details()) == (grpc.StatusCode.RESOURCE_EXHAUSTED, "Too many requests")
    waiting = [c for c in calls if c is not refused[0]]

    # Waiting calls hold no one up: another call on a waiting caller's connection answers meanwhile.
    assert node.dropnote_service(channels[0]).GetVersion(dropnote_pb2.GetVersionRequest()).version == "0.2.0"
    time.sleep(0.5)
    assert not any(c.done() for c in waiting)

    # A caller that gives up frees its place: a newcomer waits instead of being refused.
    waiting[0].cancel()

    def newcomer_is_kept():
        call = node.dropnote_service().WaitForReady.future(request)
        try:
            call.result(timeout=1.0)
        except grpc.FutureTimeoutError:
            return call
        except grpc.RpcError:
            assert call.code() == grpc.StatusCode.RESOURCE_EXHAUSTED
            return None
        raise AssertionError("WaitForReady answered although the node is not ready")

    newcomer = wait_until(newcomer_is_kept, 20, interval=0.2, what="a freed place among the waiters")
    assert not any(c.done() for c in waiting[1:])
    newcomer.cancel()


def api_errors(node):
    """ERROR lines of the API server (a first start also logs the keys that are not there yet)."""
    return [line for line in node.log_lines("ERROR") if "dropnote_be::core::api_server" in line]


def test_port_already_taken_leaves_the_node_running_without_api(launch_node, lab):
    # Another process holds the API port in the node's namespace. (A second node there would also
    # find the node's own fixed QUIC port taken, which stops start-up.)
    [host] = lab(1)
    holder = subprocess.Popen([str(NETNS), "--join", str(host.pid), "/usr/bin/python3", "-c",
                               "import socket, time\n"
                               "s = socket.socket(); s.bind(('127.0.0.1', 50051)); s.listen(); print('bound', flush=True)\n"
                               "time.sleep(120)"], stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline().strip() == "bound"
        node = launch_node(join=host, wait_for_api=False)
        wait_until(lambda: api_errors(node), 30, what="the bind failure to be logged")
        time.sleep(1.0)
        assert node.alive()
        errors = api_errors(node)
        assert len(errors) == 1, node.stdout()
        assert "127.0.0.1:50051" in errors[0] and "Address already in use" in errors[0]
        assert "Server listening on 127.0.0.1:50051" in node.stdout()
        assert node.stderr() == ""
        assert holder.poll() is None  # the other process still owns the port
    finally:
        holder.kill()
        holder.wait()


def test_address_that_is_not_local_leaves_the_node_running_without_api(launch_node):
    node = launch_node("--address", "10.9.9.9", wait_for_api=False)
    wait_until(lambda: api_errors(node), 30, what="the bind failure to be logged")
    time.sleep(0.5)
    assert node.alive()
    errors = api_errors(node)
    assert len(errors) == 1 and "10.9.9.9:50051" in errors[0] and "Cannot assign requested address" in errors[0]
