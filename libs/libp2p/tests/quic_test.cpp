// QUIC between two of our endpoints on 127.0.0.1: the handshake and its peer-id checks, streams
// in both directions with flow control, the handshake deadline and the idle timeout (through a
// UDP relay that can go silent or lose datagrams), the bounds of pending handshakes and the Retry
// past them, a lost CONNECTION_CLOSE, and no growth of descriptors or memory over many connections.
#include <gtest/gtest.h>

#include <asio/steady_timer.hpp>
#include <atomic>
#include <deque>
#include <filesystem>
#include <poll.h>
#include <sys/socket.h>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#if defined(__SANITIZE_ADDRESS__)
extern "C" size_t __sanitizer_get_current_allocated_bytes();  // the sanitizer runtime's own
#else
#include <malloc.h>
#endif

#include "libp2p/core/spawn.hpp"
#include "libp2p/transport/quic/quic.hpp"
#include "test_util.hpp"

using namespace libp2p;
using namespace libp2p::quic;
using namespace libp2p::test;
using namespace std::chrono_literals;
using udp_ep = asio::ip::udp::endpoint;

namespace {

const udp_ep kLoopback(asio::ip::make_address("127.0.0.1"), 0);

std::unique_ptr<QuicEndpoint> bind_endpoint(asio::any_io_executor ex, const Ed25519KeyPair& id, QuicConfig cfg = {}) {
  auto ep = QuicEndpoint::bind(ex, id, kLoopback, cfg);
  EXPECT_TRUE(ep) << (ep ? "" : ep.error().message());
  return ep ? std::move(*ep) : nullptr;
}

Task<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(use_tuple);
}

// Forwards datagrams between one client and a server until told to go silent; counts what the
// client sent.
class Relay {
 public:
  // `from`: where the server sees the client's datagrams come from.
  Relay(asio::any_io_executor ex, udp_ep server, udp_ep from = kLoopback)
      : front_(ex, kLoopback), back_(ex, from), moved_(ex, from), server_(server) {
    spawn(ex, front_loop(this));
    spawn(ex, back_loop(this, &back_));
    spawn(ex, back_loop(this, &moved_));
  }
  // Waits for its loops to end: a datagram received just before the close still resumes one.
  ~Relay() {
    front_.close();
    back_.close();
    moved_.close();
    while (loops_ > 0) std::this_thread::sleep_for(1ms);
  }
  udp_ep endpoint() const { return front_.local_endpoint(); }
  std::atomic<bool> silent{false};
  std::atomic<int> forward_budget{1 << 30};  // client datagrams still passed on
  std::atomic<bool> drop_to_client{false};   // the server's datagrams are lost while set
  std::atomic<int> lose_one_in{0};           // when set, every n-th datagram each way is lost
  std::atomic<int> retries{0};               // Retry packets the server sent
  std::atomic<bool> move_after_retry{false};  // then the client's datagrams come from another port

 private:
  struct LoopEnd {
    std::atomic<int>& loops;
    ~LoopEnd() { --loops; }
  };
  static Task<void> front_loop(Relay* r) {
    LoopEnd end{r->loops_};
    Bytes buf(65536);
    for (;;) {
      udp_ep from;
      auto [ec, n] = co_await r->front_.async_receive_from(asio::buffer(buf), from, use_tuple);
      if (ec == asio::error::operation_aborted || !r->front_.is_open()) co_return;
      if (ec) continue;
      r->client_ = from;
      if (r->silent || r->forward_budget-- <= 0 || r->lost(r->to_server_)) continue;
      asio::error_code e2;
      auto& out = r->move_after_retry && r->retries > 0 ? r->moved_ : r->back_;
      out.send_to(asio::buffer(buf.data(), n), r->server_, 0, e2);
    }
  }
  static Task<void> back_loop(Relay* r, asio::ip::udp::socket* back) {
    LoopEnd end{r->loops_};
    Bytes buf(65536);
    for (;;) {
      udp_ep from;
      auto [ec, n] = co_await back->async_receive_from(asio::buffer(buf), from, use_tuple);
      if (ec == asio::error::operation_aborted || !back->is_open()) co_return;
      if (!ec && n > 0 && (buf[0] & 0xf0) == 0xf0) ++r->retries;  // a long header of type Retry (v1)
      if (ec || r->silent || r->forward_budget <= 0 || r->drop_to_client || r->lost(r->to_client_)) continue;
      asio::error_code e2;
      r->front_.send_to(asio::buffer(buf.data(), n), r->client_, 0, e2);
    }
  }
  bool lost(uint64_t& count) {
    int n = lose_one_in;
    return n > 0 && ++count % static_cast<uint64_t>(n) == 0;
  }
  asio::ip::udp::socket front_, back_, moved_;
  udp_ep server_, client_;
  uint64_t to_server_ = 0, to_client_ = 0;
  std::atomic<int> loops_{3};
};

// Passes datagrams between one client and a server after a fixed delay each way, as a long link
// would: a thread of its own with plain sockets, so that the delay does not depend on the
// runtime's threads being free.
class DelayLine {
 public:
  DelayLine(udp_ep server, std::chrono::milliseconds one_way) : server_(server), delay_(one_way) {
    front_ = open_bound();
    back_ = open_bound();
    thread_ = std::thread([this] { run(); });
  }
  ~DelayLine() {
    stop_ = true;
    thread_.join();
    ::close(front_);
    ::close(back_);
  }
  udp_ep endpoint() const { return local_of(front_); }

  using Clock = std::chrono::steady_clock;
  struct Arrival {
    Clock::time_point at;
    size_t bytes;
  };
  // When each datagram from the client reached the line, before its delay.
  std::vector<Arrival> client_arrivals() const {
    std::lock_guard lk(mu_);
    return arrivals_;
  }

 private:
  struct Held {
    Clock::time_point due;
    Bytes data;
    bool to_server;
  };
  static int open_bound() {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    int big = 8 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    udp_ep any(asio::ip::make_address("127.0.0.1"), 0);
    ::bind(fd, any.data(), static_cast<socklen_t>(any.size()));
    return fd;
  }
  static udp_ep local_of(int fd) {
    udp_ep ep;
    socklen_t len = static_cast<socklen_t>(ep.capacity());
    ::getsockname(fd, ep.data(), &len);
    ep.resize(len);
    return ep;
  }
  void run() {
    std::deque<Held> held;
    Bytes buf(65536);
    bool have_client = false;
    while (!stop_) {
      const auto now = Clock::now();
      while (!held.empty() && held.front().due <= now) {
        auto& h = held.front();
        if (h.to_server) ::sendto(back_, h.data.data(), h.data.size(), 0, server_.data(), static_cast<socklen_t>(server_.size()));
        else if (have_client) ::sendto(front_, h.data.data(), h.data.size(), 0, client_.data(), static_cast<socklen_t>(client_.size()));
        held.pop_front();
      }
      int wait_ms = 10;
      if (!held.empty())
        wait_ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(held.front().due - now).count());
      pollfd fds[2] = {{front_, POLLIN, 0}, {back_, POLLIN, 0}};
      ::poll(fds, 2, std::clamp(wait_ms, 0, 10));
      const auto due = Clock::now() + delay_;
      for (int fd : {front_, back_}) {
        for (;;) {
          udp_ep from;
          socklen_t len = static_cast<socklen_t>(from.capacity());
          auto n = ::recvfrom(fd, buf.data(), buf.size(), 0, from.data(), &len);
          if (n < 0) break;
          if (fd == front_) {
            from.resize(len);
            client_ = from;
            have_client = true;
            std::lock_guard lk(mu_);
            arrivals_.push_back({Clock::now(), static_cast<size_t>(n)});
          }
          held.push_back({due, Bytes(buf.begin(), buf.begin() + n), fd == front_});
        }
      }
    }
  }
  udp_ep server_, client_;
  std::chrono::milliseconds delay_;
  int front_ = -1, back_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<Arrival> arrivals_;
};

Task<Result<Bytes>> read_all(ByteStream& s) {
  Bytes out, buf(65536);
  for (;;) {
    auto n = co_await s.read_some(buf);
    if (!n) co_return libp2p::unexpected(n.error());
    if (*n == 0) co_return out;
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
  }
}

Task<void> echo_one(std::shared_ptr<MuxedStream> s) {
  auto data = co_await read_all(*s);
  if (!data) co_return;
  auto w = co_await s->write(*data);
  if (w) (void)co_await s->close_write();
}
// Echoes every stream the peer opens until the connection ends.
Task<void> echo_streams(std::shared_ptr<QuicConnection> c) {
  for (;;) {
    auto s = co_await c->accept_stream();
    if (!s) co_return;
    auto ex = co_await asio::this_coro::executor;
    spawn(ex, echo_one(*s));
  }
}

Task<bool> echo_round(std::shared_ptr<QuicConnection> c, size_t size, uint32_t seed) {
  auto s = co_await c->open_stream();
  if (!s) co_return false;
  Bytes data = pattern(size, seed);
  auto writer = Spawned<Result<void>>(co_await asio::this_coro::executor, [](std::shared_ptr<MuxedStream> s, Bytes d) -> Task<Result<void>> {
    auto w = co_await s->write(d);
    if (!w) co_return w;
    co_return co_await s->close_write();
  }(*s, data));
  auto got = co_await read_all(**s);
  auto w = co_await writer.get();
  co_return w && got && *got == data;
}

Task<Result<std::shared_ptr<QuicConnection>>> accept_one(QuicEndpoint* ep) { co_return co_await ep->accept(); }

struct Connected {
  Result<std::shared_ptr<QuicConnection>> dialled, accepted;
};

// A connection from `client` to `to` (the server's own endpoint, or a relay or delay line in front
// of it), both ends; the accepted end is only waited for once the dial succeeded.
Task<Connected> connect(QuicEndpoint* client, QuicEndpoint* server, udp_ep to) {
  auto accepted = Spawned<Result<std::shared_ptr<QuicConnection>>>(co_await asio::this_coro::executor, accept_one(server));
  auto c = co_await client->dial(to);
  if (!c) co_return Connected{std::move(c), libp2p::unexpected(Error{Errc::ConnectionClosed, "not dialled"})};
  auto s = co_await accepted.get();
  co_return Connected{std::move(c), std::move(s)};
}

size_t open_fds() {
  size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Live heap bytes: what the program holds, without the sanitizer's quarantine of freed blocks
// (which alone would make the resident size grow by hundreds of MiB).
size_t live_heap_bytes() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

}  // namespace

TEST(Quic, HandshakeBothWaysAndStreamsCarryDataIntact) {
  Runtime rt;
  auto a_id = Ed25519KeyPair::generate(), b_id = Ed25519KeyPair::generate();
  auto a = bind_endpoint(rt.ex(), a_id), b = bind_endpoint(rt.ex(), b_id);
  ASSERT_TRUE(a && b);
  rt.run([](QuicEndpoint* a, QuicEndpoint* b, PeerId a_peer, PeerId b_peer) -> Task<void> {
    auto accepted = Spawned<Result<std::shared_ptr<QuicConnection>>>(co_await asio::this_coro::executor, accept_one(b));
    auto c = co_await a->dial(b->local_endpoint(), b_peer);
    CO_ASSERT_TRUE(c);
    auto s = co_await accepted.get();
    CO_ASSERT_TRUE(s);
    EXPECT_EQ((*c)->remote_peer(), b_peer);
    EXPECT_EQ((*s)->remote_peer(), a_peer);
    EXPECT_TRUE((*c)->outbound());
    EXPECT_FALSE((*s)->outbound());
    // The dial left from the listening socket: the listener sees our listen port.
    EXPECT_EQ(quic_endpoint((*s)->remote_addr())->port(), a->local_endpoint().port());

    // Both sides open streams; several at once, larger than the windows, both directions.
    spawn(co_await asio::this_coro::executor, echo_streams(*s));
    spawn(co_await asio::this_coro::executor, echo_streams(*c));
    std::vector<Spawned<bool>> rounds;
    for (uint32_t i = 0; i < 8; ++i) {
      auto& from = i % 2 ? *c : *s;
      rounds.emplace_back(co_await asio::this_coro::executor, echo_round(from, (i == 0 ? 16u : 3u) << 20 | i, i));
    }
    rounds.emplace_back(co_await asio::this_coro::executor, echo_round(*c, 0, 99));  // FIN alone
    for (auto& r : rounds) EXPECT_TRUE(co_await r.get());
    (*c)->close();
    auto gone = co_await (*s)->accept_stream();
    EXPECT_FALSE(gone);
    EXPECT_TRUE((*s)->closed());
  }(a.get(), b.get(), PeerId::from_public_key(a_id.public_key()), PeerId::from_public_key(b_id.public_key())));
}

// Endpoints sharing one port: each client's connection goes to the member with the fewest
// connections (the first on a tie), whichever member the kernel handed its first datagram to, and
// works there; a member's own dial gets its answers.
// With every client asked to Retry first too: the Retry comes from the member the connection goes
// to, and the client's answer reaches it there.
TEST(Quic, AGroupOnOnePortSpreadsConnectionsAndEachMemberServesItsOwn) {
 for (size_t retry_threshold : {kRetryThreshold, size_t{0}}) {
  SCOPED_TRACE("retry threshold " + std::to_string(retry_threshold));
  // The second member's context outlives `rt`: tasks of `rt` hold that member's connections, and
  // their sockets and timers must not outlive the context they belong to.
  asio::io_context spare_ctx(1);
  Runtime rt;
  auto spare_work = asio::make_work_guard(spare_ctx);
  std::thread spare_thread([&] { spare_ctx.run(); });
  {
    QuicConfig cfg;
    cfg.retry_threshold = retry_threshold;
    auto bound = QuicEndpoint::bind_group({rt.ex(), spare_ctx.get_executor()}, Ed25519KeyPair::generate(), kLoopback, cfg);
    ASSERT_TRUE(bound) << bound.error().message();
    auto& group = *bound;
    ASSERT_EQ(group.size(), 2u);
    EXPECT_EQ(group[0]->local_endpoint(), group[1]->local_endpoint());
    std::vector<std::unique_ptr<QuicEndpoint>> clients;
    for (int i = 0; i < 6; ++i) clients.push_back(bind_endpoint(rt.ex(), Ed25519KeyPair::generate()));
    rt.run([&]() -> Task<void> {
      auto ex = co_await asio::this_coro::executor;
      auto serve = [](QuicEndpoint* ep) -> Task<void> {
        for (;;) {
          auto c = co_await ep->accept();
          if (!c) co_return;
          spawn(co_await asio::this_coro::executor, echo_streams(*c));
        }
      };
      for (auto& member : group) spawn(ex, serve(member.get()));
      for (size_t i = 0; i < clients.size(); ++i) {
        auto c = co_await clients[i]->dial(group[0]->local_endpoint());
        CO_ASSERT_TRUE(c);
        EXPECT_TRUE(co_await echo_round(*c, 256 << 10, static_cast<uint32_t>(i)));
        const size_t n = i + 1;
        EXPECT_EQ(group[0]->connection_count(), (n + 1) / 2) << "after " << n;
        EXPECT_EQ(group[1]->connection_count(), n / 2) << "after " << n;
      }
      auto accepted = Spawned<Result<std::shared_ptr<QuicConnection>>>(ex, accept_one(clients[0].get()));
      auto out = co_await group[1]->dial(clients[0]->local_endpoint());
      CO_ASSERT_TRUE(out);
      auto in = co_await accepted.get();
      CO_ASSERT_TRUE(in);
      spawn(ex, echo_streams(*in));
      EXPECT_TRUE(co_await echo_round(*out, 256 << 10, 99));
      EXPECT_EQ(group[1]->connection_count(), 4u);
    }());
    for (auto& member : group) member->close();
    for (auto& client : clients) client->close();
  }
  spare_work.reset();
  spare_ctx.stop();
  spare_thread.join();
 }
}

// A port that another socket holds fails a group's bind as it fails a single endpoint's, even
// when that socket shares its port as a group's members do (another node's group, say).
TEST(Quic, AGroupDoesNotBindAPortThatAnotherSocketHolds) {
  Runtime rt;
  asio::ip::udp::socket holder(rt.ex());
  holder.open(asio::ip::udp::v4());
  int on = 1;
  ASSERT_EQ(::setsockopt(holder.native_handle(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on), 0);
  holder.bind(kLoopback);
  const auto taken = holder.local_endpoint();
  auto bound = QuicEndpoint::bind_group({rt.ex(), rt.ex()}, Ed25519KeyPair::generate(), taken);
  EXPECT_FALSE(bound);
  holder.close();
  auto now_free = QuicEndpoint::bind_group({rt.ex(), rt.ex()}, Ed25519KeyPair::generate(), taken);
  ASSERT_TRUE(now_free) << now_free.error().message();
  EXPECT_EQ(now_free->size(), 2u);
  for (auto& member : *now_free) EXPECT_EQ(member->local_endpoint(), taken);
  for (auto& member : *now_free) member->close();
}

// Port 0 gives a group a port that no socket holds, not even sockets that share their port as a
// group's members do (another node's group, say): a group joining them would split both groups'
// datagrams and take the other's clients. The system picks a port at random, so the holders take
// a good part of the range: a group that may be given a held port lands on one almost surely.
// (On an address of their own, so that tests running alongside find their ports as before.)
TEST(Quic, AGroupOnPortZeroTakesAPortNoOtherSocketHolds) {
  const udp_ep at(asio::ip::make_address("127.0.0.3"), 0);
  Runtime rt;
  std::vector<std::unique_ptr<asio::ip::udp::socket>> holders;
  std::set<uint16_t> held;
  for (int i = 0; i < 500; ++i) {
    auto& h = *holders.emplace_back(std::make_unique<asio::ip::udp::socket>(rt.ex(), asio::ip::udp::v4()));
    int on = 1;
    ASSERT_EQ(::setsockopt(h.native_handle(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on), 0);
    h.bind(at);
    held.insert(h.local_endpoint().port());
  }
  const auto id = Ed25519KeyPair::generate();
  for (int i = 0; i < 150; ++i) {
    auto bound = QuicEndpoint::bind_group({rt.ex(), rt.ex()}, id, at);
    ASSERT_TRUE(bound) << bound.error().message();
    ASSERT_EQ(bound->size(), 2u);
    const uint16_t port = (*bound)[0]->local_endpoint().port();
    ASSERT_FALSE(held.count(port)) << "group " << i << " took port " << port << " of another socket";
    for (auto& member : *bound) member->close();
  }
}

// Bulk data goes out in runs of packets per system call and comes in as coalesced runs when the
// kernel offers offload; without it the same runs go datagram by datagram. Either way, and with
// one side offloading and the other not, several large streams at once arrive intact.
TEST(Quic, LargeStreamsArriveIntactWithAndWithoutUdpOffload) {
  for (auto [a_offload, b_offload] : {std::pair{true, true}, std::pair{false, false}, std::pair{true, false}}) {
    SCOPED_TRACE(::testing::Message() << "offload " << a_offload << "/" << b_offload);
    Runtime rt;
    QuicConfig ca, cb;
    ca.udp_offload = a_offload;
    cb.udp_offload = b_offload;
    auto a = bind_endpoint(rt.ex(), Ed25519KeyPair::generate(), ca), b = bind_endpoint(rt.ex(), Ed25519KeyPair::generate(), cb);
    ASSERT_TRUE(a && b);
    rt.run([](QuicEndpoint* a, QuicEndpoint* b) -> Task<void> {
      auto [c, s] = co_await connect(a, b, b->local_endpoint());
      CO_ASSERT_TRUE(c);
      CO_ASSERT_TRUE(s);
      spawn(co_await asio::this_coro::executor, echo_streams(*s));
      std::vector<Spawned<bool>> rounds;
      for (uint32_t i = 0; i < 3; ++i) rounds.emplace_back(co_await asio::this_coro::executor, echo_round(*c, (12u << 20) + i * 1001, 40 + i));
      for (auto& r : rounds) EXPECT_TRUE(co_await r.get());
      (*c)->close();
    }(a.get(), b.get()));
  }
}

// Runs of packets that lose some of their datagrams, and the ACKs of the other way too: loss
// recovery and the timer that drives it still bring every stream through intact, in both
// directions.
TEST(Quic, BulkStreamsThroughALossyPathArriveIntact) {
  Runtime rt;
  auto server = bind_endpoint(rt.ex(), Ed25519KeyPair::generate()), client = bind_endpoint(rt.ex(), Ed25519KeyPair::generate());
  ASSERT_TRUE(server && client);
  Relay relay(rt.ex(), server->local_endpoint());
  rt.run([](QuicEndpoint* client, QuicEndpoint* server, Relay* relay) -> Task<void> {
    auto [c, s] = co_await connect(client, server, relay->endpoint());
    CO_ASSERT_TRUE(c);
    CO_ASSERT_TRUE(s);
    relay->lose_one_in = 37;
    spawn(co_await asio::this_coro::executor, echo_streams(*s));
    std::vector<Spawned<bool>> rounds;
    for (uint32_t i = 0; i < 2; ++i) rounds.emplace_back(co_await asio::this_coro::executor, echo_round(*c, (3u << 20) + i * 999, 70 + i));
    for (auto& r : rounds) EXPECT_TRUE(co_await r.get());
    (*c)->close();
  }(client.get(), server.get(), &relay));
}

TEST(Quic, WrongExpectedPeerIdIsRefusedAndNothingIsAccepted) {
  Runtime rt;
  auto a_id = Ed25519KeyPair::generate(), b_id = Ed25519KeyPair::generate();
  auto a = bind_endpoint(rt.ex(), a_id), b = bind_endpoint(rt.ex(), b_id);
  ASSERT_TRUE(a && b);
  auto other = PeerId::from_public_key(Ed25519KeyPair::generate().public_key());
  auto r = rt.run(a->dial(b->local_endpoint(), other));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, Errc::WrongPeerId) << r.error();
  // The listener's side of the refused handshake ends too, and nothing reaches accept().
  for (int i = 0; i < 50 && b->connection_count() > 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(b->connection_count(), 0u);
  EXPECT_EQ(a->connection_count(), 0u);
}

TEST(Quic, StreamLimitMakesOpenWaitUntilAStreamEnds) {
  Runtime rt;
  QuicConfig cfg;
  cfg.max_streams = 2;
  auto a = bind_endpoint(rt.ex(), Ed25519KeyPair::generate(), cfg), b = bind_endpoint(rt.ex(), Ed25519KeyPair::generate(), cfg);
  ASSERT_TRUE(a && b);
  rt.run([](QuicEndpoint* a, QuicEndpoint* b) -> Task<void> {
    auto [c, s] = co_await connect(a, b, b->local_endpoint());
    CO_ASSERT_TRUE(c);
    CO_ASSERT_TRUE(s);
    auto s1 = co_await (*c)->open_stream();
    auto s2 = co_await (*c)->open_stream();
    CO_ASSERT_TRUE(s1 && s2);
    Bytes hello{'h', 'i'};
    (void)co_await (*s1)->write(hello);
    (void)co_await (*s2)->write(hello);
    auto third = Spawned<Result<std::shared_ptr<MuxedStream>>>(co_await asio::this_coro::executor, (*c)->open_stream());
    auto in1 = co_await (*s)->accept_stream();
    auto in2 = co_await (*s)->accept_stream();
    CO_ASSERT_TRUE(in1 && in2);
    co_await sleep_for(300ms);
    EXPECT_EQ((*c)->stream_count(), 2u);  // the third is still waiting for credit
    // Ending one stream in both directions gives the credit back.
    (void)co_await (*s1)->close_write();
    auto d = co_await read_all(**in1);
    EXPECT_TRUE(d && *d == hello);
    (void)co_await (*in1)->close_write();
    auto e = co_await read_all(**s1);
    EXPECT_TRUE(e && e->empty());
    auto t = co_await third.get();
    EXPECT_TRUE(t);
    // A reset reaches the peer's reader.
    (*s2)->reset();
    Bytes buf(16);
    Result<size_t> rr = size_t{1};
    while (rr && *rr > 0) rr = co_await (*in2)->read_some(buf);
    EXPECT_FALSE(rr);
    (*c)->close();
  }(a.get(), b.get()));
}

// A server answers, finishes its side and drops the stream before the client has sent its FIN,
// with most of the answer still queued behind the client's small window. Dropping stops our
// reading only: the whole answer and its FIN still arrive, the peer's later writes fail, and the
// stream is released once the answer is acknowledged.
TEST(Quic, StreamDroppedWithItsAnswerQueuedStillDeliversItThenIsReleased) {
  Runtime rt;
  QuicConfig small_window;
  small_window.stream_window = small_window.max_stream_window = 32 << 10;
  auto server = bind_endpoint(rt.ex(), Ed25519KeyPair::generate());
  auto client = bind_endpoint(rt.ex(), Ed25519KeyPair::generate(), small_window);
  ASSERT_TRUE(server && client);
  rt.run([](QuicEndpoint* client, QuicEndpoint* server) -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [c, s] = co_await connect(client, server, server->local_endpoint());
    CO_ASSERT_TRUE(c);
    CO_ASSERT_TRUE(s);
    auto out = co_await (*c)->open_stream();
    CO_ASSERT_TRUE(out);
    Bytes request{'q'};
    CO_ASSERT_TRUE(co_await (*out)->write(request));
    const Bytes answer = pattern(512 << 10, 7);
    {
      auto in = co_await (*s)->accept_stream();
      CO_ASSERT_TRUE(in);
      Bytes got(1);
      CO_ASSERT_TRUE(co_await read_exact(**in, got));
      CO_ASSERT_TRUE(co_await (*in)->write(answer));  // returns with most of it queued
      CO_ASSERT_TRUE(co_await (*in)->close_write());
    }  // dropped here, the client's FIN not yet in
    // A reader that would wait for ever on a lost answer is cut off after 10 s.
    asio::steady_timer limit(ex, 10s);
    limit.async_wait([st = *out](asio::error_code ec) {
      if (!ec) st->reset();
    });
    auto got = co_await read_all(**out);
    limit.cancel();
    EXPECT_TRUE(got && *got == answer) << (got ? std::to_string(got->size()) + " bytes" : got.error().message());
    // The server stopped reading: the client's writes end in a reset, not in silence.
    Result<void> w;
    Bytes more = pattern(1000, 8);
    for (int i = 0; i < 250 && w; ++i) {
      w = co_await (*out)->write(more);
      if (w) co_await sleep_for(20ms);
    }
    EXPECT_FALSE(w);
    if (!w) {
      EXPECT_EQ(w.error().code, Errc::StreamReset) << w.error();
    }
    // Acknowledged and reset both ways: the server holds the stream no longer.
    for (int i = 0; i < 250 && (*s)->stream_count() > 0; ++i) co_await sleep_for(20ms);
    EXPECT_EQ((*s)->stream_count(), 0u);
    (*c)->close();
  }(client.get(), server.get()));
}

// Answers each stream the peer opens with `size` bytes once its request has ended.
Task<void> answer_streams(std::shared_ptr<QuicConnection> c, size_t size) {
  for (uint32_t i = 0;; ++i) {
    auto s = co_await c->accept_stream();
    if (!s) co_return;
    if (!co_await read_all(**s)) continue;
    if (co_await (*s)->write(pattern(size, i))) (void)co_await (*s)->close_write();
  }
}

// A stream that is over on the wire (all of the answer in, our FIN acknowledged) still holds what
// we have not read: reading or dropping it later must give that back to the connection's window.
// Fixed windows here (no auto-tuning), each answer most of the connection's.
TEST(Quic, DataReadAfterTheStreamEndedOnTheWireReopensTheConnectionWindow) {
  Runtime rt;
  QuicConfig fixed;
  fixed.stream_window = fixed.max_stream_window = 256 << 10;
  fixed.connection_window = fixed.max_connection_window = 256 << 10;
  auto server = bind_endpoint(rt.ex(), Ed25519KeyPair::generate());
  auto client = bind_endpoint(rt.ex(), Ed25519KeyPair::generate(), fixed);
  ASSERT_TRUE(server && client);
  rt.run([](QuicEndpoint* client, QuicEndpoint* server) -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [c, s] = co_await connect(client, server, server->local_endpoint());
    CO_ASSERT_TRUE(c);
    CO_ASSERT_TRUE(s);
    constexpr size_t kAnswer = 200 << 10;
    spawn(ex, answer_streams(*s, kAnswer));
    Bytes request{'q'};
    // Each round: ask, wait until the stream is gone from the connection with the answer unread,
    // then read it (even rounds) or drop it unread (odd rounds).
    for (uint32_t round = 0; round < 4; ++round) {
      auto st = co_await (*c)->open_stream();
      CO_ASSERT_TRUE(st);
      CO_ASSERT_TRUE(co_await (*st)->write(request));
      CO_ASSERT_TRUE(co_await (*st)->close_write());
      for (int i = 0; i < 500 && (*c)->stream_count() > 0; ++i) co_await sleep_for(10ms);
      if (round % 2) continue;
      asio::steady_timer limit(ex, 10s);  // a starved window would stall the answer for ever
      limit.async_wait([st = *st](asio::error_code ec) {
        if (!ec) st->reset();
      });
      auto got = co_await read_all(**st);
      limit.cancel();
      EXPECT_TRUE(got && *got == pattern(kAnswer, round)) << "round " << round << ": "
                                                         << (got ? std::to_string(got->size()) + " bytes" : got.error().message());
    }
    (*c)->close();
  }(client.get(), server.get()));
}

// read_part hands out whole receive blocks where it can and copies otherwise (after a read_some
// took part of a block, or with a small `max`); either way the bytes come in order, and every
// part read gives its window back: with 256 KiB windows a 3 MiB stream stalls otherwise.
TEST(Quic, ReadPartKeepsTheOrderAndReopensTheWindow) {
  Runtime rt;
  QuicConfig fixed;
  fixed.stream_window = fixed.max_stream_window = 256 << 10;
  fixed.connection_window = fixed.max_connection_window = 256 << 10;
  auto server = bind_endpoint(rt.ex(), Ed25519KeyPair::generate(), fixed);
  auto client = bind_endpoint(rt.ex(), Ed25519KeyPair::generate());
  ASSERT_TRUE(server && client);
  for (size_t max : {size_t{1000}, size_t{65536}, size_t{1} << 20}) {
    rt.run([](QuicEndpoint* client, QuicEndpoint* server, size_t max) -> Task<void> {
      auto ex = co_await asio::this_coro::executor;
      auto [c, s] = co_await connect(client, server, server->local_endpoint());
      CO_ASSERT_TRUE(c);
      CO_ASSERT_TRUE(s);
      const Bytes body = pattern(3 << 20, static_cast<uint32_t>(max));
      auto st = co_await (*c)->open_stream();
      CO_ASSERT_TRUE(st);
      auto sent = Spawned<bool>(ex, [](std::shared_ptr<MuxedStream> st, const Bytes& body) -> Task<bool> {
        co_return (co_await st->write(body)) && (co_await st->close_write());
      }(*st, body));
      auto in = co_await (*s)->accept_stream();
      CO_ASSERT_TRUE(in);
      asio::steady_timer limit(ex, 10s);
      limit.async_wait([in = *in](asio::error_code ec) {
        if (!ec) in->reset();
      });
      Bytes got(100);
      CO_ASSERT_TRUE(co_await read_exact(**in, got));
      for (;;) {
        auto part = co_await (*in)->read_part(max);
        if (!part) ADD_FAILURE() << "max " << max << ": " << part.error() << " after " << got.size();
        CO_ASSERT_TRUE(part);
        if (part->empty()) break;
        EXPECT_LE(part->size(), max);
        got.insert(got.end(), part->begin(), part->end());
      }
      limit.cancel();
      EXPECT_TRUE(co_await sent.get());
      EXPECT_TRUE(got == body) << "max " << max << ": " << got.size() << " bytes";
      (*c)->close();
    }(client.get(), server.get(), max));
  }
}

// Requests answered before the next one goes, over a 500 ms round trip. ngtcp2 paces at 1.25 cwnd
// per round trip and holds cwnd near 2.9 times what such traffic delivers in a round trip, which
// would spread each request over about a third of the round trip; after the quiet wait for an
// answer the request leaves at once instead. Measured where the line takes the client's datagrams
// in, so that a slow build or a busy machine (which delay every step alike) does not decide it.
TEST(Quic, RequestAfterAQuietSpellIsNotPacedOutOverTheRoundTrip) {
  using std::chrono::milliseconds;
  constexpr auto kOneWay = 250ms;
  constexpr int kRounds = 12;
  constexpr size_t kRequest = 512 << 10;
  Runtime rt;
  auto server = bind_endpoint(rt.ex(), Ed25519KeyPair::generate()), client = bind_endpoint(rt.ex(), Ed25519KeyPair::generate());
  ASSERT_TRUE(server && client);
  DelayLine line(server->local_endpoint(), kOneWay);
  using Clock = DelayLine::Clock;
  auto starts = rt.run([](QuicEndpoint* client, QuicEndpoint* server, udp_ep via) -> Task<std::vector<Clock::time_point>> {
    auto ex = co_await asio::this_coro::executor;
    std::vector<Clock::time_point> out;
    auto [c, s] = co_await connect(client, server, via);
    if (!c || !s) co_return out;
    spawn(ex, answer_streams(*s, 64));
    const Bytes request = pattern(kRequest, 7);
    for (int round = 0; round < kRounds; ++round) {
      out.push_back(Clock::now());
      auto st = co_await (*c)->open_stream();
      if (!st || !co_await (*st)->write(request) || !co_await (*st)->close_write()) break;
      auto answer = co_await read_all(**st);
      if (!answer || answer->size() != 64) break;
    }
    out.push_back(Clock::now());
    (*c)->close();
    co_return out;
  }(client.get(), server.get(), line.endpoint()));
  ASSERT_EQ(starts.size(), size_t{kRounds + 1});
  // Per round: from the request's first full-sized datagram to the one that completes 90 % of it.
  const auto arrivals = line.client_arrivals();
  std::vector<milliseconds> spreads;
  std::string all;
  for (int round = 0; round < kRounds; ++round) {
    std::optional<Clock::time_point> first;
    size_t bytes = 0;
    for (const auto& a : arrivals) {
      if (a.at < starts[round] || a.at >= starts[round + 1]) continue;
      if (!first && a.bytes >= 1000) first = a.at;
      if (!first) continue;
      bytes += a.bytes;
      if (bytes >= kRequest * 9 / 10) {
        spreads.push_back(std::chrono::duration_cast<milliseconds>(a.at - *first));
        break;
      }
    }
    ASSERT_EQ(spreads.size(), size_t(round + 1)) << "round " << round << " carried less than its request";
    all += std::to_string(spreads.back().count()) + " ";
  }
  // The first rounds grow the congestion window; the last ones show the steady state. Paced out,
  // a request takes about 150 ms here.
  std::vector<milliseconds> steady(spreads.end() - 6, spreads.end());
  std::sort(steady.begin(), steady.end());
  EXPECT_LT(steady[3], 2 * kOneWay / 8) << "ms from a request's first datagram to 90 % of it: " << all;
}

TEST(Quic, StalledHandshakeIsDroppedAfterTheDeadline) {
  Runtime rt;
  auto server = bind_endpoint(rt.ex(), Ed25519KeyPair::generate());
  auto client = bind_endpoint(rt.ex(), Ed25519KeyPair::generate());
  ASSERT_TRUE(server && client);
  // Only the client's first datagram gets through: the server starts a handshake that never ends.
  Relay relay(rt.ex(), server->local_endpoint());
  relay.forward_budget = 1;
  auto start = std::chrono::steady_clock::now();
  auto r = rt.run(client->dial(relay.endpoint()));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, Errc::Timeout) << r.error();
  EXPECT_GE(took, 9500ms);
  EXPECT_LE(took, 12s);
  // The server gave up on its half by the same deadline.
  for (int i = 0; i < 100 && server->connection_count() > 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(server->connection_count(), 0u);
}

// Handshakes that never finish (only the client's first datagram reaches the server) are
// bounded per client address, per /24 and in all, as pending TCP upgrades are: beyond an
// address's or a prefix's share a new client gets nothing, another network still gets in; at the
// total the handshake idle longest gives way to the new one.
TEST(Quic, PendingHandshakesAreBoundedPerAddressPerPrefixAndInAll) {
  struct Case {
    const char* name;
    size_t total, per_address, per_prefix;
    const char* refused_from;  // null: none is
    const char* admitted_from;
    size_t stalled_left;
  };
  for (const Case& c : {Case{"per address", 256, 2, 32, "127.0.0.1", "127.0.0.2", 2},
                        Case{"per prefix", 256, 8, 2, "127.0.0.2", "127.0.1.1", 2},
                        Case{"total", 2, 8, 32, nullptr, "127.0.0.2", 1}}) {
    SCOPED_TRACE(c.name);
    Runtime rt;
    QuicConfig cfg;
    cfg.max_pending_inbound = c.total;
    cfg.max_pending_inbound_per_address = c.per_address;
    cfg.max_pending_inbound_per_prefix = c.per_prefix;
    auto server = bind_endpoint(rt.ex(), Ed25519KeyPair::generate(), cfg);
    ASSERT_TRUE(server);
    spawn(rt.ex(), [](QuicEndpoint* ep) -> Task<void> {
      for (;;) {
        auto c = co_await ep->accept();
        if (!c) co_return;
      }
    }(server.get()));
    QuicConfig quick;
    quick.handshake_timeout = 1500ms;
    auto client_at = [&](const char* address) {
      auto ep = QuicEndpoint::bind(rt.ex(), Ed25519KeyPair::generate(), udp_ep(asio::ip::make_address(address), 0), quick);
      EXPECT_TRUE(ep);
      return ep ? std::move(*ep) : nullptr;
    };
    std::vector<std::unique_ptr<Relay>> relays;
    std::vector<std::unique_ptr<QuicEndpoint>> stallers;
    for (int i = 0; i < 2; ++i) {
      relays.push_back(std::make_unique<Relay>(rt.ex(), server->local_endpoint()));
      relays.back()->forward_budget = 1;
      stallers.push_back(client_at("127.0.0.1"));
      spawn(rt.ex(), [](QuicEndpoint* ep, udp_ep to) -> Task<void> { (void)co_await ep->dial(to); }(stallers.back().get(),
                                                                                                 relays.back()->endpoint()));
    }
    for (int i = 0; i < 100 && server->connection_count() < 2; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(server->connection_count(), 2u);
    if (c.refused_from) {
      auto refused = client_at(c.refused_from);
      auto r = rt.run(refused->dial(server->local_endpoint()));
      EXPECT_FALSE(r);
      refused->close();
    }
    auto admitted = client_at(c.admitted_from);
    auto r = rt.run(admitted->dial(server->local_endpoint()));
    ASSERT_TRUE(r) << r.error();
    for (int i = 0; i < 100 && server->connection_count() != c.stalled_left + 1; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(server->connection_count(), c.stalled_left + 1);
    (*r)->close();
    admitted->close();
    for (auto& s : stallers) s->close();
    server->close();
  }
}

// Past the threshold of pending handshakes a new client first gets a Retry, which our client
// answers with its token; below it, none (the handshake starts at once).
TEST(Quic, PastTheRetryThresholdANewClientProvesItsAddressAndGetsIn) {
  struct Case {
    size_t threshold;
    int stalled;
    int retries;
  };
  for (const Case& c : {Case{0, 0, 1}, Case{1, 1, 1}, Case{2, 1, 0}}) {
    SCOPED_TRACE("threshold " + std::to_string(c.threshold) + ", stalled " + std::to_string(c.stalled));
    Runtime rt;
    QuicConfig cfg;
    cfg.retry_threshold = c.threshold;
    auto server = bind_endpoint(rt.ex(), Ed25519KeyPair::generate(), cfg);
    ASSERT_TRUE(server);
    std::vector<std::unique_ptr<Relay>> relays;
    std::vector<std::unique_ptr<QuicEndpoint>> clients;
    for (int i = 0; i < c.stalled; ++i) {
      relays.push_back(std::make_unique<Relay>(rt.ex(), server->local_endpoint()));
      relays.back()->forward_budget = 1;
      clients.push_back(bind_endpoint(rt.ex(), Ed25519KeyPair::generate()));
      spawn(rt.ex(), [](QuicEndpoint* ep, udp_ep to) -> Task<void> { (void)co_await ep->dial(to); }(clients.back().get(),
                                                                                                 relays.back()->endpoint()));
    }
    for (int i = 0; i < 100 && server->connection_count() < static_cast<size_t>(c.stalled); ++i) std::this_thread::sleep_for(10ms);
    Relay watched(rt.ex(), server->local_endpoint());
    clients.push_back(bind_endpoint(rt.ex(), Ed25519KeyPair::generate()));
    auto ok = rt.run([](QuicEndpoint* server, QuicEndpoint* client, udp_ep to) -> Task<bool> {
      auto accepted = Spawned<Result<std::shared_ptr<QuicConnection>>>(co_await asio::this_coro::executor, accept_one(server));
      auto conn = co_await client->dial(to);
      if (!conn) co_return false;
      auto in = co_await accepted.get();
      if (!in) co_return false;
      spawn(co_await asio::this_coro::executor, echo_streams(*in));
      co_return co_await echo_round(*conn, 64 << 10, 7);
    }(server.get(), clients.back().get(), watched.endpoint()));
    EXPECT_TRUE(ok);
    EXPECT_EQ(watched.retries, c.retries);
    for (auto& client : clients) client->close();
    server->close();
  }
}

// A Retry's token is sealed with the address and port it was sent to: the client's answer from
// another port is refused at once (INVALID_TOKEN), and the server keeps nothing of it.
TEST(Quic, ARetryTokenFromAnotherAddressIsRefused) {
  Runtime rt;
  QuicConfig cfg;
  cfg.retry_threshold = 0;
  auto server = bind_endpoint(rt.ex(), Ed25519KeyPair::generate(), cfg);
  auto client = bind_endpoint(rt.ex(), Ed25519KeyPair::generate());
  ASSERT_TRUE(server && client);
  Relay relay(rt.ex(), server->local_endpoint());
  relay.move_after_retry = true;
  const auto start = std::chrono::steady_clock::now();
  auto r = rt.run(client->dial(relay.endpoint()));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, Errc::HandshakeFailed) << r.error();
  EXPECT_NE(r.error().message().find("transport error 11"), std::string::npos) << r.error();  // INVALID_TOKEN
  EXPECT_LT(took, 3s);
  EXPECT_EQ(relay.retries, 1);
  EXPECT_EQ(server->connection_count(), 0u);
}

TEST(Quic, ConnectionWhosePeerGoesSilentClosesAtTheIdleTimeout) {
  Runtime rt;
  QuicConfig cfg;
  cfg.idle_timeout = 1s;
  cfg.keep_alive = 300ms;  // keeps a live connection open well past the idle timeout
  auto server = bind_endpoint(rt.ex(), Ed25519KeyPair::generate(), cfg);
  auto client = bind_endpoint(rt.ex(), Ed25519KeyPair::generate(), cfg);
  ASSERT_TRUE(server && client);
  Relay relay(rt.ex(), server->local_endpoint());
  rt.run([](QuicEndpoint* client, QuicEndpoint* server, Relay* relay) -> Task<void> {
    auto [c, s] = co_await connect(client, server, relay->endpoint());
    CO_ASSERT_TRUE(c);
    CO_ASSERT_TRUE(s);
    co_await sleep_for(2500ms);
    EXPECT_FALSE((*c)->closed());  // quiet but alive: the keep-alive holds it
    relay->silent = true;
    auto start = std::chrono::steady_clock::now();
    co_await (*c)->wait_closed();
    co_await (*s)->wait_closed();
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LE(took, 3s);
    EXPECT_EQ((*c)->close_reason().code, Errc::Timeout);
  }(client.get(), server.get(), &relay));
  EXPECT_EQ(server->connection_count(), 0u);
}

// The server's CONNECTION_CLOSE is lost; the client, still believing in the connection, sends on
// it and must hear the close again rather than wait for its idle timeout.
TEST(Quic, PeerThatMissedTheCloseIsToldAgainWhenItSends) {
  Runtime rt;
  QuicConfig cfg;
  cfg.idle_timeout = 20s;
  auto server = bind_endpoint(rt.ex(), Ed25519KeyPair::generate(), cfg);
  auto client = bind_endpoint(rt.ex(), Ed25519KeyPair::generate(), cfg);
  ASSERT_TRUE(server && client);
  Relay relay(rt.ex(), server->local_endpoint());
  rt.run([](QuicEndpoint* client, QuicEndpoint* server, Relay* relay) -> Task<void> {
    auto [c, s] = co_await connect(client, server, relay->endpoint());
    CO_ASSERT_TRUE(c);
    CO_ASSERT_TRUE(s);
    spawn(co_await asio::this_coro::executor, echo_streams(*s));
    auto round = echo_round(*c, 1000, 1);
    bool echoed = co_await std::move(round);
    CO_ASSERT_TRUE(echoed);
    relay->drop_to_client = true;
    (*s)->close();
    co_await sleep_for(200ms);
    relay->drop_to_client = false;
    EXPECT_FALSE((*c)->closed());  // the close never arrived
    auto start = std::chrono::steady_clock::now();
    auto st = co_await (*c)->open_stream();
    CO_ASSERT_TRUE(st);
    Bytes data = pattern(100, 2);
    (void)co_await (*st)->write(data);
    while (!(*c)->closed() && std::chrono::steady_clock::now() - start < 5s) co_await sleep_for(20ms);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE((*c)->closed());
    EXPECT_LT(took, 3s);
    EXPECT_EQ((*c)->close_reason().code, Errc::ConnectionClosed) << (*c)->close_reason().message();
  }(client.get(), server.get(), &relay));
  EXPECT_EQ(server->connection_count(), 0u);
}

TEST(Quic, ThousandConnectionsLeaveNoDescriptorsOrMemoryBehind) {
  Runtime rt;
  auto server = bind_endpoint(rt.ex(), Ed25519KeyPair::generate());
  auto client = bind_endpoint(rt.ex(), Ed25519KeyPair::generate());
  ASSERT_TRUE(server && client);
  // Eight dialers at once, each connecting, sending one byte on a stream and closing.
  auto cycle = [](QuicEndpoint* client, QuicEndpoint* server, int n) -> Task<void> {
    auto worker = [](QuicEndpoint* client, QuicEndpoint* server, int n) -> Task<bool> {
      for (int i = 0; i < n; ++i) {
        auto c = co_await client->dial(server->local_endpoint());
        if (!c) co_return false;
        auto st = co_await (*c)->open_stream();
        if (!st) co_return false;
        Bytes one{1};
        (void)co_await (*st)->write(one);
        (void)co_await (*st)->close_write();
        auto back = co_await read_all(**st);  // the server's echo
        if (!back || *back != one) co_return false;
        (*c)->close();
      }
      co_return true;
    };
    auto ex = co_await asio::this_coro::executor;
    auto serve = [](QuicEndpoint* server) -> Task<void> {
      for (;;) {
        auto s = co_await server->accept();
        if (!s) co_return;
        auto ex = co_await asio::this_coro::executor;
        spawn(ex, echo_streams(*s));
      }
    };
    spawn(ex, serve(server));
    std::vector<Spawned<bool>> workers;
    for (int w = 0; w < 8; ++w) workers.emplace_back(ex, worker(client, server, n / 8));
    for (auto& w : workers) EXPECT_TRUE(co_await w.get());
  };
  rt.run(cycle(client.get(), server.get(), 96));  // warm-up: allocator pools, GnuTLS state
  auto settle = [&] {
    for (int i = 0; i < 200 && (server->connection_count() > 0 || client->connection_count() > 0); ++i)
      std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(100ms);
  };
  settle();
  size_t fds = open_fds(), heap = live_heap_bytes();
  rt.run(cycle(client.get(), server.get(), 1000));
  settle();
  size_t fds_after = open_fds(), heap_after = live_heap_bytes();
  EXPECT_EQ(fds_after, fds);
  // One connection's state is tens of KiB: a leak of any of it over 1,000 shows as megabytes.
  EXPECT_LT(heap_after, heap + (1u << 20)) << "live heap " << heap << " -> " << heap_after;
  std::printf("1000 connections: fds %zu -> %zu, live heap %zu KiB -> %zu KiB\n", fds, fds_after, heap / 1024,
              heap_after / 1024);
  EXPECT_EQ(server->connection_count(), 0u);
  EXPECT_EQ(client->connection_count(), 0u);
}

TEST(Quic, OtherVersionsGetAVersionNegotiationNamingOnlyVersionOne) {
  Runtime rt;
  auto server = bind_endpoint(rt.ex(), Ed25519KeyPair::generate());
  ASSERT_TRUE(server);
  asio::io_context io;
  asio::ip::udp::socket probe(io, kLoopback);
  probe.non_blocking(true);
  const Bytes dcid = pattern(8, 1), scid = pattern(8, 2);
  auto long_header = [&](size_t size) {
    Bytes p{0xc0, 0x1a, 0x2a, 0x3a, 0x4a, 8};  // long header, an unknown version
    p.insert(p.end(), dcid.begin(), dcid.end());
    p.push_back(8);
    p.insert(p.end(), scid.begin(), scid.end());
    p.resize(size, 0);
    return p;
  };
  auto answer = [&](const Bytes& sent) -> std::optional<Bytes> {
    probe.send_to(asio::buffer(sent), server->local_endpoint());
    Bytes buf(2048);
    for (int i = 0; i < 50; ++i) {
      asio::error_code ec;
      udp_ep from;
      size_t n = probe.receive_from(asio::buffer(buf), from, 0, ec);
      if (!ec) return Bytes(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(n));
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  };
  // A datagram smaller than a client's first gets nothing (no amplification by forged packets).
  EXPECT_FALSE(answer(long_header(100)));
  auto vn = answer(long_header(1200));
  ASSERT_TRUE(vn);
  // Version 0, the connection ids swapped, then the versions we speak: 1 alone.
  ASSERT_EQ(vn->size(), 1 + 4 + 1 + 8 + 1 + 8 + 4u);
  EXPECT_TRUE((*vn)[0] & 0x80);
  EXPECT_EQ(Bytes(vn->begin() + 1, vn->begin() + 5), (Bytes{0, 0, 0, 0}));
  EXPECT_EQ(Bytes(vn->begin() + 6, vn->begin() + 14), scid);
  EXPECT_EQ(Bytes(vn->begin() + 15, vn->begin() + 23), dcid);
  EXPECT_EQ(Bytes(vn->end() - 4, vn->end()), (Bytes{0, 0, 0, 1}));
  EXPECT_EQ(server->connection_count(), 0u);
}
