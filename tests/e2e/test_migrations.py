"""A node started on a database file written by an early version (schema 1.0.0) migrates it step
by step, then serves the API with the migrated rows; a file whose data a migration refuses stops
the node at start, and after the conflict is removed the next start resumes where it stopped."""
import os
import re
import shutil
import sqlite3
import subprocess
from pathlib import Path

import dropnote_pb2 as pb
import nodestatus_pb2
from conftest import DROPNOTE_BE, START_TIMEOUT, Node, wait_until

SCHEMA_1_0_0 = """
CREATE TABLE schema_version (version TEXT NOT NULL);
CREATE TABLE dropnotes (
    id TEXT PRIMARY KEY, title TEXT NOT NULL, description TEXT,
    created_at TEXT NOT NULL, updated_at TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'active' CHECK (status IN ('active', 'paused')),
    access_type TEXT NOT NULL);
CREATE TABLE dropnote_audience (
    dropnote_id TEXT NOT NULL, peer_id TEXT NOT NULL, created_at TEXT NOT NULL,
    PRIMARY KEY (dropnote_id, peer_id),
    FOREIGN KEY (dropnote_id) REFERENCES dropnotes(id) ON DELETE CASCADE);
CREATE TABLE contacts (id TEXT PRIMARY KEY, name TEXT NOT NULL, created_at TEXT NOT NULL, updated_at TEXT NOT NULL);
CREATE TABLE peers (
    id TEXT NOT NULL, peer_id TEXT NOT NULL, contact_id TEXT NOT NULL, multiaddr TEXT NOT NULL,
    is_active BOOLEAN NOT NULL, created_at TEXT NOT NULL, updated_at TEXT NOT NULL,
    PRIMARY KEY (id, contact_id),
    FOREIGN KEY (contact_id) REFERENCES contacts(id) ON DELETE CASCADE);
CREATE TABLE remote_dropnotes (id TEXT PRIMARY KEY, peer_id TEXT NOT NULL, dropnote_id TEXT NOT NULL, created_at TEXT NOT NULL);
CREATE TABLE pending_files (
    id TEXT PRIMARY KEY, file_path TEXT NOT NULL, target_dropnote_id TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'Pending' CHECK (status IN ('Pending', 'Sending', 'Sent', 'Rejected', 'Failed')),
    created_at TEXT NOT NULL,
    FOREIGN KEY (target_dropnote_id) REFERENCES remote_dropnotes(id));
CREATE TABLE node_keys (id INTEGER PRIMARY KEY, key_bytes BLOB NOT NULL);
INSERT INTO schema_version (version) VALUES ('1.0.0');
"""

# Contacts with peers, dropnotes of each access type with audiences, and a remote dropnote with
# a pending file (these made the first migrations fail before).
SEED = """
INSERT INTO contacts VALUES ('c-alice', 'Alice', '2024-01-01 10:00:00', '2024-01-01 10:00:00'),
                            ('c-bob', 'Bob', '2024-01-01 11:00:00', '2024-01-01 11:00:00');
INSERT INTO peers VALUES ('p-alice', '12D3KooWAliceAliceAlice', 'c-alice', '/ip4/192.0.2.1/tcp/24256', 1, 't', 't');
INSERT INTO dropnotes VALUES ('d-public', 'Public', 'anyone', 't', 't', 'active', 'public'),
                             ('d-friends', 'Friends', NULL, 't', 't', 'paused', 'audience'),
                             ('d-legacy', 'Legacy', '', 't', 't', 'active', 'private');
INSERT INTO dropnote_audience VALUES ('d-friends', 'c-alice', 't'), ('d-friends', 'c-bob', 't');
INSERT INTO remote_dropnotes VALUES ('r-1', '12D3KooWAliceAliceAlice', 'their-note', 't');
INSERT INTO pending_files VALUES ('f-1', '/home/me/a.txt', 'r-1', 'Pending', 't');
"""

APPLYING = re.compile(r"Applying migration: (.*) \((\S+) -> (\S+)\)$")
APPLIED = re.compile(r"Applied migration: (.*) \((\S+) -> (\S+)\)$")
VERSIONS = ["1.0.0", "1.1.0", "1.2.0", "1.3.0", "1.4.0", "1.5.0", "1.6.0", "1.7.0", "1.7.1", "1.8.0", "1.9.0",
            "1.10.0", "1.11.0", "1.12.0"]
LAST_STEP = "Applied migration: Remove peers table (1.11.0 -> 1.12.0)"


def make_database(path: Path, extra_sql: str = ""):
    path.parent.mkdir(parents=True)
    with sqlite3.connect(path) as db:
        db.execute("PRAGMA foreign_keys = ON")
        db.executescript(SCHEMA_1_0_0 + SEED + extra_sql)
    db.close()


def stored_version(path: Path) -> str:
    db = sqlite3.connect(path)
    try:
        return db.execute("SELECT version FROM schema_version").fetchone()[0]
    finally:
        db.close()


def migration_steps(stdout: str, unfinished=None):
    """(from, to) of each Applying line, checking that its Applied line follows before the next;
    only `unfinished` (a (from, to) pair) may have no Applied line, and only as the last one."""
    steps, open_step = [], None
    for line in stdout.splitlines():
        if match := APPLYING.search(line):
            assert open_step is None, f"{open_step} was not applied before {line}"
            open_step = match.groups()
        elif match := APPLIED.search(line):
            assert match.groups() == open_step, line
            steps.append(open_step[1:])
            open_step = None
    assert (open_step and open_step[1:]) == unfinished, f"{open_step} was not applied"
    return steps


def start_on(database: Path, tmp_path: Path, socket_dir: Path, name: str) -> Node:
    workdir = tmp_path / name
    (workdir / "db").mkdir(parents=True)
    shutil.copy(database, workdir / "db" / "dropnote.db")
    return Node(workdir, socket_dir, [])


def run_to_exit(database: Path, tmp_path: Path):
    """Starts the node on `database` in a network namespace of its own; it must end by itself."""
    script = 'ip link set lo up && exec "$@"'
    env = dict(os.environ, NO_COLOR="1")
    env.pop("DROPNOTE_LOG", None)
    return subprocess.run(["unshare", "-rn", "sh", "-c", script, "sh", DROPNOTE_BE, "--db-path", str(database),
                           "--output-dir", str(tmp_path)], capture_output=True, text=True, timeout=60, env=env,
                          cwd=tmp_path)


def test_node_migrates_a_1_0_0_database_and_serves_its_rows(tmp_path, socket_dir):
    source = tmp_path / "old" / "dropnote.db"
    make_database(source)
    node = start_on(source, tmp_path, socket_dir, "node")
    try:
        node.start_bridge()
        node.wait_for_api()
        # The API server starts before the database is opened: the last step's line tells when it is.
        wait_until(lambda: LAST_STEP in node.stdout() or not node.alive(), START_TIMEOUT, what="the last migration")
        output = node.stdout()
        assert "Current DB version: 1.0.0" in output
        assert migration_steps(output) == list(zip(VERSIONS, VERSIONS[1:]))

        api = node.dropnote_service()
        dropnotes = {d.id: d for d in api.GetAllDropnotes(pb.GetAllDropnotesRequest(), timeout=20).dropnotes}
        assert set(dropnotes) == {"d-public", "d-friends", "d-legacy"}
        assert dropnotes["d-public"].access.WhichOneof("access") == "public"
        assert sorted(dropnotes["d-friends"].access.audience.contact_ids) == ["c-alice", "c-bob"]
        assert not dropnotes["d-friends"].is_active
        # An access type that 1.0.0 did not restrict reads as an (empty) audience.
        assert dropnotes["d-legacy"].access.WhichOneof("access") == "audience"
        contacts = {c.id: c.name for c in api.GetAllContacts(pb.GetAllContactsRequest(), timeout=20).contacts}
        assert contacts["c-alice"] == "Alice" and contacts["c-bob"] == "Bob"
        node.node_status_service().HealthCheck(nodestatus_pb2.HealthCheckRequest(), timeout=5)
        db = sqlite3.connect(node.workdir / "db" / "dropnote.db")
        try:
            assert db.execute("SELECT version FROM schema_version").fetchall() == [("1.12.0",)]
            assert db.execute("PRAGMA foreign_key_check").fetchall() == []
            # Remote dropnotes and their pending files start anew at 1.10.0.
            assert db.execute("SELECT COUNT(*) FROM remote_dropnotes").fetchone() == (0,)
            assert db.execute("SELECT COUNT(*) FROM pending_files").fetchone() == (0,)
        finally:
            db.close()
    finally:
        node.stop()
    node.assert_sanitizer_clean()


def test_a_refused_migration_stops_the_node_and_the_next_start_resumes(tmp_path, socket_dir):
    # Two peers rows with one id: allowed by the early key (id, contact_id), refused by the 1.3.0 one.
    database = tmp_path / "old" / "dropnote.db"
    make_database(database, "INSERT INTO peers VALUES ('p-alice', '12D3KooWBobBobBob', 'c-bob', '/ip4/192.0.2.2/tcp/1', 1, 't', 't');")
    failed = run_to_exit(database, tmp_path)
    assert failed.returncode != 0
    assert "Failed to initialize database: SqliteFailure { code: 1555" in failed.stderr, failed.stderr
    assert "UNIQUE constraint failed: new_peers.id" in failed.stderr
    assert migration_steps(failed.stdout, unfinished=("1.2.0", "1.3.0")) == [("1.0.0", "1.1.0"), ("1.1.0", "1.2.0")]
    assert stored_version(database) == "1.2.0"

    db = sqlite3.connect(database)
    db.execute("DELETE FROM peers WHERE contact_id = 'c-bob'")
    db.commit()
    db.close()
    node = start_on(database, tmp_path, socket_dir, "node")
    try:
        node.start_bridge()
        node.wait_for_api()
        wait_until(lambda: LAST_STEP in node.stdout() or not node.alive(), START_TIMEOUT, what="the last migration")
        assert "Current DB version: 1.2.0" in node.stdout()
        assert migration_steps(node.stdout()) == list(zip(VERSIONS[2:], VERSIONS[3:]))
    finally:
        node.stop()
    node.assert_sanitizer_clean()
