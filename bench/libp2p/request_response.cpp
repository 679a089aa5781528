// Request-response over one loopback connection between two swarms in this process, each on a
// single-threaded runtime of its own as in the node: sequential round trips of small requests,
// many requests in flight at once (up to the 100-stream limit), 10 MiB responses, and
// 1,000,000-byte requests one at a time (what a file push puts on the wire). Prints one JSON line.
//   libp2p_request_response [chunks N] [--quic]     (--quic: over QUIC instead of TCP+Noise+Yamux)
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_future.hpp>
#include <algorithm>
#include <cstdio>
#include <future>
#include <malloc.h>
#include <thread>

#include "libp2p/protocol/request_response.hpp"
#include "libp2p/swarm/swarm.hpp"
#include "libp2p/transport/quic/quic_transport.hpp"
#include "libp2p/transport/tcp/tcp_transport.hpp"

using namespace libp2p;
using namespace libp2p::swarm;
using Clock = std::chrono::steady_clock;
namespace rr = libp2p::request_response;

namespace {

using BenchSwarm = Swarm<Composed<rr::Behaviour>>;
using SwarmEvent = BenchSwarm::Event;
using BenchEvent = swarm::BehaviourEvent<rr::Behaviour>;

bool g_quic = false;

struct Side {
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(io);
  std::thread thread{[this] { io.run(); }};
  BenchSwarm::Executor strand;
  std::unique_ptr<BenchSwarm> swarm;
  std::function<void(SwarmEvent&)> on_event;

  Side() : strand(asio::make_strand(io.get_executor())) {
    asio::post(strand, asio::use_future([&] {
      auto bs = compose(std::make_unique<rr::Behaviour>(rr::Config{.protocol = "/bench/rr/1"}));
      SwarmConfig cfg;
      cfg.print = [](std::string_view) {};
      cfg.host.transports = {tcp::transport(), quic::transport()};
      swarm = std::make_unique<BenchSwarm>(strand, Ed25519KeyPair::generate(), std::move(bs), cfg);
      // Drain from a task of its own, never inside the call that queued the event.
      swarm->set_waker([this] { asio::post(strand, [this] { drain(); }); });
    })).get();
  }
  // Before anything the event handler refers to goes.
  void stop() {
    asio::post(strand, asio::use_future([&] {
      on_event = nullptr;
      swarm.reset();
    })).get();
  }
  ~Side() {
    guard.reset();
    io.stop();
    thread.join();
  }
  void drain() {
    while (auto ev = swarm->poll_event())
      if (on_event) on_event(*ev);
  }
  rr::Behaviour& rrb() { return swarm->behaviour<rr::Behaviour>(); }
  template <class F>
  auto on(F f) {
    return asio::post(strand, asio::use_future(std::move(f))).get();
  }
};

const rr::Message* message(SwarmEvent& ev) {
  auto* b = std::get_if<0>(&ev);
  if (!b) return nullptr;
  return std::get_if<rr::Message>(&std::get<BenchEvent>(*b).event);
}

}  // namespace

int main(int argc, char** argv) {
  // `chunks N`: only N sequential 1,000,000-byte requests (for profiling the file-push path).
  bool only_chunks = argc > 2 && std::string_view(argv[1]) == "chunks";
  g_quic = std::string_view(argv[argc - 1]) == "--quic";
  // As the node does: chunk-sized buffers stay in the heap instead of being mapped each time.
  mallopt(M_MMAP_THRESHOLD, 8 << 20);
  mallopt(M_TRIM_THRESHOLD, 32 << 20);
  Side server, client;
  size_t big_response = 10 << 20;
  server.on_event = [&](SwarmEvent& ev) {
    auto* m = message(ev);
    if (!m) return;
    auto* req = std::get_if<rr::Request>(&m->message);
    if (!req) return;
    // A 1-byte request asks for a big response; a big request (a file chunk) gets a 1-byte answer.
    Bytes resp = req->request.size() == 1        ? Bytes(big_response, 7)
                 : req->request.size() > 100000 ? Bytes(1, 1)
                                                 : req->request;
    (void)server.rrb().send_response(req->channel, std::move(resp));
  };
  server.on([&] { (void)server.swarm->listen_on(*Multiaddr::from_string(g_quic ? "/ip4/127.0.0.1/udp/0/quic-v1" : "/ip4/127.0.0.1/tcp/0")); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto server_addr = server.on([&] { return server.swarm->listeners().at(0); });
  auto server_id = server.on([&] { return server.swarm->local_peer_id(); });
  client.on([&] { client.rrb().add_address(server_id, server_addr); });

  // Runs `total` requests with at most `window` in flight; returns the seconds taken and the
  // round-trip times of each.
  auto run = [&](size_t total, size_t window, size_t size) {
    std::promise<void> done;
    size_t sent = 0, received = 0, failed = 0;
    std::vector<Clock::time_point> start(total + 1);
    std::vector<double> rtt;
    Bytes payload(size, 1);
    uint64_t first_id = 0;
    auto send_one = [&] {
      auto id = client.rrb().send_request(server_id, payload);
      start.at(id.value - first_id) = Clock::now();
      ++sent;
    };
    std::function<void(SwarmEvent&)> handler = [&](SwarmEvent& ev) {
      auto* b = std::get_if<0>(&ev);
      if (!b) return;
      auto* e = &std::get<BenchEvent>(*b).event;
      if (auto* m = std::get_if<rr::Message>(e)) {
        auto& r = std::get<rr::Response>(m->message);
        rtt.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start.at(r.request_id.value - first_id)).count());
      } else if (std::holds_alternative<rr::OutboundFailure>(*e)) {
        ++failed;
      } else {
        return;
      }
      ++received;
      if (sent < total) send_one();
      if (received == total) done.set_value();
    };
    auto t0 = Clock::now();
    client.on([&] {
      client.on_event = handler;  // on the strand, where drain() reads it
      first_id = client.rrb().send_request(server_id, payload).value;  // opens the connection if needed
      start.at(0) = Clock::now();
      sent = 1;
      while (sent < std::min(window, total)) {
        auto id = client.rrb().send_request(server_id, payload);
        start.at(id.value - first_id) = Clock::now();
        ++sent;
      }
    });
    done.get_future().wait();
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    client.on([&] { client.on_event = nullptr; });
    std::sort(rtt.begin(), rtt.end());
    double median = rtt.empty() ? 0 : rtt[rtt.size() / 2];
    return std::tuple{secs, median, failed};
  };
  (void)run(10, 1, 100);  // warm-up and connection set-up
  size_t chunk = 1000000;
  if (only_chunks) {
    size_t n = std::stoul(argv[2]);
    auto [s, median, failed] = run(n, 1, chunk);
    std::printf("{\"big_request_mbps\": %.1f, \"big_request_median_us\": %.0f, \"failed\": %zu}\n",
                double(n) * chunk / s / 1e6, median, failed);
    server.stop();
    client.stop();
    return 0;
  }
  auto [seq_s, seq_median, seq_failed] = run(2000, 1, 100);
  auto [con_s, con_median, con_failed] = run(20000, 100, 100);
  auto [big_s, big_median, big_failed] = run(20, 1, 1);
  // What a file push looks like on the wire: 1,000,000-byte requests, one at a time.
  auto [chunk_s, chunk_median, chunk_failed] = run(300, 1, chunk);

  std::printf(
      "{\"sequential_rps\": %.0f, \"sequential_median_us\": %.0f, \"concurrent_rps\": %.0f, "
      "\"concurrent_median_us\": %.0f, \"big_response_mbps\": %.1f, \"big_request_mbps\": %.1f, \"big_request_median_us\": %.0f, "
      "\"failed\": %zu}\n",
      2000 / seq_s, seq_median, 20000 / con_s, con_median, 20.0 * big_response / big_s / 1e6,
      300.0 * chunk / chunk_s / 1e6, chunk_median, seq_failed + con_failed + big_failed + chunk_failed);
  server.stop();
  client.stop();
}
