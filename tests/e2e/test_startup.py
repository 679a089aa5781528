"""Command line and start-up of dropnote_be, black-box, each run in a network namespace of its own."""
import os
import re
import signal
import subprocess
import time
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
BINARY = os.environ.get("DROPNOTE_BE", str(REPO / "build" / "asan" / "dropnote_be" / "dropnote_be"))
ANSI = re.compile(r"\x1b\[[0-9;]*m")


def run_cli(args, cwd, env=None):
    """A run that ends by itself (help, version, refused arguments)."""
    return subprocess.run([BINARY, *args], cwd=cwd, env=env, capture_output=True, text=True, timeout=30)


def run_node(args, cwd, env=None, until="Spawning the brain", timeout=30.0, before=""):
    """Starts the node in a private network namespace (loopback only), after the shell commands
    `before` in that namespace, reads its output until a line containing `until` appears or it
    exits, then stops it. Returns (exit status or None, stdout, stderr)."""
    env = dict(os.environ if env is None else env)
    env["NO_COLOR"] = "1"
    script = f'ip link set lo up && {before} exec "$@"'
    proc = subprocess.Popen(["unshare", "-rn", "sh", "-c", script, "sh", BINARY, *args], cwd=cwd, env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True)
    lines = []
    deadline = time.monotonic() + timeout
    try:
        while time.monotonic() < deadline:
            line = proc.stdout.readline()
            if not line:  # output closed: the node is ending by itself
                try:
                    proc.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    pass
                break
            lines.append(ANSI.sub("", line))
            if until and until in line:
                time.sleep(0.3)  # let the steps after the awaited line finish
                break
        status = proc.poll()
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
        out, err = proc.communicate(timeout=10)
    return status, "".join(lines) + ANSI.sub("", out or ""), err


def test_version_and_help(tmp_path):
    version = run_cli(["--version"], tmp_path)
    assert version.returncode == 0 and version.stdout.strip() == "dropnote_be 0.2.0"
    short = run_cli(["-V"], tmp_path)
    assert short.stdout.strip() == "dropnote_be 0.2.0"
    help_text = run_cli(["--help"], tmp_path)
    assert help_text.returncode == 0
    for option, value_name, text in [
        ("--db-path", "DB_PATH", "Path to the SQLite database file"),
        ("--address", "ADDRESS", "IP address for the API server to listen on"),
        ("--port", "PORT", "Port for the API server to listen on"),
        ("--network-mode", "NETWORK_MODE", "Network mode (public or private)"),
        ("--output-dir", "OUTPUT_DIR", "Directory for storing received files"),
    ]:
        assert option in help_text.stdout and value_name in help_text.stdout and text in help_text.stdout


@pytest.mark.parametrize("args", [
    ["--port", "65536"], ["-p", "abc"], ["-p", "-5"], ["--network-mode", "Internet"], ["-n", "public"],
    ["--no-such-option"], ["--port"], ["stray"],
])
def test_bad_arguments_exit_2_before_anything_runs(tmp_path, args):
    result = run_cli(args, tmp_path)
    assert result.returncode == 2
    assert result.stderr.strip()
    assert result.stdout == ""
    assert not (tmp_path / "args.txt").exists()


def test_network_mode_error_lists_the_values(tmp_path):
    result = run_cli(["-n", "Internet"], tmp_path)
    assert "internet" in result.stderr and "local-network" in result.stderr


def test_defaults_write_args_txt_byte_for_byte_and_log_in_order(tmp_path):
    status, out, err = run_node([], tmp_path)
    assert status is None, err  # still running when stopped
    assert (tmp_path / "args.txt").read_bytes() == (
        b'Command line arguments:\n  db_path: None\n  address: "127.0.0.1"\n  port: 50051\n  output_dir: "."\n')
    expected = [
        r"dropnote v0\.2\.0 starting with instance id [0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}",
        r"Output directory: \.",
        r"Starting API server on 127\.0\.0\.1:50051",
        r"Server listening on 127\.0\.0\.1:50051",
        r"Spawning the brain",
    ]
    positions = []
    for pattern in expected:
        match = re.search(r" INFO root: dropnote_be: " + pattern, out)
        assert match, f"{pattern!r} not in:\n{out}"
        positions.append(match.start())
    assert positions == sorted(positions)


def test_the_lines_of_start_up_steps_are_inside_the_root_span(tmp_path):
    status, out, err = run_node([], tmp_path, until="Starting P2P event loop")
    assert status is None, err
    for target, text in [
        ("dropnote_be::library::p2p_node", "Setup: Creating new P2P node"),
        ("dropnote_be::library::sqlite::migrations", "Current DB version: 1.12.0"),
        ("dropnote_be::library::p2p_node::event_loop", "Setup: Running P2P node"),
        ("dropnote_be::library::p2p_node::event_loop", "Setup: Requesting keys from brain"),
        ("dropnote_be::library::p2p_node::event_loop", "Setup: Received keys from brain"),
        ("dropnote_be::library::p2p_node::event_loop", "Local peer id: 12D3KooW"),
        ("dropnote_be::library::p2p_node::event_loop", "Starting P2P event loop"),
    ]:
        lines = [line for line in out.splitlines() if text in line]
        assert len(lines) == 1, (text, out)
        assert f" INFO root: {target}: {text}" in lines[0], lines[0]


def test_a_swarm_that_cannot_be_built_stops_start_up(tmp_path):
    # The internet swarm's settings do not parse: its bootstrap list names no peer.
    env = dict(os.environ, DROPNOTE_TEST_BOOTSTRAP="/ip4/127.0.0.1/tcp/9", DROPNOTE_TEST_DNS_UPSTREAM="127.0.0.1:53")
    status, out, err = run_node(["-n", "internet"], tmp_path, env=env, until=None)
    assert status == 1, (out, err)
    assert err.startswith('Event loop creation to succeed: Generic { msg: "Unable to create swarm from factory", '
                          "source: "), err
    assert "Local peer id: " in out and "Starting P2P event loop" not in out


def test_each_start_draws_a_new_instance_id_and_rewrites_args_txt(tmp_path):
    ids = []
    for port in ("50051", "010"):
        _, out, _ = run_node(["-p", port], tmp_path)
        ids.append(re.search(r"instance id (\S+)", out).group(1))
    assert ids[0] != ids[1]
    assert "  port: 10\n" in (tmp_path / "args.txt").read_text()  # decimal, and the second run's


def test_tilde_database_path_creates_directories_and_shows_the_expanded_path(tmp_path):
    home = tmp_path / "home"
    home.mkdir()
    env = dict(os.environ, HOME=str(home))
    status, _, err = run_node(["-d", "~/a/b/x.db", "-o", "out"], tmp_path, env=env)
    assert status is None, err
    assert (home / "a" / "b").is_dir()
    text = (tmp_path / "out" / "args.txt").read_text()
    assert f'  db_path: Some("{home}/a/b/x.db")\n' in text
    assert '  output_dir: "out"\n' in text


def test_variables_in_paths(tmp_path):
    env = {k: v for k, v in os.environ.items() if k != "NOPE"}
    status, _, err = run_node(["-o", "$NOPE"], tmp_path, env=env)
    assert status == 1
    assert err.startswith("Failed to expand output directory")
    status, _, err = run_node(["-o", "${NOPE:-out}"], tmp_path, env=env)
    assert status is None, err
    assert (tmp_path / "out" / "args.txt").is_file()


@pytest.mark.parametrize("address", ["::1", "localhost", "1.2.3", "[::1"])
def test_addresses_that_are_not_socket_addresses_stop_start_up(tmp_path, address):
    status, out, err = run_node(["-a", address], tmp_path)
    assert status == 1
    assert err.startswith("Cannot parse address"), err
    assert f"Starting API server on {address}:50051" in out


def test_bracketed_ipv6_address_starts(tmp_path):
    status, out, err = run_node(["-a", "[::1]"], tmp_path)
    assert status is None, err
    assert "Server listening on [::1]:50051" in out


def test_a_taken_quic_port_stops_start_up_with_the_error(tmp_path):
    # Another socket holds UDP 24256 in the node's namespace before the node starts.
    hold = ("/usr/bin/python3 -c 'import socket, time; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); "
            "s.bind((\"0.0.0.0\", 24256)); time.sleep(15)' >/dev/null 2>&1 & sleep 0.5;")
    status, out, err = run_node([], tmp_path, until=None, before=hold)
    assert status == 1, (out, err)
    assert "in use" in err, err
    assert "Starting P2P event loop" in out


def test_a_database_that_cannot_be_opened_ends_the_node_with_status_1_and_its_message(tmp_path):
    # A folder where the database file should be: SQLite cannot open it.
    (tmp_path / "db").mkdir()
    status, out, err = run_node(["-d", str(tmp_path / "db")], tmp_path)
    assert status == 1, (status, err)  # an exit, not a crash (abort() would end by a signal)
    assert err.startswith("Failed to initialize database: SqliteFailure { code: 14"), err
    assert "Spawning the brain" not in out


def damage_an_index(db_path: Path):
    """Overwrites the root page of one index with garbage: the database still opens, and only a
    check (or a query through that index) finds the damage."""
    import sqlite3
    db = sqlite3.connect(db_path)
    db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    page_size = db.execute("PRAGMA page_size").fetchone()[0]
    name, root = db.execute("SELECT name, rootpage FROM sqlite_master WHERE type = 'index' AND rootpage > 1 "
                            "ORDER BY rootpage DESC LIMIT 1").fetchone()
    db.close()
    with open(db_path, "r+b") as f:
        f.seek((root - 1) * page_size)
        f.write(b"\xa5" * page_size)
    return name


@pytest.mark.parametrize("state", ["empty", "damaged"])
def test_an_empty_or_damaged_database_is_reported_at_start_with_its_path(tmp_path, state):
    db = tmp_path / "node.db"
    if state == "empty":
        db.touch()
    else:
        status, out, err = run_node(["-d", str(db)], tmp_path)
        assert "Spawning the brain" in out, (out, err)
        damage_an_index(db)
    size = db.stat().st_size
    status, out, err = run_node(["-d", str(db)], tmp_path)
    errors = [line for line in out.splitlines() if " ERROR " in line and str(db) in line]
    assert errors, (out, err)
    assert ("is empty" if state == "empty" else "failed its quick check") in errors[0], errors
    assert db.exists() and (state == "empty" or db.stat().st_size == size)  # nothing replaced or removed
    # A sound database says nothing of the kind.
    if state == "empty":
        status, out, err = run_node(["-d", str(db)], tmp_path)
        assert "Spawning the brain" in out and not [l for l in out.splitlines() if " ERROR " in l], out
