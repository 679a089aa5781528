// Interoperability with js-libp2p (pinned in tests/interop/libp2p): connections both ways,
// identify, ping over our Yamux, WrongPeerId, and 200 parallel echo streams carrying 64 MiB.
#include <gtest/gtest.h>

#include "../test_util.hpp"
#include "js_peer.hpp"
#include "libp2p/host/host.hpp"

using namespace libp2p;
using namespace std::chrono_literals;
using json = nlohmann::json;
using libp2p::test::JsPeer;

namespace {

// js must serve this same id: one test looks for it in the protocols js announces, and echo_round
// opens streams with it.
constexpr std::string_view kEcho = "/test/echo/1.0.0";

// Sends back whatever arrives until the peer ends its side. A read error and a read of 0 bytes
// both leave the loop, and closing our write side then gives the peer the end of stream that
// echo_round checks for. A failed write returns without that close.
Task<void> echo(std::shared_ptr<MuxedStream> s, std::shared_ptr<Connection>) {
  Bytes buf(64 * 1024);
  for (;;) {
    auto n = co_await s->read_some(buf);
    if (!n || *n == 0) break;
    if (!co_await s->write(BytesView(buf).first(*n))) co_return;
  }
  co_await s->close_write();
}

// Writing runs as its own task while this one reads. The peer echoes as it receives, so sending
// everything before reading could fill the flow-control windows both ways and stall both sides.
// False means the open, a read, the write, the close or the comparison failed.
Task<bool> echo_round(std::shared_ptr<Connection> c, size_t size, uint32_t seed) {
  std::vector<std::string> protos{std::string(kEcho)};
  auto s = co_await c->open_stream(protos);
  if (!s) co_return false;
  Bytes data = test::pattern(size, seed);
  auto ex = co_await asio::this_coro::executor;
  // The task holds `data` by reference, so it has to finish before this frame goes; no path below
  // returns without awaiting it.
  test::Spawned<bool> writer(ex, [](std::shared_ptr<MuxedStream> st, const Bytes& d) -> Task<bool> {
    if (!co_await st->write(d)) co_return false;
    co_return (co_await st->close_write()).has_value();
  }(s->stream, data));
  Bytes got(size);
  bool ok = (co_await read_exact(*s->stream, got)).has_value();
  // One byte past the expected size must read as 0, a clean end: an extra echoed byte or an error
  // fails the round.
  uint8_t extra;
  auto end = co_await s->stream->read_some(std::span(&extra, 1));
  ok = ok && end && *end == 0;
  // The await stands left of && so that it runs even when `ok` is already false.
  ok = (co_await writer.get()) && ok;
  co_return ok && got == data;
}

// Members are destroyed in reverse order: the js process is told to quit first, and the runtime
// goes last because the host runs on its executor. The JsPeer constructor blocks until the script
// reports ready, so `js.addr` and `js.peer_id` are set before any test body.
struct JsInterop : ::testing::Test {
  test::Runtime rt;
  std::shared_ptr<Host> host = Host::create(rt.ex(), Ed25519KeyPair::generate());
  Multiaddr addr;
  JsPeer js;
  void SetUp() override {
    host->set_handler(std::string(kEcho), echo);
    // Port 0 lets the system choose a free port; `addr` keeps the address returned, which the
    // tests hand to js.
    addr = *host->listen(*Multiaddr::from_string("/ip4/127.0.0.1/tcp/0"));
  }
  void TearDown() override { host->stop(); }
  bool has(const std::vector<std::string>& v, std::string_view p) { return std::find(v.begin(), v.end(), p) != v.end(); }
};

}  // namespace

TEST_F(JsInterop, WeDialJsAndBothIdentifyAndPing) {
  auto conn = rt.run([&]() -> Task<Result<std::shared_ptr<Connection>>> { co_return co_await host->dial(*Multiaddr::from_string(js.addr)); }());
  ASSERT_TRUE(conn) << conn.error();
  EXPECT_EQ((*conn)->remote_peer().to_string(), js.peer_id);
  auto info = rt.run((*conn)->identify_info());
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->agent_version.value_or(""), "js-interop-peer/1.0");
  EXPECT_TRUE(has(info->protocols, "/ipfs/ping/1.0.0"));
  EXPECT_TRUE(has(info->protocols, kEcho));
  auto rtt = rt.run((*conn)->ping());
  EXPECT_TRUE(rtt) << rtt.error();

  // On a timeout wait_for returns an object holding only "event", so these lookups fall back to
  // their defaults and the checks fail instead of throwing.
  auto seen = js.wait_for("identify", 10s);
  EXPECT_EQ(seen.value("peerId", ""), host->peer_id().to_string());
  EXPECT_EQ(seen.value("agent", ""), "dropnote-libp2p/0.1.0");
  EXPECT_EQ(seen.value("protocolVersion", ""), "/ipfs/id/1.0.0");
  EXPECT_TRUE(has(seen.value("protocols", std::vector<std::string>{}), kEcho));
  // js pings us over the connection we opened, through our Yamux and our ping handler.
  js.send({{"cmd", "ping"}, {"addr", addr.with_peer_id(host->peer_id()).to_string()}});
  auto ping = js.wait_for("ping", 10s);
  EXPECT_TRUE(ping.contains("rtt")) << ping.dump();
}

TEST_F(JsInterop, JsDialsUsAndBothIdentify) {
  std::shared_ptr<Notify> connected = std::make_shared<Notify>(rt.ex());
  std::shared_ptr<Connection> inbound;
  std::mutex mu;
  // Set before js is told to dial, so the connection cannot arrive unnoticed. `mu` guards
  // `inbound`, written here and read by the test body.
  host->on_connection([&](std::shared_ptr<Connection> c) {
    std::lock_guard lk(mu);
    inbound = c;
    connected->signal();
  });
  js.send({{"cmd", "dial"}, {"addr", addr.with_peer_id(host->peer_id()).to_string()}});
  auto dialed = js.wait_for("dialed", 10s);
  EXPECT_EQ(dialed.value("peerId", ""), host->peer_id().to_string()) << dialed.dump();
  // js can report "dialed" before our callback has run, so the test waits for the callback too.
  rt.run([&]() -> Task<void> { co_await connected->wait(); }());
  std::shared_ptr<Connection> c;
  {
    std::lock_guard lk(mu);
    c = inbound;
  }
  ASSERT_TRUE(c);
  EXPECT_EQ(c->remote_peer().to_string(), js.peer_id);
  EXPECT_EQ(c->direction(), Direction::Inbound);
  auto info = rt.run(c->identify_info());
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->agent_version.value_or(""), "js-interop-peer/1.0");
  auto seen = js.wait_for("identify", 10s);
  EXPECT_EQ(seen.value("agent", ""), "dropnote-libp2p/0.1.0");
  js.send({{"cmd", "ping"}, {"addr", addr.with_peer_id(host->peer_id()).to_string()}});
  EXPECT_TRUE(js.wait_for("ping", 10s).contains("rtt"));
}

TEST_F(JsInterop, IdentifyPushFromJsUpdatesItsProtocols) {
  auto conn = rt.run([&]() -> Task<Result<std::shared_ptr<Connection>>> { co_return co_await host->dial(*Multiaddr::from_string(js.addr)); }());
  ASSERT_TRUE(conn) << conn.error();
  // Completing identify before js adds the protocol means this first answer cannot already contain
  // it.
  ASSERT_TRUE(rt.run((*conn)->identify_info()));
  js.send({{"cmd", "handle"}, {"protocol", "/test/late/1.0.0"}});
  ASSERT_EQ(js.wait_for("handled", 10s).value("event", ""), "handled");
  bool seen = false;
  // The push arrives on its own time after "handled", so this polls up to 100 times, 50 ms apart,
  // about 5 s.
  for (int i = 0; i < 100 && !seen; ++i) {
    auto info = rt.run((*conn)->identify_info());
    seen = info && has(info->protocols, "/test/late/1.0.0");
    if (!seen) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(seen);
}

TEST_F(JsInterop, OurIdentifyPushReachesJs) {
  auto conn = rt.run([&]() -> Task<Result<std::shared_ptr<Connection>>> { co_return co_await host->dial(*Multiaddr::from_string(js.addr)); }());
  ASSERT_TRUE(conn) << conn.error();
  // Takes the first identify event out of the queue, so the wait after the push can only be met by
  // a later one.
  ASSERT_EQ(js.wait_for("identify", 10s).value("peerId", ""), host->peer_id().to_string());
  host->set_handler("/test/ours-late/1.0.0", echo);
  auto pushed = rt.run(host->push_identify(*conn));
  EXPECT_TRUE(pushed) << pushed.error();
  auto seen = js.wait_for("identify", 10s);
  EXPECT_TRUE(has(seen.value("protocols", std::vector<std::string>{}), "/test/ours-late/1.0.0")) << seen.dump();
}

TEST_F(JsInterop, DialExpectingAnotherPeerFailsWithWrongPeerId) {
  auto other = PeerId::from_public_key(Ed25519KeyPair::generate().public_key());
  auto target = Multiaddr::from_string(js.addr)->with_peer_id(other);
  auto conn = rt.run([&]() -> Task<Result<std::shared_ptr<Connection>>> { co_return co_await host->dial(target); }());
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().code, Errc::WrongPeerId);
  // The error's detail carries the peer id that actually answered, not the one expected.
  EXPECT_EQ(conn.error().detail, js.peer_id);
}

TEST_F(JsInterop, ParallelStreamsWeOpenToJs) {
  constexpr size_t kStreams = 200, kTotal = 64u << 20;
  auto conn = rt.run([&]() -> Task<Result<std::shared_ptr<Connection>>> { co_return co_await host->dial(*Multiaddr::from_string(js.addr)); }());
  ASSERT_TRUE(conn) << conn.error();
  size_t good = rt.run([&]() -> Task<size_t> {
    auto ex = co_await asio::this_coro::executor;
    std::vector<test::Spawned<bool>> rounds;
    // Each stream carries 67108864 / 200 = 335544 bytes, rounded down, so the total is 64 bytes
    // short of 64 MiB.
    for (size_t i = 0; i < kStreams; ++i) rounds.emplace_back(ex, echo_round(*conn, kTotal / kStreams, static_cast<uint32_t>(i)));
    size_t n = 0;
    for (auto& r : rounds) n += co_await r.get();
    co_return n;
  }());
  EXPECT_EQ(good, kStreams);
}

TEST_F(JsInterop, ParallelStreamsJsOpensToUs) {
  // Here js opens the streams and our echo handler answers; js does the checking and reports how
  // many succeeded.
  js.send({{"cmd", "echo"}, {"addr", addr.with_peer_id(host->peer_id()).to_string()}, {"streams", 200}, {"bytes", 64 << 20}});
  auto r = js.wait_for("echo", 120s);
  // The default of -1 makes a timeout or a dead child fail the comparison.
  EXPECT_EQ(r.value("ok", -1), 200) << r.dump();
}
