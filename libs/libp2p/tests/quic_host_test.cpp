// Hosts on TCP and QUIC at once: connections over QUIC both ways with identify (both listen
// addresses announced, the observed address being the QUIC listen address), ping and echo streams.
#include <gtest/gtest.h>

#include <asio/steady_timer.hpp>
#include <atomic>

#include "libp2p/host/host.hpp"
#include "libp2p/transport/quic/quic.hpp"
#include "libp2p/transport/quic/quic_transport.hpp"
#include "libp2p/transport/tcp/tcp_transport.hpp"
#include "swarm_util.hpp"
#include "test_util.hpp"

using namespace libp2p;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kEcho = "/test/echo/1.0.0";

Task<void> echo(std::shared_ptr<MuxedStream> s, std::shared_ptr<Connection>) {
  Bytes buf(64 * 1024);
  for (;;) {
    auto n = co_await s->read_some(buf);
    if (!n || *n == 0) break;
    if (!co_await s->write(BytesView(buf).first(*n))) co_return;
  }
  co_await s->close_write();
}

Task<bool> echo_round(std::shared_ptr<Connection> c, size_t size, uint32_t seed) {
  std::vector<std::string> protos{std::string(kEcho)};
  auto s = co_await c->open_stream(protos);
  if (!s) co_return false;
  auto stream = s->stream;
  Bytes data = test::pattern(size, seed);
  auto ex = co_await asio::this_coro::executor;
  test::Spawned<bool> writer(ex, [](std::shared_ptr<MuxedStream> st, const Bytes& d) -> Task<bool> {
    if (!co_await st->write(d)) co_return false;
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

HostConfig both_transports() {
  HostConfig cfg;
  cfg.transports = {tcp::transport(), quic::transport()};
  return cfg;
}

}  // namespace

TEST(QuicHost, ConnectsBothWaysOverQuicWithIdentifyPingAndStreams) {
  test::Runtime rt;
  auto a = Host::create(rt.ex(), Ed25519KeyPair::generate(), both_transports());
  auto b = Host::create(rt.ex(), Ed25519KeyPair::generate(), both_transports());
  std::map<Host*, std::pair<Multiaddr, Multiaddr>> addrs;  // tcp, quic
  for (auto& h : {a, b}) {
    h->set_handler(std::string(kEcho), echo);
    auto t = h->listen(*Multiaddr::from_string("/ip4/127.0.0.1/tcp/0"));
    auto q = h->listen(*Multiaddr::from_string("/ip4/127.0.0.1/udp/0/quic-v1"));
    ASSERT_TRUE(t && q) << (q ? t.error() : q.error());
    addrs[h.get()] = {*t, *q};
  }
  rt.run([](std::shared_ptr<Host> a, std::shared_ptr<Host> b, std::map<Host*, std::pair<Multiaddr, Multiaddr>> addrs) -> Task<void> {
    std::vector<std::pair<std::shared_ptr<Host>, std::shared_ptr<Host>>> directions{{a, b}, {b, a}};
    for (auto& [from, to] : directions) {
      auto target = addrs[to.get()].second;
      auto c = co_await from->dial(target);
      if (!c) ADD_FAILURE() << c.error();
      CO_ASSERT_TRUE(c);
      EXPECT_EQ((*c)->remote_peer(), to->peer_id());
      EXPECT_TRUE(quic::is_quic_address((*c)->remote_addr()));
      auto info = co_await (*c)->identify_info();
      if (!info) ADD_FAILURE() << info.error();
      CO_ASSERT_TRUE(info);
      auto& listen = info->listen_addrs;
      EXPECT_NE(std::find(listen.begin(), listen.end(), addrs[to.get()].first), listen.end());
      EXPECT_NE(std::find(listen.begin(), listen.end(), target), listen.end());
      // The dial left from our QUIC listening socket.
      EXPECT_EQ(info->observed_addr.value_or(Multiaddr{}), addrs[from.get()].second);
      auto rtt = co_await (*c)->ping();
      EXPECT_TRUE(rtt);
      auto ex = co_await asio::this_coro::executor;
      std::vector<test::Spawned<bool>> rounds;
      for (uint32_t i = 0; i < 16; ++i) rounds.emplace_back(ex, echo_round(*c, (1u << 20) + i, i));
      for (auto& r : rounds) EXPECT_TRUE(co_await r.get());
      // A wrong expected peer over QUIC fails the dial without disturbing the connection.
      auto wrong = co_await from->dial(target, PeerId::from_public_key(Ed25519KeyPair::generate().public_key()));
      EXPECT_FALSE(wrong);
      if (!wrong) {
        EXPECT_EQ(wrong.error().code, Errc::WrongPeerId) << wrong.error();
      }
      EXPECT_FALSE((*c)->closed());
    }
  }(a, b, addrs));
  a->stop();
  b->stop();
}

// A peer that completes the handshake and takes our identify stream but never answers the
// protocol negotiation: identify ends with an error at its deadline instead of waiting for ever.
TEST(QuicHost, IdentifyOfAPeerThatNeverNegotiatesEndsAtTheDeadline) {
  test::Runtime rt;
  HostConfig cfg = both_transports();
  cfg.identify_timeout = 1s;
  auto a = Host::create(rt.ex(), Ed25519KeyPair::generate(), cfg);
  auto mute = quic::QuicEndpoint::bind(rt.ex(), Ed25519KeyPair::generate(),
                                       asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  ASSERT_TRUE(mute);
  rt.run([](std::shared_ptr<Host> a, quic::QuicEndpoint* mute) -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    test::Spawned<Result<std::shared_ptr<quic::QuicConnection>>> accepted(
        ex, [](quic::QuicEndpoint* ep) -> Task<Result<std::shared_ptr<quic::QuicConnection>>> { co_return co_await ep->accept(); }(mute));
    auto c = co_await a->dial(mute->listen_addr());
    if (!c) ADD_FAILURE() << c.error();
    CO_ASSERT_TRUE(c);
    auto peer = co_await accepted.get();
    CO_ASSERT_TRUE(peer);
    auto held = co_await (*peer)->accept_stream();  // taken, never answered
    CO_ASSERT_TRUE(held);
    auto done = std::make_shared<std::atomic<bool>>(false);
    test::Spawned<Result<IdentifyInfo>> info(
        ex, [](std::shared_ptr<Connection> c, std::shared_ptr<std::atomic<bool>> done) -> Task<Result<IdentifyInfo>> {
          auto r = co_await c->identify_info();
          done->store(true);
          co_return r;
        }(*c, done));
    auto start = std::chrono::steady_clock::now();
    while (!done->load() && std::chrono::steady_clock::now() - start < 8s) {
      asio::steady_timer t(ex, 20ms);
      co_await t.async_wait(use_tuple);
    }
    CO_ASSERT_TRUE(done->load());  // not still waiting
    auto r = co_await info.get();
    EXPECT_FALSE(r);
    (*c)->close();
  }(a, mute->get()));
  a->stop();
}

// The swarm over QUIC: a request and its response, then the idle rule closes the connection.
TEST(QuicSwarm, RequestOverQuicThenTheIdleConnectionCloses) {
  test::Runtime rt;
  swarm::SwarmConfig quick, patient;
  quick.idle_connection_timeout = 400ms;
  patient.idle_connection_timeout = 10s;  // a keeps the connection: b's timeout decides
  for (auto* c : {&quick, &patient}) c->host.transports = {tcp::transport(), quic::transport()};
  test::Node<test::RrPair> a(rt, test::rr_pair(), patient), b(rt, test::rr_pair(), quick);
  auto a_addr = a.listen(*Multiaddr::from_string("/ip4/127.0.0.1/udp/0/quic-v1"));
  ASSERT_TRUE(quic::is_quic_address(a_addr));
  auto a_id = a.id();
  b.on([&] { b.rr(0).add_address(a_id, a_addr); });
  b.on([&] { b.rr(0).send_request(a_id, Bytes{1, 2, 3}); });
  auto m = a.wait_rr<request_response::Message>(0);
  ASSERT_TRUE(m);
  auto* req = test::request_of(*m);
  ASSERT_TRUE(req);
  EXPECT_EQ(req->request, (Bytes{1, 2, 3}));
  EXPECT_TRUE(a.on([&] { return a.rr(0).send_response(req->channel, Bytes{4}); }));
  auto resp = b.wait_rr<request_response::Message>(0);
  ASSERT_TRUE(resp);
  EXPECT_EQ(std::get<request_response::Response>(resp->message).response, Bytes{4});
  auto answered = std::chrono::steady_clock::now();
  auto closed = b.wait<swarm::ConnectionClosed>({}, 3s);
  ASSERT_TRUE(closed);
  EXPECT_FALSE(closed->cause);  // closed by us, for idleness
  EXPECT_LT(std::chrono::steady_clock::now() - answered, 1500ms);
  EXPECT_TRUE(a.wait<swarm::ConnectionClosed>({}, 2s));
}

// A dial with a TCP head start: with both of a peer's addresses listed (QUIC first) the
// connection is TCP, where without it QUIC's shorter handshake wins; with no TCP listener
// there, QUIC connects once the head start has passed.
TEST(QuicSwarm, ATcpHeadStartLetsTcpConnectFirstAndQuicAfterIt) {
  struct Case {
    bool tcp_listening;
    bool quic_expected;
  };
  for (const Case& k : {Case{true, false}, Case{false, true}}) {
    SCOPED_TRACE(k.tcp_listening);
    test::Runtime rt;
    swarm::SwarmConfig listener, dialer;
    for (auto* c : {&listener, &dialer}) c->host.transports = {tcp::transport(), quic::transport()};
    dialer.tcp_head_start = 300ms;
    test::Node<test::RrPair> a(rt, test::rr_pair(), listener), b(rt, test::rr_pair(), dialer);
    auto quic_addr = a.listen(*Multiaddr::from_string("/ip4/127.0.0.1/udp/0/quic-v1"));
    // A TCP port with nothing behind it refuses at once.
    auto tcp_addr = k.tcp_listening ? a.listen() : *Multiaddr::from_string("/ip4/127.0.0.1/tcp/1");
    const auto a_id = a.id();
    const auto start = std::chrono::steady_clock::now();
    auto r = b.on([&] {
      swarm::DialOpts o;
      o.peer = a_id;
      o.addresses = {quic_addr, tcp_addr};
      return b.swarm->dial(o);
    });
    ASSERT_TRUE(r);
    auto est = b.wait<swarm::ConnectionEstablished>({}, 5s);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(est);
    const auto& used = std::get<swarm::DialerEndpoint>(est->endpoint).address;
    EXPECT_EQ(quic::is_quic_address(used), k.quic_expected) << used.to_string();
    if (k.quic_expected) EXPECT_GE(took, 300ms);
    else EXPECT_LT(took, 300ms);
  }
}
