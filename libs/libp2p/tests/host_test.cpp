#include <gtest/gtest.h>

#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include "libp2p/host/host.hpp"
#include "libp2p/muxer/yamux/yamux.hpp"
#include "netns_util.hpp"
#include "test_util.hpp"

using namespace libp2p;
using namespace std::chrono_literals;

namespace {

// The default transport is TCP with Yamux: these tests look into the session underneath.
yamux::Session& session_of(Connection& c) { return static_cast<yamux::MuxedSession&>(c.muxed()).session(); }

constexpr std::string_view kEcho = "/test/echo/1.0.0";
constexpr std::string_view kSink = "/test/sink/1.0.0";

Task<void> echo(std::shared_ptr<MuxedStream> s, std::shared_ptr<Connection>) {
  Bytes buf(64 * 1024);
  for (;;) {
    auto n = co_await s->read_some(buf);
    if (!n || *n == 0) break;
    if (!co_await s->write(BytesView(buf).first(*n))) co_return;
  }
  co_await s->close_write();
}

struct Pair {
  test::Runtime rt;
  std::shared_ptr<Host> a, b;
  Multiaddr a_addr, b_addr;
  explicit Pair(HostConfig cfg = {}) {
    a = Host::create(rt.ex(), Ed25519KeyPair::generate(), cfg);
    b = Host::create(rt.ex(), Ed25519KeyPair::generate(), cfg);
    for (auto& h : {a, b}) h->set_handler(std::string(kEcho), echo);
    a_addr = *a->listen(*Multiaddr::from_string("/ip4/127.0.0.1/tcp/0"));
    b_addr = *b->listen(*Multiaddr::from_string("/ip4/127.0.0.1/tcp/0"));
  }
  ~Pair() {
    a->stop();
    b->stop();
  }
};

// Sends `size` bytes on a fresh echo stream while reading the echo, and checks it.
Task<bool> echo_round(std::shared_ptr<Connection> c, size_t size, uint32_t seed) {
  std::vector<std::string> protos{std::string(kEcho)};
  auto s = co_await c->open_stream(protos);
  if (!s) co_return false;
  auto stream = s->stream;
  Bytes data = test::pattern(size, seed);
  auto ex = co_await asio::this_coro::executor;
  test::Spawned<bool> writer(ex, [](std::shared_ptr<MuxedStream> st, const Bytes& d) -> Task<bool> {
    for (size_t off = 0; off < d.size(); off += 100000) {
      if (!co_await st->write(BytesView(d).subspan(off, std::min<size_t>(100000, d.size() - off)))) co_return false;
    }
    co_return (co_await st->close_write()).has_value();
  }(stream, data));
  Bytes got(size);
  bool ok = (co_await read_exact(*stream, got)).has_value();
  uint8_t extra;
  auto end = co_await stream->read_some(std::span(&extra, 1));
  ok = ok && end && *end == 0;
  ok = (co_await writer.get()) && ok;
  co_return ok && got == data;
}

}  // namespace

TEST(Host, ConnectsBothWaysWithIdentifyAndPing) {
  Pair p;
  p.rt.run([&]() -> Task<void> {
    std::vector<std::tuple<std::shared_ptr<Host>, std::shared_ptr<Host>, Multiaddr>> directions{
        {p.b, p.a, p.a_addr}, {p.a, p.b, p.b_addr}};
    for (auto& [from, to, to_addr] : directions) {
      auto c = co_await from->dial(to_addr);
      if (!c) ADD_FAILURE() << c.error();
      CO_ASSERT_TRUE(c);
      EXPECT_EQ((*c)->remote_peer(), to->peer_id());
      auto info = co_await (*c)->identify_info();
      if (!info) ADD_FAILURE() << info.error();
      CO_ASSERT_TRUE(info);
      EXPECT_EQ(info->agent_version.value_or(""), "dropnote-libp2p/0.1.0");
      EXPECT_EQ(info->protocol_version.value_or(""), "/ipfs/id/1.0.0");
      EXPECT_EQ(info->listen_addrs, std::vector{to_addr});
      auto& protos = info->protocols;
      const std::vector<std::string_view> wanted{kEcho, identify::kProtocolId, identify::kPushProtocolId, "/ipfs/ping/1.0.0"};
      for (auto want : wanted)
        EXPECT_NE(std::find(protos.begin(), protos.end(), want), protos.end()) << want;
      // Port reuse: the peer observes our listening address. (The reverse dial would repeat the
      // first connection's address pair, so it falls back to an ephemeral port.)
      if (from == p.b) {
        EXPECT_EQ(info->observed_addr.value_or(Multiaddr{}), from->listen_addrs()[0]);
      }
      auto rtt = co_await (*c)->ping();
      EXPECT_TRUE(rtt);
      EXPECT_TRUE(co_await session_of(**c).ping());
    }
  }());
}

// Identify tells a peer only the listen addresses it can use from where it connects: all of them
// over loopback, all but loopback ones from the LAN, only public ones from the internet.
TEST(Host, IdentifyListsOnlyTheAddressesUsableFromThePeersSide) {
  if (test::rerun_in_private_namespace()) return;
  ASSERT_EQ(std::system("ip addr add 198.18.0.30/32 dev lo && ip addr add 10.0.1.10/32 dev lo"), 0);
  test::Runtime rt;
  HostConfig cfg;
  cfg.also_public = *parse_ip_ranges("198.18.0.0/15");  // a lab's wan
  auto a = Host::create(rt.ex(), Ed25519KeyPair::generate(), cfg);
  auto b = Host::create(rt.ex(), Ed25519KeyPair::generate());
  auto bound = *a->listen(*Multiaddr::from_string("/ip4/0.0.0.0/tcp/0"));
  const auto& tcp = bound.components().at(1);  // "/ip4/0.0.0.0/tcp/<port>"
  const auto port = std::to_string(tcp.value.at(0) << 8 | tcp.value.at(1));
  auto at = [&](std::string ip) { return "/ip4/" + ip + "/tcp/" + port; };
  struct Case {
    std::string dialled;
    std::set<std::string> told;
  };
  const Case cases[] = {
      {"127.0.0.1", {at("127.0.0.1"), at("10.0.1.10"), at("198.18.0.30")}},
      {"10.0.1.10", {at("10.0.1.10"), at("198.18.0.30")}},
      {"198.18.0.30", {at("198.18.0.30")}},
  };
  for (const auto& c : cases) {
    rt.run([&]() -> Task<void> {
      auto conn = co_await b->dial(*Multiaddr::from_string(at(c.dialled)));
      CO_ASSERT_TRUE(conn);
      auto info = co_await (*conn)->identify_info();
      CO_ASSERT_TRUE(info);
      std::set<std::string> told;
      for (const auto& l : info->listen_addrs) told.insert(l.to_string());
      EXPECT_EQ(told, c.told) << "dialled at " << c.dialled;
      (*conn)->close();
    }());
  }
  a->stop();
  b->stop();
}

TEST(Host, IdentifyPushReplacesProtocols) {
  Pair p;
  p.rt.run([&]() -> Task<void> {
    auto c = co_await p.b->dial(p.a_addr);
    CO_ASSERT_TRUE(c);
    CO_ASSERT_TRUE(co_await (*c)->identify_info());
    std::shared_ptr<Connection> at_a;
    for (int i = 0; i < 100 && !at_a; ++i) {
      auto cs = p.a->connections();
      if (!cs.empty()) at_a = cs[0];
      else co_await asio::steady_timer(co_await asio::this_coro::executor, 10ms).async_wait(asio::use_awaitable);
    }
    CO_ASSERT_TRUE(at_a);
    p.a->set_handler(std::string(kSink), echo);
    EXPECT_TRUE(co_await p.a->push_identify(at_a));
    for (int i = 0; i < 200; ++i) {
      auto info = co_await (*c)->identify_info();
      if (info && std::find(info->protocols.begin(), info->protocols.end(), kSink) != info->protocols.end()) co_return;
      co_await asio::steady_timer(co_await asio::this_coro::executor, 10ms).async_wait(asio::use_awaitable);
    }
    ADD_FAILURE() << "push did not arrive";
  }());
}

TEST(Host, DialExpectingAnotherPeerFailsWithWrongPeerId) {
  Pair p;
  auto other = PeerId::from_public_key(Ed25519KeyPair::generate().public_key());
  p.rt.run([&]() -> Task<void> {
    auto c = co_await p.b->dial(p.a_addr.with_peer_id(other));
    CO_ASSERT_FALSE(c);
    EXPECT_EQ(c.error().code, Errc::WrongPeerId);
    auto ok = co_await p.b->dial(p.a_addr.with_peer_id(p.a->peer_id()));
    EXPECT_TRUE(ok);
  }());
}

TEST(Host, ParallelStreamsCarryDataBothWays) {
  // 200 streams, 64 MiB in each direction in total (the echo returns everything sent).
  Pair p;
  constexpr size_t kStreams = 200, kTotal = 64u << 20;
  p.rt.run([&]() -> Task<void> {
    auto c = co_await p.b->dial(p.a_addr);
    CO_ASSERT_TRUE(c);
    auto ex = co_await asio::this_coro::executor;
    std::vector<test::Spawned<bool>> rounds;
    for (size_t i = 0; i < kStreams; ++i) rounds.emplace_back(ex, echo_round(*c, kTotal / kStreams, static_cast<uint32_t>(i)));
    size_t good = 0;
    for (auto& r : rounds) good += co_await r.get();
    EXPECT_EQ(good, kStreams);
    EXPECT_EQ((*c)->muxed().stream_count(), 0u);
  }());
}

TEST(Host, LiveTcpConnectionsSpreadOverTheConnectionExecutors) {
  // A listener with one spare executor: the first live connection stays on the host's, a second
  // one at the same time goes to the spare, and once that one has gone the spare takes the next.
  asio::io_context spare_ctx(1);
  auto spare_work = asio::make_work_guard(spare_ctx);
  std::thread spare_thread([&] { spare_ctx.run(); });
  test::Runtime rt;
  HostConfig cfg;
  cfg.connection_executors = ConnectionExecutors::make({spare_ctx.get_executor()});
  auto placement = cfg.connection_executors;
  auto a = Host::create(rt.ex(), Ed25519KeyPair::generate(), cfg);
  std::mutex mu;
  std::vector<bool> on_spare;  // per echo stream at `a`, in the order they were served
  a->set_handler(std::string(kEcho), [&](std::shared_ptr<MuxedStream> s, std::shared_ptr<Connection> c) -> Task<void> {
    {
      std::lock_guard lk(mu);
      on_spare.push_back(spare_ctx.get_executor().running_in_this_thread());
    }
    co_await echo(std::move(s), std::move(c));
  });
  auto a_addr = *a->listen(*Multiaddr::from_string("/ip4/127.0.0.1/tcp/0"));
  std::vector<std::shared_ptr<Host>> dialers;
  for (int i = 0; i < 3; ++i) dialers.push_back(Host::create(rt.ex(), Ed25519KeyPair::generate()));
  rt.run([&]() -> Task<void> {
    auto first = co_await dialers[0]->dial(a_addr);
    CO_ASSERT_TRUE(first);
    EXPECT_TRUE(co_await echo_round(*first, 1 << 20, 1));
    auto second = co_await dialers[1]->dial(a_addr);
    CO_ASSERT_TRUE(second);
    EXPECT_TRUE(co_await echo_round(*second, 1 << 20, 2));
    EXPECT_EQ(placement->counts(), (std::vector<size_t>{1, 1}));
    (*second)->close();
    // The spare's count drops once the closed connection's socket is gone at `a`.
    for (int i = 0; i < 500 && placement->counts() != std::vector<size_t>{1, 0}; ++i)
      co_await asio::steady_timer(co_await asio::this_coro::executor, 10ms).async_wait(asio::use_awaitable);
    EXPECT_EQ(placement->counts(), (std::vector<size_t>{1, 0}));
    auto third = co_await dialers[2]->dial(a_addr);
    CO_ASSERT_TRUE(third);
    EXPECT_TRUE(co_await echo_round(*third, 1 << 20, 3));
  }());
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(on_spare, (std::vector<bool>{false, true, true}));
  }
  for (auto& h : dialers) h->stop();
  a->stop();
  spare_work.reset();
  spare_thread.join();
}

TEST(Host, SlowReaderKeepsMemoryBounded) {
  Pair p;
  p.rt.run([&]() -> Task<void> {
    std::shared_ptr<MuxedStream> inbound;
    auto got = std::make_shared<Notify>(co_await asio::this_coro::executor);
    p.a->set_handler(std::string(kSink), [&inbound, got](std::shared_ptr<MuxedStream> s, std::shared_ptr<Connection>) -> Task<void> {
      inbound = s;
      got->signal();
      co_return;
    });
    auto c = co_await p.b->dial(p.a_addr);
    CO_ASSERT_TRUE(c);
    std::vector<std::string> protos{std::string(kSink)};
    auto s = co_await (*c)->open_stream(protos);
    CO_ASSERT_TRUE(s);
    co_await got->wait();
    auto ex = co_await asio::this_coro::executor;
    auto written = std::make_shared<std::atomic<size_t>>(0);
    Bytes chunk(64 * 1024, 0x5a);
    test::Spawned<bool> writer(ex, [](std::shared_ptr<MuxedStream> st, Bytes ch, std::shared_ptr<std::atomic<size_t>> w) -> Task<bool> {
      for (int i = 0; i < 256; ++i) {  // 16 MiB
        if (!co_await st->write(ch)) co_return false;
        *w += ch.size();
      }
      co_return (co_await st->close_write()).has_value();
    }(s->stream, chunk, written));
    co_await asio::steady_timer(ex, 500ms).async_wait(asio::use_awaitable);
    // The writer stalls once the window is used up; the reader side holds at most the window
    // (the stream's is a boosted one).
    auto conns = p.a->connections();
    CO_ASSERT_TRUE(!conns.empty());
    const size_t window = yamux::Config{}.boosted_window;
    EXPECT_LE(session_of(*conns[0]).buffered_bytes(), window);
    EXPECT_LE(written->load(), window + chunk.size());
    Bytes buf(1 << 20);
    size_t total = 0;
    for (;;) {
      auto n = co_await inbound->read_some(buf);
      if (!n || *n == 0) break;
      total += *n;
    }
    EXPECT_EQ(total, 256u * chunk.size());
    EXPECT_TRUE(co_await writer.get());
  }());
}

TEST(Host, SilentTcpClientIsDroppedAfterTenSeconds) {
  Pair p;
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  s.connect(*tcp_endpoint(p.a_addr));
  auto start = std::chrono::steady_clock::now();
  uint8_t buf[256];
  asio::error_code ec;
  // The listener sends its multistream header only after ours; a silent client reads nothing until closed.
  asio::read(s, asio::buffer(buf), ec);
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
  EXPECT_GE(waited, 9500ms);
  EXPECT_LE(waited, 12s);
}

TEST(HostUpgrade, DialToAPeerThatNeverAnswersTimesOut) {
  test::Runtime rt;
  HostConfig cfg;
  cfg.upgrade_timeout = std::chrono::milliseconds(800);
  auto h = Host::create(rt.ex(), Ed25519KeyPair::generate(), cfg);
  // A TCP listener that accepts and then says nothing.
  TcpListener silent(rt.ex(), {});
  auto addr = silent.listen(*Multiaddr::from_string("/ip4/127.0.0.1/tcp/0"));
  ASSERT_TRUE(addr);
  auto start = std::chrono::steady_clock::now();
  auto r = rt.run([&]() -> Task<Result<std::shared_ptr<Connection>>> {
    std::shared_ptr<asio::ip::tcp::socket> held;  // kept open until the dial gave up
    auto accepted = test::Spawned<bool>(rt.ex(), [](TcpListener& l, std::shared_ptr<asio::ip::tcp::socket>& out) -> Task<bool> {
      auto s = co_await l.accept();
      if (s) out = std::make_shared<asio::ip::tcp::socket>(std::move(*s));
      co_return s.has_value();
    }(silent, held));
    auto c = co_await h->dial(*addr);
    EXPECT_TRUE(co_await accepted.get());
    co_return c;
  }());
  auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, Errc::Timeout);
  EXPECT_GE(waited, 700ms);
  EXPECT_LT(waited, 5s);
  silent.close();
}

TEST(TcpDial, ConnectThatNeverCompletesTimesOut) {
  test::Runtime rt;
  // A listener whose accept queue is full drops further SYNs, so the next connect hangs.
  TcpConfig full;
  full.backlog = 0;
  TcpListener l(rt.ex(), full);
  auto addr = l.listen(*Multiaddr::from_string("/ip4/127.0.0.1/tcp/0"));
  ASSERT_TRUE(addr);
  asio::io_context io;
  asio::ip::tcp::socket filler(io);
  filler.connect(*tcp_endpoint(*addr));
  TcpConfig cfg;
  cfg.connect_timeout = std::chrono::milliseconds(500);
  auto start = std::chrono::steady_clock::now();
  auto r = rt.run([&]() -> Task<std::optional<Error>> {
    auto s = co_await tcp_dial(rt.ex(), *addr, cfg, std::nullopt);
    if (s) co_return std::nullopt;
    co_return s.error();
  }());
  auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r);
  EXPECT_EQ(r->code, Errc::Timeout);
  EXPECT_GE(waited, 400ms);
  EXPECT_LT(waited, 5s);
}

namespace {

std::string congestion_control_of(int fd) {
  char name[32] = {};
  socklen_t len = sizeof name;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, name, &len) != 0) return "?";
  return std::string(name, strnlen(name, len));
}

}  // namespace

// Dialed and accepted sockets both get the congestion control asked for; one the system does not
// know (or does not let us pick) leaves its default, as does asking for none.
TEST(TcpDial, SocketsGetTheCongestionControlAskedForWhereTheSystemAllowsIt) {
  std::string system_default;
  std::ifstream("/proc/sys/net/ipv4/tcp_congestion_control") >> system_default;
  ASSERT_FALSE(system_default.empty());
  // Reno is always there and open to every process; when it is the default, cubic shows the change.
  const std::string other = system_default == "reno" ? "cubic" : "reno";
  struct Case {
    std::string asked, expected;
  };
  for (const Case& c : {Case{other, other}, Case{"no-such-control", system_default}, Case{"", system_default}}) {
    SCOPED_TRACE("asked for '" + c.asked + "'");
    test::Runtime rt;
    TcpConfig cfg;
    cfg.congestion_control = c.asked;
    TcpListener l(rt.ex(), cfg);
    auto addr = l.listen(*Multiaddr::from_string("/ip4/127.0.0.1/tcp/0"));
    ASSERT_TRUE(addr);
    auto [dialed, accepted] = rt.run([&]() -> Task<std::pair<std::string, std::string>> {
      auto d = co_await tcp_dial(rt.ex(), *addr, cfg, std::nullopt);
      auto a = co_await l.accept();
      if (!d || !a) co_return std::pair<std::string, std::string>{"dial failed", "accept failed"};
      co_return std::pair{congestion_control_of(d->native_handle()), congestion_control_of(a->native_handle())};
    }());
    EXPECT_EQ(dialed, c.expected);
    EXPECT_EQ(accepted, c.expected);
  }
}

// Silent sockets beyond a bound on pending upgrades are closed at once, not after the upgrade
// deadline; the per-address bound leaves another address (127.0.0.2) room, the per-prefix bound
// (/24) another network (127.0.1.1). At the total, the new socket gets in and the upgrade that
// has received nothing for the longest time is closed instead: the first silent socket spoke
// later than the second, so the second goes.
TEST(HostUpgrade, InboundUpgradesBeyondTheLimitsAreRefusedOrMakeRoom) {
  struct Case {
    const char* name;
    size_t total, per_address, per_prefix;
    bool extra_refused;     // another socket from 127.0.0.1
    int evicted;            // which silent socket it closes, or -1
    const char* other;      // another source, and whether it gets in
    bool other_gets_in;
  };
  for (const Case& c : {Case{"total", 2, 8, 32, false, 1, nullptr, false},
                        Case{"per address", 256, 2, 32, true, -1, "127.0.0.2", true},
                        Case{"per prefix", 256, 8, 2, true, -1, "127.0.0.2", false},
                        Case{"per prefix, another network", 256, 8, 2, true, -1, "127.0.1.1", true}}) {
    SCOPED_TRACE(c.name);
    test::Runtime rt;
    HostConfig cfg;
    cfg.limits.max_pending_inbound = c.total;
    cfg.limits.max_pending_inbound_per_address = c.per_address;
    cfg.limits.max_pending_inbound_per_prefix = c.per_prefix;
    auto h = Host::create(rt.ex(), Ed25519KeyPair::generate(), cfg);
    auto addr = h->listen(*Multiaddr::from_string("/ip4/0.0.0.0/tcp/0"));
    ASSERT_TRUE(addr);
    const auto port = tcp_endpoint(*addr)->port();
    asio::io_context io;
    auto connect_from = [&](const char* source) {
      asio::ip::tcp::socket s(io);
      s.open(asio::ip::tcp::v4());
      s.bind({asio::ip::make_address(source), 0});
      s.connect({asio::ip::make_address("127.0.0.1"), port});
      return s;
    };
    // Whether the host closes a socket at once (within a second, far below the upgrade deadline).
    auto closed_at_once = [&](asio::ip::tcp::socket& s) {
      s.non_blocking(true);
      for (int i = 0; i < 100; ++i) {
        uint8_t b;
        asio::error_code ec;
        s.read_some(asio::buffer(&b, 1), ec);
        if (ec == asio::error::eof || ec == asio::error::connection_reset) return true;
        std::this_thread::sleep_for(10ms);
      }
      return false;
    };
    std::vector<asio::ip::tcp::socket> silent;
    for (int i = 0; i < 2; ++i) {
      silent.push_back(connect_from("127.0.0.1"));
      std::this_thread::sleep_for(100ms);  // let the host accept it
    }
    // The first one sends the first byte of a multistream header (a length that never ends).
    const uint8_t partial = 0x80;
    asio::write(silent[0], asio::buffer(&partial, 1));
    std::this_thread::sleep_for(100ms);
    auto extra = connect_from("127.0.0.1");
    EXPECT_EQ(closed_at_once(extra), c.extra_refused);
    for (int i = 0; i < 2; ++i) EXPECT_EQ(closed_at_once(silent[i]), i == c.evicted) << "silent socket " << i;
    if (c.other) {
      auto other = connect_from(c.other);
      EXPECT_EQ(closed_at_once(other), !c.other_gets_in);
    }
    // A real peer still gets in once the silent ones are gone.
    for (auto& s : silent) s.close();
    extra.close();
    std::this_thread::sleep_for(200ms);
    auto peer = Host::create(rt.ex(), Ed25519KeyPair::generate());
    auto dialled = rt.run([&]() -> Task<bool> {
      co_return (co_await peer->dial(*Multiaddr::from_string("/ip4/127.0.0.1/tcp/" + std::to_string(port)))).has_value();
    }());
    EXPECT_TRUE(dialled);
    h->stop();
    peer->stop();
  }
}

// An application may stop at any moment: here its io_context is stopped and destroyed with a
// connection open, an echo stream open, a stream still negotiating (its deadline pending) and a
// handler that never ran holding the last references to two streams. Destroying those streams
// then signals a session whose tasks are already being torn down; nothing may touch what is gone
// (the sanitizers watch).
TEST(HostTeardown, AContextDestroyedWithConnectionsStreamsAndTimersInFlightTouchesNothingGone) {
  std::optional<asio::io_context> ctx(std::in_place);
  auto work = asio::make_work_guard(*ctx);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { ctx->run(); });
  auto run = [&]<class T>(Task<T> t) { return asio::co_spawn(*ctx, std::move(t), asio::use_future).get(); };

  auto a = Host::create(ctx->get_executor(), Ed25519KeyPair::generate());
  auto b = Host::create(ctx->get_executor(), Ed25519KeyPair::generate());
  b->set_handler(std::string(kEcho), echo);
  auto addr = b->listen(*Multiaddr::from_string("/ip4/127.0.0.1/tcp/0"));
  ASSERT_TRUE(addr);
  auto conn = run(a->dial(*addr));
  ASSERT_TRUE(conn) << conn.error();
  auto opened = run((*conn)->open_stream({std::string(kEcho)}));
  ASSERT_TRUE(opened);
  auto echoed = run([](std::shared_ptr<MuxedStream> s) -> Task<bool> {
    Bytes out{1, 2, 3}, in(3);
    co_return (co_await s->write(out)) && (co_await read_exact(*s, in)) && in == out;
  }(opened->stream));
  EXPECT_TRUE(echoed);
  auto negotiating = run((*conn)->muxed().open_stream());
  ASSERT_TRUE(negotiating);

  work.reset();
  ctx->stop();
  for (auto& t : threads) t.join();
  asio::post(*ctx, [s = std::move(opened->stream), n = std::move(*negotiating)] {});
  conn = Result<std::shared_ptr<Connection>>(fail(Errc::ConnectionClosed));
  a.reset();
  b.reset();
  ctx.reset();
}
