// QUIC with the independent js peer (@chainsafe/libp2p-quic, pinned in tests/interop/libp2p):
// the libp2p TLS handshake both ways, echo streams over native QUIC streams, the dial leaving
// from our listening socket, js answering our Retry, and a wrong expected peer id refused on
// either side.
#include <gtest/gtest.h>

#include "../test_util.hpp"
#include "../netns_util.hpp"
#include "js_peer.hpp"
#include "libp2p/transport/tcp/tcp_transport.hpp"
#include "libp2p/core/spawn.hpp"
#include "libp2p/multistream/multistream.hpp"
#include "libp2p/host/host.hpp"
#include "libp2p/transport/quic/quic_transport.hpp"

using namespace libp2p;
using namespace libp2p::quic;
using namespace std::chrono_literals;
using json = nlohmann::json;
using libp2p::test::JsPeer;

namespace {

const std::string kEcho = "/test/echo/1.0.0";

Task<void> serve_echo(std::shared_ptr<MuxedStream> s) {
  auto p = co_await multistream::listen(*s, [](const std::string& p) { return p == kEcho; });
  if (!p) co_return;
  Bytes buf(64 * 1024);
  for (;;) {
    auto n = co_await s->read_some(buf);
    if (!n || *n == 0) break;
    if (!co_await s->write(BytesView(buf).first(*n))) co_return;
  }
  (void)co_await s->close_write();
}

Task<void> serve_connection(std::shared_ptr<QuicConnection> c) {
  for (;;) {
    auto s = co_await c->accept_stream();
    if (!s) co_return;
    auto ex = co_await asio::this_coro::executor;
    spawn(ex, serve_echo(*s));
  }
}

Task<void> serve_endpoint(QuicEndpoint* ep) {
  for (;;) {
    auto c = co_await ep->accept();
    if (!c) co_return;
    auto ex = co_await asio::this_coro::executor;
    spawn(ex, serve_connection(*c));
  }
}

Task<bool> echo_round(std::shared_ptr<QuicConnection> c, size_t size, uint32_t seed) {
  auto s = co_await c->open_stream();
  if (!s) co_return false;
  std::vector<std::string> protos{kEcho};
  auto sel = co_await multistream::select(**s, protos);
  if (!sel) co_return false;
  Bytes data = test::pattern(size, seed);
  auto ex = co_await asio::this_coro::executor;
  test::Spawned<bool> writer(ex, [](std::shared_ptr<MuxedStream> st, const Bytes& d) -> Task<bool> {
    if (!co_await st->write(d)) co_return false;
    co_return (co_await st->close_write()).has_value();
  }(*s, data));
  Bytes got(size);
  bool ok = (co_await read_exact(**s, got)).has_value();
  uint8_t extra;
  auto end = co_await (*s)->read_some(std::span(&extra, 1));
  ok = ok && end && *end == 0;
  ok = (co_await writer.get()) && ok;
  co_return ok && got == data;
}

struct QuicJsInterop : ::testing::Test {
  test::Runtime rt;
  Ed25519KeyPair identity = Ed25519KeyPair::generate();
  PeerId peer = PeerId::from_public_key(identity.public_key());
  std::unique_ptr<QuicEndpoint> ep;
  JsPeer js{"peer.mjs", std::vector<std::string>{"PEER_TRANSPORT=quic"}};
  void SetUp() override {
    auto r = QuicEndpoint::bind(rt.ex(), identity, {asio::ip::make_address("127.0.0.1"), 0});
    ASSERT_TRUE(r) << r.error();
    ep = std::move(*r);
    spawn(rt.ex(), serve_endpoint(ep.get()));
  }
  void TearDown() override {
    if (ep) ep->close();
  }
  std::string our_addr() const { return ep->listen_addr().with_peer_id(peer).to_string(); }
};

}  // namespace

TEST_F(QuicJsInterop, WeDialJsFromOurListeningPortAndEchoOnStreams) {
  auto js_addr = *Multiaddr::from_string(js.addr);
  auto target = quic_endpoint(js_addr);
  ASSERT_TRUE(target);
  auto c = rt.run(ep->dial(*target, js_addr.peer_id()));
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ((*c)->remote_peer().to_string(), js.peer_id);
  // js saw the connection come from our listening socket.
  auto seen = js.wait_for("connection", 10s);
  ASSERT_EQ(seen["peerId"], peer.to_string()) << seen.dump();
  EXPECT_EQ(seen["remoteAddr"].get<std::string>(), ep->listen_addr().to_string() + "/p2p/" + peer.to_string());
  bool ok = rt.run([](std::shared_ptr<QuicConnection> c) -> Task<bool> {
    auto ex = co_await asio::this_coro::executor;
    std::vector<test::Spawned<bool>> rounds;
    for (uint32_t i = 0; i < 4; ++i) rounds.emplace_back(ex, echo_round(c, (2u << 20) + i, i));
    bool all = true;
    for (auto& r : rounds) all = (co_await r.get()) && all;
    co_return all;
  }(*c));
  EXPECT_TRUE(ok);
  (*c)->close();
}

TEST_F(QuicJsInterop, JsDialsUsAndEchoesOnStreamsItOpens) {
  js.send({{"cmd", "dial"}, {"addr", our_addr()}});
  auto d = js.wait_for("dialed", 15s);
  ASSERT_EQ(d["event"], "dialed") << d.dump();
  EXPECT_EQ(d["peerId"], peer.to_string());
  js.send({{"cmd", "echo"}, {"addr", our_addr()}, {"streams", 8}, {"bytes", 8 << 20}});
  auto e = js.wait_for("echo", 60s);
  ASSERT_EQ(e["event"], "echo") << e.dump();
  EXPECT_EQ(e["ok"], 8);
}

// A listener that asks every client to Retry (as ours does past a number of pending handshakes):
// js answers with the token and gets in.
TEST_F(QuicJsInterop, JsAnswersOurRetryAndEchoes) {
  QuicConfig cfg;
  cfg.retry_threshold = 0;
  // Beside the fixture's endpoint, whose accept loop may not have started yet.
  auto asking = QuicEndpoint::bind(rt.ex(), identity, {asio::ip::make_address("127.0.0.1"), 0}, cfg);
  ASSERT_TRUE(asking) << asking.error();
  spawn(rt.ex(), serve_endpoint(asking->get()));
  const std::string addr = (*asking)->listen_addr().with_peer_id(peer).to_string();
  js.send({{"cmd", "dial"}, {"addr", addr}});
  auto d = js.wait_for("dialed", 15s);
  ASSERT_EQ(d["event"], "dialed") << d.dump();
  EXPECT_EQ(d["peerId"], peer.to_string());
  js.send({{"cmd", "echo"}, {"addr", addr}, {"streams", 4}, {"bytes", 1 << 20}});
  auto e = js.wait_for("echo", 60s);
  ASSERT_EQ(e["event"], "echo") << e.dump();
  EXPECT_EQ(e["ok"], 4);
  (*asking)->close();
}

TEST_F(QuicJsInterop, WrongExpectedPeerIdIsRefusedOnEitherSide) {
  auto other = PeerId::from_public_key(Ed25519KeyPair::generate().public_key());
  // We dial js expecting someone else.
  auto target = quic_endpoint(*Multiaddr::from_string(js.addr));
  auto c = rt.run(ep->dial(*target, other));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().code, Errc::WrongPeerId) << c.error();
  // js dials us expecting someone else.
  js.send({{"cmd", "dial"}, {"addr", ep->listen_addr().with_peer_id(other).to_string()}});
  auto r = js.wait_for("error", 15s);
  EXPECT_EQ(r["event"], "error") << r.dump();
  EXPECT_EQ(r["cmd"], "dial");
  // Neither refused handshake left a connection behind on our side.
  for (int i = 0; i < 100 && ep->connection_count() > 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(ep->connection_count(), 0u);
}

// A host on QUIC with its identify and ping against js, both ways.
TEST(QuicJsHost, IdentifyAndPingOverQuicBothWays) {
  test::Runtime rt;
  HostConfig cfg;
  cfg.transports = {quic::transport()};
  auto host = Host::create(rt.ex(), Ed25519KeyPair::generate(), cfg);
  auto ours = host->listen(*Multiaddr::from_string("/ip4/127.0.0.1/udp/0/quic-v1"));
  ASSERT_TRUE(ours) << ours.error();
  JsPeer js{"peer.mjs", std::vector<std::string>{"PEER_TRANSPORT=quic"}};

  // We dial: js's identify answer and our ping.
  auto c = rt.run(host->dial(*Multiaddr::from_string(js.addr)));
  ASSERT_TRUE(c) << c.error();
  auto info = rt.run((*c)->identify_info());
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->agent_version.value_or(""), "js-interop-peer/1.0");
  auto& protos = info->protocols;
  EXPECT_NE(std::find(protos.begin(), protos.end(), "/ipfs/ping/1.0.0"), protos.end());
  EXPECT_EQ(info->observed_addr.value_or(Multiaddr{}).without_peer_id(), *ours);  // from our listening socket
  auto rtt = rt.run((*c)->ping());
  EXPECT_TRUE(rtt) << rtt.error();
  // js got our identify on that connection too.
  auto id = js.wait_for("identify", 15s);
  EXPECT_EQ(id["agent"], "dropnote-libp2p/0.1.0") << id.dump();
  (*c)->close();
  // js must see our close before it dials: js-libp2p would otherwise hand its ping the connection
  // it is still tearing down, and the ping then never completes.
  auto gone = js.wait_for("closed", 15s);
  EXPECT_EQ(gone["peerId"], host->peer_id().to_string()) << gone.dump();

  // js dials and pings us.
  std::string our_addr = ours->with_peer_id(host->peer_id()).to_string();
  js.send({{"cmd", "ping"}, {"addr", our_addr}});
  auto ping = js.wait_for("ping", 15s);
  EXPECT_EQ(ping["event"], "ping") << ping.dump();
  host->stop();
}

// The node's fixed QUIC port, in a namespace of its own: a swarm listening on UDP 24256 dials a
// js listener, and js sees the connection come from port 24256 (the socket is shared).
TEST(QuicJsHost, DialLeavesFromTheFixedListenPort) {
  if (test::rerun_in_private_namespace()) return;
  test::Runtime rt;
  HostConfig cfg;
  cfg.transports = {tcp::transport(), quic::transport()};
  auto host = Host::create(rt.ex(), Ed25519KeyPair::generate(), cfg);
  ASSERT_TRUE(host->listen(*Multiaddr::from_string("/ip4/0.0.0.0/tcp/24256")));
  ASSERT_TRUE(host->listen(*Multiaddr::from_string("/ip4/0.0.0.0/udp/24256/quic-v1")));
  JsPeer js{"peer.mjs", std::vector<std::string>{"PEER_TRANSPORT=quic"}};
  auto c = rt.run(host->dial(*Multiaddr::from_string(js.addr)));
  ASSERT_TRUE(c) << c.error();
  auto seen = js.wait_for("connection", 10s);
  ASSERT_EQ(seen["peerId"], host->peer_id().to_string()) << seen.dump();
  auto from = Multiaddr::from_string(seen["remoteAddr"].get<std::string>());
  ASSERT_TRUE(from);
  auto ep = quic::quic_endpoint(*from);
  ASSERT_TRUE(ep);
  EXPECT_EQ(ep->port(), 24256);
  (*c)->close();
  host->stop();
}
