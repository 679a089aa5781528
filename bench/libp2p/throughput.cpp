// Single-stream goodput over one loopback connection: libp2p between two hosts in this process,
// over TCP + Noise + Yamux and over QUIC, and raw TCP with the same buffer size. Prints MB/s for each.
//   libp2p_throughput [MiB] [all|quic|tcp]     (default 256 all)
// Between two processes (e.g. two lab namespaces), each on one thread as the node's P2P side is:
//   libp2p_throughput serve LISTEN_ADDR        prints its address with /p2p/, then one line per stream
//   libp2p_throughput send MiB ADDR            one stream of MiB to ADDR; prints MB/s and CPU seconds
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>
#include <malloc.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "libp2p/host/host.hpp"
#include "libp2p/transport/quic/quic_transport.hpp"
#include "libp2p/transport/tcp/tcp_transport.hpp"

using namespace libp2p;
using Clock = std::chrono::steady_clock;

namespace {

// Both the write size and the read buffer size in the libp2p and raw TCP runs, so their figures
// differ by the protocol stack and not by the buffers. The send loops write whole chunks: one MiB
// is exactly four, but a byte count that is no multiple of 256 KiB would be overshot.
constexpr size_t kChunk = 256 * 1024;

// Decimal megabytes, not MiB: 268435456 bytes (256 MiB) in 0.5 s give 536.9.
double mbps(size_t bytes, Clock::duration d) {
  return static_cast<double>(bytes) / 1e6 / std::chrono::duration<double>(d).count();
}

// Peak resident memory of this process in MB.
double peak_rss_mb() {
  // VmHWM is the kernel's high-water mark for the whole process, so it does not fall between
  // streams: a later stream's figure includes the peak of the earlier ones. Yields 0 when the file
  // or the entry is not there.
  FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return 0;
  char line[256];
  double kb = 0;
  while (std::fgets(line, sizeof line, f))
    if (std::sscanf(line, "VmHWM: %lf kB", &kb) == 1) break;
  std::fclose(f);
  return kb / 1024;
}

// User plus system time of all threads of the process, so callers take the difference of two
// readings; work done meanwhile for another stream counts too.
double cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return sec(ru.ru_utime) + sec(ru.ru_stime);
}

// The connection is unused, but as a by-value coroutine parameter it is held until the sink is
// done.
Task<void> sink(std::shared_ptr<MuxedStream> s, std::shared_ptr<Connection>) {
  Bytes buf(kChunk);
  size_t total = 0;
  for (;;) {
    auto n = co_await s->read_some(buf);
    // A read error and the end of the stream, which follows the sender's close_write, both end the
    // count.
    if (!n || *n == 0) break;
    total += *n;
  }
  // Report the count back so the sender's clock stops when everything arrived.
  uint8_t b[8];
  // Lowest byte first: 268435456 (0x10000000) puts 0x10 in b[3] and zeros elsewhere. The senders
  // here wait for the eight bytes but do not look at the value.
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(total >> (8 * i));
  co_await s->write(b);
  co_await s->close_write();
}

// Both hosts share the executor and have both transports; the address listened on decides which
// one carries the run. A failed dial gives 0.
Task<double> libp2p_run(asio::any_io_executor ex, size_t bytes, bool on_quic) {
  HostConfig cfg;
  cfg.transports = {tcp::transport(), quic::transport()};
  auto a = Host::create(ex, Ed25519KeyPair::generate(), cfg);
  auto b = Host::create(ex, Ed25519KeyPair::generate(), cfg);
  a->set_handler("/bench/sink/1.0.0", sink);
  // Port 0 lets the system pick a free port; the returned address holds the real one, which b
  // dials.
  auto addr = a->listen(*Multiaddr::from_string(on_quic ? "/ip4/127.0.0.1/udp/0/quic-v1" : "/ip4/127.0.0.1/tcp/0"));
  auto c = co_await b->dial(*addr);
  if (!c) {
    std::fprintf(stderr, "dial: %s\n", c.error().message().c_str());
    co_return 0;
  }
  std::vector<std::string> protos{"/bench/sink/1.0.0"};
  auto s = co_await (*c)->open_stream(protos);
  Bytes chunk(kChunk, 0xab);
  // Started after the dial and the opening of the stream, so handshakes are not part of the
  // figure.
  auto start = Clock::now();
  for (size_t sent = 0; sent < bytes; sent += kChunk) co_await s->stream->write(chunk);
  // Ends the sink's read loop. Without it the sink would go on waiting for data, no count would
  // come back, and the read below would not finish.
  co_await s->stream->close_write();
  uint8_t ack[8];
  // A finished write only means that the data was taken over, perhaps into a buffer; the count
  // shows that the sink has read to the end.
  co_await read_exact(*s->stream, ack);
  auto took = Clock::now() - start;
  a->stop();
  b->stop();
  co_return mbps(bytes, took);
}

Task<double> tcp_run(asio::any_io_executor ex, size_t bytes) {
  using asio::ip::tcp;
  tcp::acceptor acc(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket client(ex);
  // Completes before the accept below: the acceptor is already listening, and the kernel finishes
  // the handshake from its backlog.
  co_await client.async_connect(acc.local_endpoint(), asio::use_awaitable);
  tcp::socket server = co_await acc.async_accept(asio::use_awaitable);
  client.set_option(tcp::no_delay(true));
  // The socket is moved into the coroutine, which owns it from then on. The lambda captures
  // nothing, so the coroutine does not depend on the closure's lifetime.
  auto reader = [](tcp::socket s, size_t want) -> Task<void> {
    Bytes buf(kChunk);
    size_t got = 0;
    while (got < want) got += co_await s.async_read_some(asio::buffer(buf), asio::use_awaitable);
    co_await asio::async_write(s, asio::buffer(buf.data(), 1), asio::use_awaitable);
  };
  // Must run alongside the writes below: with nobody reading, the socket buffers would fill and
  // the writes would stall. Socket errors come as exceptions and end up in this handler.
  asio::co_spawn(ex, reader(std::move(server), bytes), [](std::exception_ptr e) { if (e) std::fprintf(stderr, "tcp reader failed\n"); });
  Bytes chunk(kChunk, 0xab);
  auto start = Clock::now();
  for (size_t sent = 0; sent < bytes; sent += kChunk) co_await asio::async_write(client, asio::buffer(chunk), asio::use_awaitable);
  uint8_t ack;
  co_await asio::async_read(client, asio::buffer(&ack, 1), asio::use_awaitable);
  co_return mbps(bytes, Clock::now() - start);
}

// The receiving side of the two-process mode: a sink that also reports each stream's figures.
Task<void> reporting_sink(std::shared_ptr<MuxedStream> s, std::shared_ptr<Connection> c) {
  double cpu0 = cpu_seconds();
  auto start = Clock::now();
  co_await sink(std::move(s), std::move(c));
  std::printf("{\"received_s\": %.3f, \"cpu_s\": %.3f, \"peak_rss_mb\": %.1f}\n",
              std::chrono::duration<double>(Clock::now() - start).count(), cpu_seconds() - cpu0, peak_rss_mb());
  // When stdout is a pipe it is block-buffered, and the line would stay unseen while the server
  // keeps running.
  std::fflush(stdout);
}

HostConfig two_transports() {
  HostConfig cfg;
  cfg.transports = {tcp::transport(), quic::transport()};
  return cfg;
}

int serve(const char* listen) {
  asio::io_context ctx;
  auto host = Host::create(ctx.get_executor(), Ed25519KeyPair::generate(), two_transports());
  host->set_handler("/bench/sink/1.0.0", reporting_sink);
  auto addr = host->listen(*Multiaddr::from_string(listen));
  if (!addr) {
    std::fprintf(stderr, "listen: %s\n", addr.error().message().c_str());
    return 1;
  }
  std::printf("%s/p2p/%s\n", addr->to_string().c_str(), host->peer_id().to_string().c_str());
  std::fflush(stdout);
  ctx.run();
  return 0;
}

// The target is taken by value because the coroutine outlives the temporary string made from argv.
Task<void> send_run(asio::any_io_executor ex, size_t bytes, std::string target) {
  auto host = Host::create(ex, Ed25519KeyPair::generate(), two_transports());
  auto c = co_await host->dial(*Multiaddr::from_string(target));
  if (!c) {
    std::fprintf(stderr, "dial: %s\n", c.error().message().c_str());
    co_return;
  }
  std::vector<std::string> protos{"/bench/sink/1.0.0"};
  auto s = co_await (*c)->open_stream(protos);
  if (!s) co_return;
  Bytes chunk(kChunk, 0xab);
  // CPU time and clock both start after the handshake, so they cover the same stretch of work.
  double cpu0 = cpu_seconds();
  auto start = Clock::now();
  for (size_t sent = 0; sent < bytes; sent += kChunk) co_await s->stream->write(chunk);
  co_await s->stream->close_write();
  uint8_t ack[8];
  co_await read_exact(*s->stream, ack);
  auto took = Clock::now() - start;
  std::printf("{\"bytes\": %zu, \"mbps\": %.1f, \"cpu_s\": %.3f, \"peak_rss_mb\": %.1f}\n", bytes, mbps(bytes, took),
              cpu_seconds() - cpu0, peak_rss_mb());
  host->stop();
}

}  // namespace

int main(int argc, char** argv) {
  // As the node does: chunk-sized buffers stay in the heap instead of being mapped and unmapped.
  mallopt(M_MMAP_THRESHOLD, 8 << 20);
  // Keeps up to 32 MiB of free memory at the top of the heap instead of returning it to the
  // kernel, so it can be reused without new page faults.
  mallopt(M_TRIM_THRESHOLD, 32 << 20);
  if (argc == 3 && std::strcmp(argv[1], "serve") == 0) return serve(argv[2]);
  if (argc == 4 && std::strcmp(argv[1], "send") == 0) {
    asio::io_context ctx;
    asio::co_spawn(ctx, send_run(ctx.get_executor(), std::strtoul(argv[2], nullptr, 10) << 20, argv[3]), asio::detached);
    ctx.run();
    return 0;
  }
  size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
  std::string only = argc > 2 ? argv[2] : "all";
  size_t bytes = mib << 20;
  asio::io_context ctx;
  // Keeps the pool threads inside run() while nothing is queued; otherwise they could return
  // before the first run is spawned or between two runs.
  auto guard = asio::make_work_guard(ctx);
  std::vector<std::thread> pool;
  for (int i = 0; i < 2; ++i) pool.emplace_back([&] { ctx.run(); });
  double ours = 0, ours_quic = 0, raw = 0;
  // get() blocks until the run is over, so the runs do not compete with each other. A run that is
  // left out is printed as 0.0.
  if (only != "quic") ours = asio::co_spawn(ctx, libp2p_run(ctx.get_executor(), bytes, false), asio::use_future).get();
  if (only != "tcp") ours_quic = asio::co_spawn(ctx, libp2p_run(ctx.get_executor(), bytes, true), asio::use_future).get();
  if (only == "all") raw = asio::co_spawn(ctx, tcp_run(ctx.get_executor(), bytes), asio::use_future).get();
  std::printf("{\"bytes\": %zu, \"ours_mbps\": %.1f, \"ours_quic_mbps\": %.1f, \"raw_tcp_mbps\": %.1f}\n", bytes, ours,
              ours_quic, raw);
  guard.reset();
  // Makes run() return even if work is still pending. The joins must follow, as destroying a
  // joinable thread ends the program.
  ctx.stop();
  for (auto& t : pool) t.join();
}
