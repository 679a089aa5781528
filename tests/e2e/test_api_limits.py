"""The API against hostile local clients: other users of the machine, connection floods,
descriptor exhaustion and oversized requests. Each test prints the node's descriptor count and
resident memory (pytest -s shows them)."""
import json
import os
import subprocess
import time

import grpc
import pytest

import dropnote_pb2
import nodestatus_pb2
from conftest import HERE, NETNS, NODEJS, PYTHON, grpc_frame, h2_request, wait_until
from test_api_server import ALL_PATHS, LIMIT, filler

API_CONNECTIONS = 64  # the API's connection limit

CALLER = HERE / "api_caller.py"
OTHER_USERS = [65534, 1000]  # nobody, and an ordinary desktop user


def node_figures(node) -> dict:
    """The node's open descriptors and resident memory in KiB, from /proc."""
    fds = len(os.listdir(f"/proc/{node.pid}/fd"))
    status = open(f"/proc/{node.pid}/status").read()
    rss = next(int(line.split()[1]) for line in status.splitlines() if line.startswith("VmRSS:"))
    return {"fds": fds, "rss_kib": rss}


def measured_env() -> dict:
    """The sanitizer build keeps freed memory in a quarantine of 256 MiB, which would count as
    resident memory; a small one makes the figures those of the node itself."""
    options = os.environ.get("ASAN_OPTIONS", "")
    return {"ASAN_OPTIONS": f"{options}:quarantine_size_mb=4".lstrip(":")}


def report(what: str, node) -> dict:
    figures = node_figures(node)
    print(f"\n{what}: {figures['fds']} descriptors, {figures['rss_kib'] // 1024} MiB resident")
    return figures


def call_every_method_as(node, uid: int) -> dict:
    """Runs api_caller.py inside the node's namespace as `uid`; returns path -> status code name."""
    command = [str(NETNS), "--join", str(node.pid), "setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups",
               PYTHON, str(CALLER), "127.0.0.1:50051"]
    done = subprocess.run(command, input=json.dumps(ALL_PATHS), capture_output=True, text=True, timeout=60, cwd="/")
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


@pytest.mark.parametrize("uid", OTHER_USERS)
def test_another_user_is_denied_every_method_while_the_own_user_is_served(launch_node, uid):
    node = launch_node(all_users=True)
    node.dropnote_service().WaitForReady(dropnote_pb2.WaitForReadyRequest(), timeout=30)

    # Its connections close as soon as they are accepted: its client sees no status of the node.
    codes = call_every_method_as(node, uid)
    assert codes == {path: "UNAVAILABLE" for path in ALL_PATHS}
    refusals = [line for line in node.log_lines("WARN") if f"belongs to uid {uid}" in line]
    assert refusals and "127.0.0.1:" in refusals[0], node.stdout()

    # The node's own user (uid 0 inside the namespace), over TCP like the other user.
    own = call_every_method_as(node, 0)
    assert own["/api.DropnoteService/GetVersion"] == "OK"
    assert own["/api.DropnoteService/GetFullSelfContact"] == "OK"
    assert own["/nodestatus.NodeStatusService/HealthCheck"] == "OK"
    assert "PERMISSION_DENIED" not in own.values()
    report("after both users' calls", node)

    # Connections of the other user cannot crowd out the node's own user.
    flood = subprocess.Popen([str(NETNS), "--join", str(node.pid), "setpriv", f"--reuid={uid}", f"--regid={uid}",
                              "--clear-groups", PYTHON, str(FLOOD), "127.0.0.1", "50051", "200", "3"],
                             stdout=subprocess.PIPE, text=True, cwd="/")
    assert flood.stdout.readline().startswith("held")
    held = report(f"while uid {uid} holds 200 connections", node)
    assert health_check_seconds(node) < 1.0
    assert held["fds"] < 64
    assert finish_flood(flood)["closed_by_peer"] >= 200


RAPID_RESET = HERE / "rapid_reset.py"
RAPID_RESET_PAIRS = 200_000
# What another user's flood may cost: nothing but the accepts (the allocator's noise).
RAPID_RESET_GROWTH_MIB = 16


def test_another_users_rapid_reset_flood_costs_the_node_nothing(launch_node):
    node = launch_node(all_users=True, env=measured_env())
    node.dropnote_service().WaitForReady(dropnote_pb2.WaitForReadyRequest(), timeout=30)
    for _ in range(20):  # the node settles, and the owner's calls are part of the baseline
        health_check_seconds(node)
    before = report("before the flood", node)
    flood = subprocess.Popen([str(NETNS), "--join", str(node.pid), "setpriv", "--reuid=65534", "--regid=65534",
                              "--clear-groups", PYTHON, str(RAPID_RESET), "127.0.0.1", "50051",
                              str(RAPID_RESET_PAIRS), "10"], stdout=subprocess.PIPE, text=True, cwd="/")
    slowest = 0.0
    while flood.poll() is None:
        slowest = max(slowest, health_check_seconds(node))
        time.sleep(1)
    tally = json.loads(flood.stdout.read().strip().splitlines()[-1])
    time.sleep(1)
    after = report(f"after the flood ({tally}); slowest HealthCheck {slowest:.3f} s", node)
    peak = peak_rss_kib(node)
    print(f"peak {peak // 1024} MiB resident")
    assert tally["pairs"] > 0 and tally["connections"] > 0, tally
    assert slowest < 1.0
    assert (peak - before["rss_kib"]) // 1024 < RAPID_RESET_GROWTH_MIB
    assert after["fds"] - before["fds"] < 8


H2BIG = HERE / "h2big.mjs"


def peak_rss_kib(node) -> int:
    status = open(f"/proc/{node.pid}/status").read()
    return next(int(line.split()[1]) for line in status.splitlines() if line.startswith("VmHWM:"))


# What the API may make the node grow by for requests in flight. grpc's memory quota cancels a
# call only once its reclaimer runs, and until then each call may take in up to its stream window
# (16 MiB): 8 calls x 16 MiB, plus the allocator's slack. On a loaded 2-core machine up to 121 MiB
# were measured for 2 GiB announced; buffering the requests whole would be 2 GiB.
REQUEST_GROWTH_BOUND_MIB = 160


@pytest.mark.parametrize("count, size", [(1, 1 << 30), (8, 256 << 20)])
def test_oversized_requests_are_refused_while_they_arrive(launch_node, count, size):
    node = launch_node(env=measured_env())
    before = report("before the requests", node)
    senders = [subprocess.Popen([NODEJS, str(H2BIG), node.api_socket, "/api.DropnoteService/CreateDropnote", str(size)],
                                stdout=subprocess.PIPE, text=True) for _ in range(count)]
    answers = [json.loads(sender.communicate(timeout=120)[0]) for sender in senders]
    peak = peak_rss_kib(node)
    report("after them", node)
    sent = sum(answer["sent"] for answer in answers)
    print(f"peak {peak // 1024} MiB resident; {sent >> 20} MiB of {count * size >> 20} MiB sent before the refusals")
    for answer in answers:
        assert answer["sent"] < size and (answer["rstCode"] or answer["trailers"]), answer
    assert (peak - before["rss_kib"]) // 1024 < REQUEST_GROWTH_BOUND_MIB
    # A message just over the limit still gets its OUT_OF_RANGE answer, and the API serves on.
    status = h2_request(node, "/api.DropnoteService/CreateDropnote", grpc_frame(filler(LIMIT + 1)))
    assert (status["trailers"] or status["headers"] or {}).get("grpc-status") == "11", status
    assert node.dropnote_service().GetVersion(dropnote_pb2.GetVersionRequest(), timeout=10).version == "0.2.0"


FLOOD = HERE / "tcp_flood.py"


def start_flood(node, host, port, count, seconds, *options):
    """Runs tcp_flood.py inside `node`'s namespace; returns the process once its connections are open."""
    flood = subprocess.Popen([str(NETNS), "--join", str(node.pid), PYTHON, str(FLOOD), host, str(port), str(count),
                              str(seconds), *options], stdout=subprocess.PIPE, text=True)
    held = flood.stdout.readline()
    assert held.startswith("held"), held
    return flood


def finish_flood(flood) -> dict:
    out, _ = flood.communicate(timeout=120)
    assert flood.returncode == 0
    return json.loads(out.strip().splitlines()[-1])


def health_check_seconds(node) -> float:
    """How long a HealthCheck on a fresh connection takes to answer."""
    with grpc.insecure_channel(f"unix:{node.api_socket}",
                               options=[("grpc.use_local_subchannel_pool", 1)]) as channel:
        started = time.monotonic()
        node.node_status_service(channel).HealthCheck(nodestatus_pb2.HealthCheckRequest(), timeout=5)
        return time.monotonic() - started


def test_api_answers_within_a_second_after_1500_held_connections_close(launch_node):
    # A common desktop limit, which 1,500 connections would exhaust if the API let them all in.
    node = launch_node(nofile=(1024, 1024))
    report("before the flood", node)
    flood = start_flood(node, "127.0.0.1", 50051, 1500, 3)
    held = report("while 1,500 connections are held", node)
    tally = finish_flood(flood)
    print(f"flood: {tally}")
    assert held["fds"] < API_CONNECTIONS + 64
    seconds = wait_until(lambda: health_check_seconds(node) if _answers(node) else None, 10, interval=0.1,
                         what="the API to answer after the flood")
    report(f"after the flood (HealthCheck in {seconds:.3f} s)", node)
    assert seconds < 1.0
    assert any(f"API connection limit of {API_CONNECTIONS} reached" in line for line in node.log_lines("WARN"))


def _answers(node) -> bool:
    try:
        health_check_seconds(node)
        return True
    except grpc.RpcError:
        return False


def test_soft_descriptor_limit_is_raised_to_the_hard_one(launch_node):
    node = launch_node(nofile=(256, 8192))
    limits = open(f"/proc/{node.pid}/limits").read()
    line = next(line for line in limits.splitlines() if line.startswith("Max open files"))
    assert line.split()[3:5] == ["8192", "8192"], line
