"""The API against hostile local clients: other users of the machine, connection floods,
descriptor exhaustion and oversized requests. Each test prints the node's descriptor count and
resident memory (pytest -s shows them)."""
import json
import os
import subprocess

import pytest

import dropnote_pb2
from conftest import NETNS, PYTHON, HERE, wait_until
from test_api_server import ALL_PATHS

CALLER = HERE / "api_caller.py"
OTHER_USERS = [65534, 1000]  # nobody, and an ordinary desktop user


def node_figures(node) -> dict:
    """The node's open descriptors and resident memory in KiB, from /proc."""
    fds = len(os.listdir(f"/proc/{node.pid}/fd"))
    status = open(f"/proc/{node.pid}/status").read()
    rss = next(int(line.split()[1]) for line in status.splitlines() if line.startswith("VmRSS:"))
    return {"fds": fds, "rss_kib": rss}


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

    codes = call_every_method_as(node, uid)
    assert codes == {path: "PERMISSION_DENIED" for path in ALL_PATHS}
    refusals = [line for line in node.log_lines("WARN") if f"belongs to uid {uid}" in line]
    assert refusals and "127.0.0.1:" in refusals[0], node.stdout()

    # The node's own user (uid 0 inside the namespace), over TCP like the other user.
    own = call_every_method_as(node, 0)
    assert own["/api.DropnoteService/GetVersion"] == "OK"
    assert own["/api.DropnoteService/GetFullSelfContact"] == "OK"
    assert own["/nodestatus.NodeStatusService/HealthCheck"] == "OK"
    assert "PERMISSION_DENIED" not in own.values()
    report("after both users' calls", node)
