"""The API benchmark's client; run by run.sh inside the node's namespace. Prints one line per figure."""
import statistics
import sys
import threading
import time

sys.path.insert(0, sys.argv[1])
import grpc  # noqa: E402
import dropnote_pb2 as pb  # noqa: E402
import dropnote_pb2_grpc  # noqa: E402
import nodestatus_pb2  # noqa: E402
import nodestatus_pb2_grpc  # noqa: E402

ADDRESS = "127.0.0.1:50051"
CLIENTS = 16
CREATES = 1000
LISTED = 10_000
LIST_ROUNDS = 20
PUBLIC = pb.AccessProto(public=pb.PublicProto())


def wait_for_api():
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        with grpc.insecure_channel(ADDRESS) as channel:
            try:
                nodestatus_pb2_grpc.NodeStatusServiceStub(channel).HealthCheck(nodestatus_pb2.HealthCheckRequest(),
                                                                                timeout=1)
                return
            except grpc.RpcError:
                time.sleep(0.1)
    raise SystemExit("the node's API did not answer")


def create_from(clients, total, prefix):
    """`total` CreateDropnote calls spread over `clients` threads, each with its own connection.
    Returns (wall seconds, per-call latencies in seconds)."""
    latencies, lock = [], threading.Lock()
    share = [total // clients + (i < total % clients) for i in range(clients)]
    start = threading.Barrier(clients + 1)

    def run(index, count):
        with grpc.insecure_channel(ADDRESS) as channel:
            stub = dropnote_pb2_grpc.DropnoteServiceStub(channel)
            stub.GetVersion(pb.GetVersionRequest())  # connect before the clock starts
            mine = []
            start.wait()
            for n in range(count):
                request = pb.CreateDropnoteRequest(title=f"{prefix} {index}-{n}", description="benchmark",
                                                   access=PUBLIC)
                t0 = time.perf_counter()
                stub.CreateDropnote(request)
                mine.append(time.perf_counter() - t0)
            with lock:
                latencies.extend(mine)

    threads = [threading.Thread(target=run, args=(i, c)) for i, c in enumerate(share)]
    for t in threads:
        t.start()
    start.wait()
    t0 = time.perf_counter()
    for t in threads:
        t.join()
    return time.perf_counter() - t0, latencies


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(p / 100 * len(ordered)))]


def report_creates(label, wall, latencies):
    print(f"{label}: {len(latencies)} calls in {wall:.3f} s = {len(latencies) / wall:,.0f} calls/s; "
          f"latency p50 {percentile(latencies, 50) * 1e3:.2f} ms, p99 {percentile(latencies, 99) * 1e3:.2f} ms")


def main():
    wait_for_api()
    report_creates("CreateDropnote, 1 client", *create_from(1, CREATES, "single"))
    report_creates(f"CreateDropnote, {CLIENTS} concurrent clients", *create_from(CLIENTS, CREATES, "concurrent"))

    with grpc.insecure_channel(ADDRESS, options=[("grpc.max_receive_message_length", 64 << 20)]) as channel:
        stub = dropnote_pb2_grpc.DropnoteServiceStub(channel)
        have = len(stub.GetAllDropnotes(pb.GetAllDropnotesRequest()).dropnotes)
        if have < LISTED:
            create_from(CLIENTS, LISTED - have, "fill")
        times, size = [], 0
        for _ in range(LIST_ROUNDS):
            t0 = time.perf_counter()
            answer = stub.GetAllDropnotes(pb.GetAllDropnotesRequest())
            times.append(time.perf_counter() - t0)
            assert len(answer.dropnotes) == LISTED, len(answer.dropnotes)
            size = answer.ByteSize()
        print(f"GetAllDropnotes of {LISTED:,} dropnotes ({size / 1024:.0f} KiB): median "
              f"{statistics.median(times) * 1e3:.1f} ms, best {min(times) * 1e3:.1f} ms over {LIST_ROUNDS} calls")


if __name__ == "__main__":
    main()
