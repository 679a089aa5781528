"""A receiver killed (SIGKILL) at random points of a big file, the last one after its final
write, ends with exactly one complete copy under the file's name and one record, nothing else in
its output directory, and both databases intact. One case is not closed yet: a kill that falls
after the complete file took its name but before the last chunk's answer left makes the sender
send the file again, and the receiver, which cannot tell a resent file from a new one, keeps a
second whole copy (the first with its record when the kill came after the record, else without
one); for the kill after the final write the test then checks for exactly that and nothing worse.

DROPNOTE_E2E_KILL_MIB sets the file's size: 48 by default, so that a two-core machine finishes it
in a few minutes on the sanitizer build; DROPNOTE_E2E_KILL_MIB=500 takes about two minutes on eight."""
import os
import random
from pathlib import Path

import dropnote_pb2 as pb
from conftest import wait_until
from test_file_transfer import Pair, write
from transfer_support import entries, integrity, receiving_size, seen_by, temporaries

MIB = 1 << 20
SIZE = int(os.environ.get("DROPNOTE_E2E_KILL_MIB", "48")) * MIB


def test_a_receiver_killed_anywhere_in_a_file_ends_with_one_whole_copy(lab, launch_node, tmp_path):
    pair = Pair(lab, launch_node, tmp_path)
    dropnote = pair.dropnote()
    remote_id = pair.remote(dropnote)
    size = SIZE
    big = write(pair.files / "big.bin", size)
    seed = random.randrange(1 << 30)
    points = sorted(random.Random(seed).uniform(0.05, 0.95) for _ in range(4)) + [1.0]
    pair.send(remote_id, [big])
    for point in points:
        wait_until(lambda: receiving_size(pair.a) >= int(size * point), 120, interval=0.005,
                   what=f"{point:.2f} of the file (seed {seed})")
        pair.a.process.kill()
        pair.a.process.wait()
        left = entries(pair.a)
        assert "big.bin" not in left or point == 1.0, (seed, point, left)
        pair.restart_a()
        # Read at once: the sender waits at least 10 s before it sends again.
        published_before_answer = "big.bin" in left
        recorded_before_answer = published_before_answer and len(pair.received(dropnote)) == 1
        # What the kill left behind goes at the start; the sender starts the file over.
        wait_until(lambda: not set(temporaries(pair.a)) & set(left), 30, what=f"the old temporary to go (seed {seed})")
    assert set(pair.wait_settled(remote_id, timeout=180).values()) == {pb.SUCCESS}
    records = pair.received(dropnote)
    copies = ["big.bin", "big_1.bin"] if published_before_answer else ["big.bin"]
    assert entries(pair.a) == ["args.txt", *copies], seed
    for name in copies:
        assert (seen_by(pair.a, pair.a.output_dir) / name).read_bytes() == big.read_bytes(), (seed, name)
    recorded = copies if recorded_before_answer else copies[-1:]
    assert sorted(Path(r.file_path).name for r in records) == recorded, (seed, records)
    assert integrity(pair.a.db_path) == "ok" and integrity(pair.b.db_path) == "ok"
