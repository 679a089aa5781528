"""Helpers of the transfer fault tests: what a node's output directory holds, its temporaries,
its database's integrity, a small file system for a node's output directory."""
import sqlite3
from pathlib import Path

TEMPORARY_PREFIX = ".dropnote-partial-"


def seen_by(node, path: Path) -> Path:
    """`path` as the node sees it: through its root when it runs in a mount namespace of its own."""
    return Path(f"/proc/{node.pid}/root") / Path(path).relative_to("/") if node.own_mounts else Path(path)


def entries(node) -> list:
    """The names in the node's output directory."""
    directory = seen_by(node, node.output_dir)
    return sorted(p.name for p in directory.iterdir()) if directory.exists() else []


def temporaries(node) -> list:
    return [name for name in entries(node) if name.startswith(TEMPORARY_PREFIX)]


def receiving_size(node) -> int:
    """The size of the largest file being received (whatever its name), -1 when there is none."""
    sizes = []
    for name in entries(node):
        if name == "args.txt":
            continue
        try:
            sizes.append((seen_by(node, node.output_dir) / name).stat().st_size)
        except FileNotFoundError:
            pass
    return max(sizes, default=-1)


def read_one(db_path: Path, sql: str):
    """The first column of the first row, read without writing to the database."""
    db = sqlite3.connect(f"file:{db_path}?mode=ro", uri=True)
    try:
        return db.execute(sql).fetchone()[0]
    finally:
        db.close()


def integrity(db_path: Path) -> str:
    return read_one(db_path, "PRAGMA integrity_check")


def small_file_system(directory: Path, size: str) -> list:
    """A `wrap` for launch_node: the node runs in a mount namespace of its own with a tmpfs of
    `size` on `directory` (gone with the node)."""
    directory.mkdir(parents=True, exist_ok=True)
    return ["unshare", "--mount", "--propagation", "private", "sh", "-c",
            'mount -t tmpfs -o size="$1" tmpfs "$2" && shift 2 && exec "$@"', "sh", size, str(directory)]
