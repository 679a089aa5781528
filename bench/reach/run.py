"""Reaching peers behind NATs at the node's default timings, in the internet lab
(tools/internet-lab.sh) with its unmodified js-libp2p DHT, AutoNAT v2 and Circuit Relay v2 peers.
Every node runs in a lab host's namespace with only the lab's bootstrap peers, DNS server and public
range set: nothing of the reachability tests' or the DHT's schedule is shortened, so a run takes
minutes. Prints each step's figures as it goes, a JSON summary and one line per bound at the
end, and exits non-zero when a bound did not hold.

  cone       (default) P on the public host and B behind natB start, A behind natA starts
             --head-start seconds later.
             1. A listens through the relay (times of its tests and of the listen), stays in the
                js peers' tables, and GetNodeStatus lists only confirmed addresses;
             2. B queues a 20 MiB file for A: time to arrive, the lookup in B's log, the punch;
             3. B queues another 20 MiB file and is stopped at once; B started again: time from
                its set-up to the file's arrival.
  symmetric  the same start behind natB symmetric: a 20 KiB file for A, then a 20 MiB one
             (which a relay's limits stop: it stays pending, and B's log says why).
Both end --linger seconds later: the js peers still keep A, B and P in their tables, GetNodeStatus
lists only confirmed addresses, and P (public) never took itself for a node behind a NAT.

Run through run.sh, which sets the environment the e2e fixtures need."""
import argparse
import datetime
import json
import shutil
import sys
import tempfile
import time
from pathlib import Path

from conftest import Node, wait_until
from internet_lab import InternetLab
import dropnote_pb2 as pb
import nodestatus_pb2
from methods_support import client_service

LOOP = "dropnote_be::library::p2p_node::event_loop"
LOG = f"info,{LOOP}=trace"
MIB = 1024 * 1024
summary = {}
checks = {}  # the bounds a run must keep: name -> held
t_zero = time.monotonic()


def say(text):
    print(f"[{time.monotonic() - t_zero:7.1f} s] {text}", flush=True)


def log_time(line):
    """The time of a log line, in seconds since the epoch."""
    stamp = line.split(None, 1)[0]
    return datetime.datetime.strptime(stamp, "%Y-%m-%dT%H:%M:%S.%fZ").replace(tzinfo=datetime.timezone.utc).timestamp()


class Run:
    def __init__(self, work: Path, nat_b: str):
        self.work = work
        self.sockets = Path(tempfile.mkdtemp(prefix="dropnote-reach-"))
        self.lab = InternetLab(work, nat_a="cone", nat_b=nat_b)
        self.lab.start_bootstrap(relay=True)
        self.nodes = []

    def env(self):
        env = self.lab.node_env(DROPNOTE_LOG=LOG)
        # The defaults, not the lab's: nothing of the schedule is shortened.
        env.pop("DROPNOTE_TEST_AUTONAT_FIRST_PROBE_MS")
        env.pop("DROPNOTE_TEST_AUTONAT_INTERVAL_MS")
        return env

    def start(self, host, workdir=None):
        if workdir is None:
            workdir = self.work / host
            workdir.mkdir()
        node = Node(workdir, self.sockets, ["--network-mode", "internet"], join=self.lab[host], env=self.env())
        self.nodes.append(node)
        node.start_bridge()
        node.wait_for_api()
        assert node.dropnote_service().WaitForReady(pb.WaitForReadyRequest(), timeout=20).ready
        node.host = host
        node.peer_id = wait_until(lambda: peer_id_of(node), 20, what="the peer id")
        node.setup_at = log_time(lines(node, "Starting P2P event loop")[-1])
        return node

    def stop(self):
        for node in self.nodes:
            node.stop()
        self.lab.stop()
        shutil.rmtree(self.sockets, ignore_errors=True)


def lines(node, text):
    return [l for l in node.stdout().split("\n")[:-1] if text in l]


def peer_id_of(node):
    found = lines(node, "Local peer id: ")
    return found[-1].rsplit(" ", 1)[1] if found else None


def circuit(run):
    return f"{run.lab.relay.addr}/p2p-circuit"


def listening_through_relay(run, node, since=0.0):
    wanted = f"Local node is listening on {circuit(run)}/p2p/{node.peer_id}"
    found = [l for l in lines(node, wanted) if log_time(l) >= since]
    return log_time(found[0]) if found else None


def reachability(node):
    """(time since set-up, failure rate) of each reachability test."""
    return [(round(log_time(l) - node.setup_at, 1), float(l.rsplit(" ", 1)[1]))
            for l in lines(node, "Reachability failure rate: ")]


def in_tables(run, peer_id):
    return {p.addr.split("/")[2]: bool(p.command(cmd="inTable", peerId=peer_id).get("found")) for p in run.lab.bootstrap}


def wait_listening(run, node, name):
    say(f"{name}: waiting for {node.host}'s node to listen through the relay (default schedule)")
    at = wait_until(lambda: listening_through_relay(run, node), 600, interval=1, what=f"{name} listening")
    figures = {"listening_after_s": round(at - node.setup_at, 1), "tests": reachability(node),
               "reserved": node.peer_id in run.lab.relay.command(cmd="reservations")["peers"]}
    say(f"{name}: listens through the relay {figures['listening_after_s']} s after set-up; tests {figures['tests']}")
    return figures


def node_status(run, node):
    info = node.node_status_service().GetNodeStatus(nodestatus_pb2.GetNodeStatusRequest(), timeout=10).status.info
    confirmed = {l.split("External address confirmed: ", 1)[1] for l in lines(node, "External address confirmed: ")}
    listed = list(info.multiaddrs)
    return {"listed": listed, "confirmed_in_log": sorted(confirmed),
            "only_confirmed": all(a in confirmed or a.split("/p2p/" + node.peer_id)[0] in confirmed for a in listed)}


def inbox_of(receiver, sender):
    inbox = receiver.dropnote_service().CreateDropnote(pb.CreateDropnoteRequest(
        title="inbox", access=pb.AccessProto(public=pb.PublicProto()))).dropnote
    remote = client_service(sender).StoreRemoteDropnote(pb.StoreRemoteDropnoteRequest(
        remote_dropnote=pb.CreateRemoteDropnoteProto(peer_id=receiver.peer_id, dropnote_id=inbox.id,
                                                     name=inbox.title))).id
    return inbox, remote


def payload(run, name, size):
    path = run.work / name
    block = bytes((i * 7919 >> 3) & 0xFF for i in range(1 << 12)) + name.encode()
    with open(path, "wb") as out:
        while out.tell() < size:
            out.write(block[:size - out.tell()])
    return path


def queue(sender, remote, path):
    [file_id] = client_service(sender).StorePendingFile(pb.StorePendingFilesRequest(
        pending_files=pb.CreatePendingFilesProto(file_paths=[str(path)], target_dropnote_id=remote)), timeout=20).ids
    return file_id


def status_of(sender, remote, file_id):
    files = client_service(sender).ListPendingFiles(pb.ListPendingFilesRequest(target_dropnote_id=remote)).pending_files
    return {f.id: f.send_status for f in files}.get(file_id)


def arrived(receiver, inbox, path):
    for r in client_service(receiver).ListReceivedFiles(
            pb.ListReceivedFilesRequest(remote_dropnote_id=inbox.id)).received_files:
        if r.file_name.startswith(path.stem) and r.size == path.stat().st_size:
            return open(r.file_path, "rb").read() == path.read_bytes()
    return None


def punches(node, other):
    events = [l for l in lines(node, "DCUTR event: ") if f'PeerId("{other.peer_id}")' in l]
    return {"ok": sum("result: Ok(" in l for l in events), "failed": sum("result: Err(" in l for l in events)}


def await_sent(sender, remote, file_id, since, timeout):
    try:
        wait_until(lambda: status_of(sender, remote, file_id) == pb.SUCCESS, timeout, interval=0.2, what="the file sent")
    except AssertionError:
        return None
    return round(time.time() - since, 1)


def public_node(run):
    node = run.start("pub")
    say(f"P {node.peer_id} started on the public host pub")
    return node


def linger(run, nodes, seconds):
    """After `seconds` more: whether the js peers still keep each node in their tables, and what
    its status lists."""
    say(f"waiting {seconds} s before looking at the js peers' tables again")
    time.sleep(seconds)
    for name, node in nodes.items():
        summary.setdefault(name, {}).update({
            "uptime_at_end_s": round(time.time() - node.setup_at), "in_js_tables_at_end": in_tables(run, node.peer_id),
            "node_status_at_end": node_status(run, node), "tests_at_end": reachability(node),
            "listens_through_relay": listening_through_relay(run, node) is not None})
        say(f"{name}: {summary[name]['uptime_at_end_s']} s up, in the tables {summary[name]['in_js_tables_at_end']}, "
            f"status {summary[name]['node_status_at_end']}")


def check(name, held):
    checks[name] = bool(held)


def check_reach(nodes):
    a = summary["A"]
    check("A listens through the relay within 8 minutes", a["listening_after_s"] <= 480)
    # A js peer may add a node some minutes after they met; what counts is that none drops it.
    check("every js peer keeps A, B and P in its table at the end",
          all(all(summary[n]["in_js_tables_at_end"].values()) for n in nodes))
    check("the status lists only confirmed addresses",
          all(summary[n]["node_status_at_end"]["only_confirmed"] for n in nodes))
    check("the public node's status lists its confirmed address", summary["P"]["node_status_at_end"]["listed"])
    check("the public node's failure rate stays below 0.3, it listens through no relay",
          all(rate <= 0.3 for _, rate in summary["P"]["tests_at_end"]) and not summary["P"]["listens_through_relay"])


def start_nodes(run, head_start, nat):
    """The public node, then B, then A once B has had its head start; returns them when A
    listens through the relay."""
    p = public_node(run)
    b = run.start("hostB")
    say(f"B {b.peer_id} started on hostB{nat}; A starts in {head_start} s")
    time.sleep(head_start)
    a = run.start("hostA")
    say(f"A {a.peer_id} started on hostA")
    summary["A"] = wait_listening(run, a, "A")
    return p, b, a


def cone(run, head_start, linger_s):
    p, b, a = start_nodes(run, head_start, "")
    summary["B"] = {"listening_after_s": (lambda t: t and round(t - b.setup_at, 1))(listening_through_relay(run, b)),
                    "tests": reachability(b)}
    summary["A"]["in_js_tables_at_listen"] = in_tables(run, a.peer_id)
    summary["A"]["node_status"] = node_status(run, a)
    say(f"A in the js peers' tables: {summary['A']['in_js_tables_at_listen']}; status {summary['A']['node_status']}")

    inbox, remote = inbox_of(a, b)
    big = payload(run, "twenty.bin", 20 * MIB)
    lookups_before = len(lines(b, "Looking up peer " + a.peer_id))
    queued_at = time.time()
    file_id = queue(b, remote, big)
    say("B queued 20 MiB for A")
    sent_after = await_sent(b, remote, file_id, queued_at, 120)
    summary["cone_20mib"] = {"sent_after_s": sent_after, "byte_identical": arrived(a, inbox, big),
                             "lookups": len(lines(b, "Looking up peer " + a.peer_id)) - lookups_before,
                             "punches_b": punches(b, a), "punches_a": punches(a, b),
                             "relayed_note": len(lines(b, "did not cross the relayed connection"))}
    say(f"20 MiB: {summary['cone_20mib']}")

    # Restart while pending: queued, then the node stopped before it could send.
    second = payload(run, "twenty-again.bin", 20 * MIB)
    file_id = queue(b, remote, second)
    b.stop()
    b.stdout_path.rename(b.workdir / "stdout-first.log")
    b.stderr_path.rename(b.workdir / "stderr-first.log")
    b.stderr_path = b.workdir / "stderr-first.log"
    say("B queued a second 20 MiB file and was stopped")
    b2 = run.start("hostB", workdir=b.workdir)
    status_at_start = status_of(b2, remote, file_id)
    say(f"B started again; the file's status {pb.SendStatusProto.Name(status_at_start) if status_at_start is not None else None}")
    sent_after = await_sent(b2, remote, file_id, b2.setup_at, 120)
    summary["restart"] = {"pending_at_restart": status_at_start != pb.SUCCESS, "sent_after_setup_s": sent_after,
                          "byte_identical": arrived(a, inbox, second),
                          "lookups": len(lines(b2, "Looking up peer " + a.peer_id)),
                          "punches_b": punches(b2, a)}
    say(f"restart: {summary['restart']}")
    linger(run, {"A": a, "B": b2, "P": p}, linger_s)
    check_reach("ABP")
    big, again = summary["cone_20mib"], summary["restart"]
    check("20 MiB arrives byte-identical within 60 s, punched, after a lookup",
          big["sent_after_s"] is not None and big["sent_after_s"] <= 60 and big["byte_identical"]
          and big["lookups"] >= 1 and big["punches_b"]["ok"] >= 1)
    check("after a restart the pending file is sent within 60 s of set-up",
          again["pending_at_restart"] and again["sent_after_setup_s"] is not None
          and again["sent_after_setup_s"] <= 60 and again["byte_identical"])


def symmetric(run, head_start, linger_s):
    p, b, a = start_nodes(run, head_start, " (symmetric NAT)")
    summary["A"]["in_js_tables_at_listen"] = in_tables(run, a.peer_id)
    inbox, remote = inbox_of(a, b)
    small = payload(run, "small.bin", 20 * 1024)
    queued_at = time.time()
    file_id = queue(b, remote, small)
    say("B queued 20 KiB for A")
    summary["symmetric_20kib"] = {"sent_after_s": await_sent(b, remote, file_id, queued_at, 120),
                                  "byte_identical": arrived(a, inbox, small), "punches_b": punches(b, a)}
    say(f"20 KiB: {summary['symmetric_20kib']}")
    big = payload(run, "large.bin", 20 * MIB)
    queued_at = time.time()
    file_id = queue(b, remote, big)
    say("B queued 20 MiB for A")
    note = "did not cross the relayed connection"
    seen = wait_until(lambda: lines(b, note), 180, interval=0.5, what="the relay's limit line")
    first = log_time(seen[0]) - queued_at
    time.sleep(60)
    summary["symmetric_20mib"] = {"limit_line_after_s": round(first, 1), "limit_lines": len(lines(b, note)),
                                  "status_after_60_s_more": pb.SendStatusProto.Name(status_of(b, remote, file_id)),
                                  "arrived": arrived(a, inbox, big), "line": seen[0].split(" ", 3)[-1]}
    say(f"20 MiB: {summary['symmetric_20mib']}")
    linger(run, {"A": a, "B": b, "P": p}, linger_s)
    check_reach("ABP")
    small, big = summary["symmetric_20kib"], summary["symmetric_20mib"]
    check("20 KiB crosses the relay within 60 s", small["sent_after_s"] is not None and small["sent_after_s"] <= 60
          and small["byte_identical"] and small["punches_b"]["ok"] == 0)
    check("20 MiB stays pending with the relay-limit line", big["limit_lines"] >= 1 and not big["arrived"]
          and big["status_after_60_s_more"] != "SUCCESS")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("scenario", nargs="?", default="cone", choices=["cone", "symmetric"])
    parser.add_argument("--head-start", type=int, default=150, help="seconds B runs before A starts (150)")
    parser.add_argument("--linger", type=int, default=300,
                        help="seconds to wait at the end before the js peers' tables are looked at again (300)")
    parser.add_argument("--keep", action="store_true", help="keep the run's directory (logs) afterwards")
    options = parser.parse_args()
    work = Path(tempfile.mkdtemp(prefix=f"dropnote-reach-{options.scenario}-"))
    say(f"run directory {work}")
    run = Run(work, "cone" if options.scenario == "cone" else "symmetric")
    try:
        (cone if options.scenario == "cone" else symmetric)(run, options.head_start, options.linger)
    finally:
        run.stop()
        for node in run.nodes:
            report = node.stderr()
            check(f"{node.workdir.name}/{node.stderr_path.name}: no sanitizer report",
                  "Sanitizer" not in report and "runtime error:" not in report)
        print(json.dumps(summary, indent=1), flush=True)
        for name, held in checks.items():
            print(f"{'held' if held else 'FAILED'}: {name}", flush=True)
        if not options.keep:
            shutil.rmtree(work, ignore_errors=True)
    return 0 if checks and all(checks.values()) else 1


if __name__ == "__main__":
    sys.exit(main())
