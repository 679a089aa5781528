// Request-response against js-libp2p (tests/interop/libp2p/rr_peer.mjs): one stream per request,
// write then close, read to the end, both ways; the size limits on the receiving side, a 10 MiB
// response, the 10 s timeout of an unanswered request, and 100 concurrent streams.
#include <gtest/gtest.h>

#include "../swarm_util.hpp"
#include "js_peer.hpp"
#include "libp2p/transport/quic/quic_transport.hpp"
#include "libp2p/transport/tcp/tcp_transport.hpp"

using namespace libp2p;
using namespace libp2p::swarm;
using namespace libp2p::test;
using namespace std::chrono_literals;
namespace rr = libp2p::request_response;

namespace {

constexpr const char* kFilePush = "/file-push/0.0.2";
constexpr size_t kMiB = 1 << 20;

// [op, payload] as rr_peer.mjs reads it: an array of two, a text and a byte string.
Bytes request(std::string_view op, const Bytes& payload) {
  // The array head 0x82 is followed by the text head, 0x60 with the length in its low bits: "echo"
  // gives 0x64 and "big" gives 0x63. This one-byte form holds lengths up to 23, so a longer op
  // would need another head.
  Bytes b{0x82, static_cast<uint8_t>(0x60 | op.size())};
  b.insert(b.end(), op.begin(), op.end());
  uint32_t n = static_cast<uint32_t>(payload.size());
  // The length is written as four big-endian bytes even for a short payload, so this head takes 5
  // bytes for every size. That keeps the overhead of a request constant for a given op.
  b.insert(b.end(), {0x5a, uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}
Bytes big_request(uint32_t response_size) {
  // Big-endian, so 10 MiB (0x00a00000) goes out as 00 a0 00 00.
  return request("big", Bytes{uint8_t(response_size >> 24), uint8_t(response_size >> 16), uint8_t(response_size >> 8),
                              uint8_t(response_size)});
}

// Over TCP + Noise + Yamux, or (OnQuic) over QUIC on both sides.
template <bool OnQuic>
struct RrInteropOn : ::testing::Test {
  Runtime rt;
  JsPeer js{"rr_peer.mjs", OnQuic ? std::vector<std::string>{"PEER_TRANSPORT=quic"} : std::vector<std::string>{}};
  // Empty until start() builds the node, so that a test can choose the config first.
  std::optional<Node<RrPair>> us;
  PeerId js_id;
  Multiaddr js_addr, our_addr;

  void start(rr::Config cfg = {}) {
    swarm::SwarmConfig scfg;
    // Both transports are enabled here, and the address passed to listen() below selects QUIC.
    // Without OnQuic the default transports stay in place.
    if (OnQuic) scfg.host.transports = {tcp::transport(), quic::transport()};
    us.emplace(rt, rr_pair(cfg), std::move(scfg));
    our_addr = OnQuic ? us->listen(*Multiaddr::from_string("/ip4/127.0.0.1/udp/0/quic-v1")) : us->listen();
    js_id = *PeerId::from_string(js.peer_id);
    js_addr = *Multiaddr::from_string(js.addr);
    // Requests name only the peer id, so the address has to be registered before the first
    // send_request.
    us->on([&] { us->rr(0).add_address(js_id, js_addr); });
  }
  void TearDown() override { us.reset(); }

  // Blocks until js reports the whole batch in one "responses" event. Requests that need an answer
  // from us must therefore be served by another thread meanwhile.
  json js_requests(const std::string& op, size_t size, int count = 1) {
    js.send({{"cmd", "request"},
             {"addr", our_addr.with_peer_id(us->id()).to_string()},
             {"protocol", kFilePush},
             {"op", op},
             {"size", size},
             {"count", count}});
    return js.wait_for("responses", 60s);
  }
};
using RrInterop = RrInteropOn<false>;
using RrInteropQuic = RrInteropOn<true>;

}  // namespace

TEST_F(RrInterop, WeRequestAndJsAnswersUpToTenMiB) {
  start();
  struct Case {
    Bytes req;
    size_t response_size;
  };
  const std::vector<Case> cases{{request("echo", pattern(1000, 3)), 0}, {big_request(10 * kMiB), 10 * kMiB}};
  for (auto& c : cases) {
    auto id = us->on([&] { return us->rr(0).send_request(js_id, c.req); });
    auto m = us->wait_rr<rr::Message>(0, 20s);
    ASSERT_TRUE(m);
    auto& resp = std::get<rr::Response>(m->message);
    EXPECT_EQ(resp.request_id, id);
    EXPECT_EQ(m->peer, js_id);
    // A response_size of 0 marks the echo case, where the complete encoded request comes back,
    // heads included: 1000 + 11 bytes.
    if (c.response_size == 0) {
      EXPECT_EQ(resp.response, c.req);
    } else {
      EXPECT_EQ(resp.response.size(), c.response_size);
    }
  }
  // One byte beyond the response limit fails here.
  us->on([&] { us->rr(0).send_request(js_id, big_request(10 * kMiB + 1)); });
  auto f = us->wait_rr<rr::OutboundFailure>(0, 20s);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->error, rr::OutboundError::Kind::Io) << f->error;
}

TEST_F(RrInterop, OurRequestBeyondOneMiBFailsAtJs) {
  start();
  for (size_t size : {kMiB, kMiB + 1}) {
    Bytes req = request("echo", Bytes(size - 11, 7));  // op "echo" and the heads take 11 bytes
    ASSERT_EQ(req.size(), size);
    us->on([&] { us->rr(0).send_request(js_id, req); });
    // The limit is inclusive: exactly 1 MiB passes and is echoed, and one byte more fails on both
    // sides.
    if (size == kMiB) {
      EXPECT_EQ(js.wait_for("inbound", 20s)["bytes"], kMiB);
      auto m = us->wait_rr<rr::Message>(0, 20s);
      ASSERT_TRUE(m);
      EXPECT_EQ(std::get<rr::Response>(m->message).response.size(), kMiB);
    } else {
      EXPECT_EQ(js.wait_for("inbound_failure", 20s)["event"], "inbound_failure");
      auto f = us->wait_rr<rr::OutboundFailure>(0, 20s);
      ASSERT_TRUE(f);
      // The 20 s wait outlasts the 10 s request timeout, so a request that merely went unanswered
      // would arrive here as Timeout and fail the check.
      EXPECT_NE(f->error, rr::OutboundError::Kind::Timeout);
    }
  }
}

TEST_F(RrInterop, JsRequestsAndWeAnswerWithinOurLimits) {
  start();
  // We answer every request in the background of the test thread with a 10 MiB response.
  std::atomic<bool> stop{false};
  std::thread answerer([&] {
    while (!stop) {
      // The short wait lets the loop notice `stop` within about 100 ms when no message comes.
      auto m = us->wait_rr<rr::Message>(0, 100ms);
      if (!m) continue;
      auto* req = request_of(*m);
      if (!req) continue;
      Bytes big(10 * kMiB, 0x42);
      // `req` points into `m`, which stays alive until the end of this loop pass.
      us->on([&] { (void)us->rr(0).send_response(req->channel, std::move(big)); });
    }
  });
  auto ok = js_requests("echo", kMiB);
  // EXPECT rather than ASSERT while the answerer runs: an early return would destroy a joinable
  // std::thread, which terminates the process.
  EXPECT_EQ(ok["ok"], 1) << ok.dump();
  if (ok["ok"] == 1) {
    EXPECT_EQ(ok["bytes"][0], 10 * kMiB);
  }
  stop = true;
  // Joined before the wait for InboundFailure below, so that only one thread at a time takes
  // events from the node.
  answerer.join();

  auto over = js_requests("echo", kMiB + 1);
  EXPECT_EQ(over["ok"], 0) << over.dump();
  auto in = us->wait_rr<rr::InboundFailure>(0, 10s);
  ASSERT_TRUE(in);
  EXPECT_EQ(in->error, rr::InboundError::Kind::Io) << in->error;
  EXPECT_EQ(in->peer, js_id);
}

TEST_F(RrInterop, HundredConcurrentStreamsBothWays) {
  start();
  std::vector<rr::OutboundRequestId> ids;
  // All 100 requests are issued inside a single on() call, without waiting for any response in
  // between.
  us->on([&] {
    for (int i = 0; i < 100; ++i) ids.push_back(us->rr(0).send_request(js_id, request("echo", pattern(5000, i))));
  });
  size_t got = 0;
  while (got < 100) {
    auto m = us->wait_rr<rr::Message>(0, 20s);
    ASSERT_TRUE(m) << got;
    // Responses may arrive in any order, so only the size is compared, which is the same for each:
    // 5000 bytes of payload and 11 of heads.
    EXPECT_EQ(std::get<rr::Response>(m->message).response.size(), 5000u + 11);
    ++got;
  }

  std::atomic<bool> stop{false};
  std::atomic<int> answered{0};
  std::thread answerer([&] {
    while (!stop) {
      auto m = us->wait_rr<rr::Message>(0, 100ms);
      if (!m || !request_of(*m)) continue;
      auto req = *request_of(*m);
      us->on([&] { (void)us->rr(0).send_response(req.channel, req.request); });
      ++answered;
    }
  });
  auto r = js_requests("echo", 2000, 100);
  stop = true;
  answerer.join();
  EXPECT_EQ(r["ok"], 100) << r.dump();
  // Together with the ok count this shows that each request was delivered and answered exactly
  // once.
  EXPECT_EQ(answered, 100);
}

// The real default: an unanswered request fails after 10 s, not before.
TEST_F(RrInterop, UnansweredRequestTimesOutAfterTenSeconds) {
  start();
  // Taken before the request is sent, so the measured time cannot come out shorter than the
  // timeout itself.
  auto begin = std::chrono::steady_clock::now();
  us->on([&] { us->rr(0).send_request(js_id, request("silent", {})); });
  auto f = us->wait_rr<rr::OutboundFailure>(0, 15s);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->error, rr::OutboundError::Kind::Timeout);
  auto took = std::chrono::steady_clock::now() - begin;
  EXPECT_GE(took, 10s);
  EXPECT_LT(took, 12s);
}

TEST_F(RrInteropQuic, RequestsBothWaysOverQuic) {
  start();
  // We ask: an echo and a 10 MiB answer.
  for (auto& req : {request("echo", pattern(1000, 5)), big_request(10 * kMiB)}) {
    us->on([&] { us->rr(0).send_request(js_id, req); });
    auto m = us->wait_rr<rr::Message>(0, 20s);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->peer, js_id);
    auto& resp = std::get<rr::Response>(m->message).response;
    // The second byte is the text head, 0x64 for "echo" and 0x63 for "big", so it tells which
    // answer to expect.
    if (req[1] == (0x60 | 4)) {
      EXPECT_EQ(resp, req);
    } else {
      EXPECT_EQ(resp.size(), 10 * kMiB);
    }
  }
  // js asks, 20 at once; we answer each with 1 MiB.
  std::atomic<bool> stop{false};
  std::thread answerer([&] {
    while (!stop) {
      auto m = us->wait_rr<rr::Message>(0, 100ms);
      if (!m) continue;
      auto* req = request_of(*m);
      if (!req) continue;
      Bytes answer(kMiB, 0x42);
      us->on([&] { (void)us->rr(0).send_response(req->channel, std::move(answer)); });
    }
  });
  auto ok = js_requests("echo", 20 * 1000, 20);
  EXPECT_EQ(ok["ok"], 20) << ok.dump();
  stop = true;
  answerer.join();
}
