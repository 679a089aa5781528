#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "swarm_util.hpp"

using namespace libp2p;
using namespace libp2p::swarm;
using namespace libp2p::test;
using namespace std::chrono_literals;
namespace rr = libp2p::request_response;

namespace {

// Dials `to` from `from` and waits until `from` has the connection.
template <class C>
void connect(Node<C>& from, const PeerId& to, const Multiaddr& addr) {
  from.on([&] {
    DialOpts o;
    o.peer = to;
    o.addresses = {addr};
    EXPECT_TRUE(from.swarm->dial(o));
  });
  EXPECT_TRUE(from.template wait<ConnectionEstablished>());
}

// Two swarms with the two request-response behaviours, b connected to a over `wire`.
struct Connected {
  Runtime rt;
  Node<RrPair> a, b;
  PeerId a_id, b_id;
  Multiaddr a_addr;
  explicit Connected(Wire wire, rr::Config cfg = {}, SwarmConfig scfg = {}) : Connected(wire, cfg, cfg, scfg, scfg) {}
  Connected(Wire wire, rr::Config a_cfg, rr::Config b_cfg, SwarmConfig a_scfg, SwarmConfig b_scfg)
      : a(rt, rr_pair(a_cfg), on_wire(wire, a_scfg)), b(rt, rr_pair(b_cfg), on_wire(wire, b_scfg)) {
    a_addr = a.listen(listen_address(wire));
    a_id = a.id();
    b_id = b.id();
    connect(b, a_id, a_addr);
    EXPECT_TRUE(a.wait<ConnectionEstablished>());
  }
};

// The request-response and identify tests run over TCP and over in-memory pipes alike.
class RequestResponseOn : public ::testing::TestWithParam<Wire> {};
class IdentifyOn : public ::testing::TestWithParam<Wire> {};

}  // namespace

INSTANTIATE_TEST_SUITE_P(Wires, RequestResponseOn, ::testing::Values(Wire::Tcp, Wire::Memory), wire_name);
INSTANTIATE_TEST_SUITE_P(Wires, IdentifyOn, ::testing::Values(Wire::Tcp, Wire::Memory), wire_name);

TEST_P(RequestResponseOn, AnswersAtMostOnceAndReportsTheSentResponse) {
  Connected c(GetParam());
  auto id = c.b.on([&] { return c.b.rr(0).send_request(c.a_id, Bytes{1, 2, 3}); });
  auto m = c.a.wait_rr<rr::Message>(0);
  ASSERT_TRUE(m);
  auto* req = request_of(*m);
  ASSERT_TRUE(req);
  EXPECT_EQ(req->request, (Bytes{1, 2, 3}));
  EXPECT_EQ(m->peer, c.b_id);
  EXPECT_TRUE(req->channel.is_open());
  EXPECT_TRUE(c.a.on([&] { return c.a.rr(0).send_response(req->channel, Bytes{4}); }));
  auto again = c.a.on([&] { return c.a.rr(0).send_response(req->channel, Bytes{5, 6}); });
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), (Bytes{5, 6}));  // the bytes come back
  EXPECT_FALSE(req->channel.is_open());
  auto sent = c.a.wait_rr<rr::ResponseSent>(0);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->request_id, req->request_id);
  auto resp = c.b.wait_rr<rr::Message>(0);
  ASSERT_TRUE(resp);
  EXPECT_EQ(std::get<rr::Response>(resp->message).request_id, id);
  EXPECT_EQ(std::get<rr::Response>(resp->message).response, Bytes{4});
  // The other protocol saw nothing.
  for (auto& e : c.a.seen)
    if (auto* be = std::get_if<0>(&e)) {
      EXPECT_TRUE(std::holds_alternative<BehaviourEvent<FilePushRr>>(*be));
    }
}

// Limits are checked by the reader: one byte beyond fails that exchange on both sides.
TEST_P(RequestResponseOn, SizeLimitsBoundBothDirections) {
  rr::Config cfg;
  cfg.request_size_limit = 1000;
  cfg.response_size_limit = 2000;
  Connected c(GetParam(), cfg);
  struct Case {
    size_t request, response;
    bool ok;
  };
  for (Case k : {Case{1000, 2000, true}, Case{1001, 1, false}, Case{10, 2001, false}}) {
    auto id = c.b.on([&] { return c.b.rr(0).send_request(c.a_id, pattern(k.request, 1)); });
    if (k.request > cfg.request_size_limit) {
      auto in = c.a.wait_rr<rr::InboundFailure>(0);
      ASSERT_TRUE(in) << k.request;
      EXPECT_EQ(in->error, rr::InboundError::Kind::Io);
    } else {
      auto m = c.a.wait_rr<rr::Message>(0);
      ASSERT_TRUE(m);
      EXPECT_EQ(request_of(*m)->request.size(), k.request);
      EXPECT_TRUE(c.a.on([&] { return c.a.rr(0).send_response(request_of(*m)->channel, pattern(k.response, 2)); }));
    }
    if (k.ok) {
      auto m = c.b.wait_rr<rr::Message>(0);
      ASSERT_TRUE(m);
      EXPECT_EQ(std::get<rr::Response>(m->message).response, pattern(k.response, 2));
    } else {
      auto f = c.b.wait_rr<rr::OutboundFailure>(0);
      ASSERT_TRUE(f);
      EXPECT_EQ(f->request_id, id);
      EXPECT_EQ(f->error, rr::OutboundError::Kind::Io) << f->error;
    }
  }
}

TEST_P(RequestResponseOn, UnansweredRequestTimesOutOnBothSides) {
  rr::Config requester, responder;
  requester.request_timeout = 300ms;
  responder.request_timeout = 600ms;  // later, so the requester sees its own deadline pass
  Connected c(GetParam(), responder, requester, {}, {});
  auto start = std::chrono::steady_clock::now();
  auto id = c.b.on([&] { return c.b.rr(1).send_request(c.a_id, Bytes{1}); });
  auto m = c.a.wait_rr<rr::Message>(1);
  ASSERT_TRUE(m);  // held in `m`, never answered
  auto f = c.b.wait_rr<rr::OutboundFailure>(1);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->request_id, id);
  EXPECT_EQ(f->error, rr::OutboundError::Kind::Timeout);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  auto in = c.a.wait_rr<rr::InboundFailure>(1);
  ASSERT_TRUE(in);
  EXPECT_EQ(in->error, rr::InboundError::Kind::Timeout);
  EXPECT_FALSE(request_of(*m)->channel.is_open());
  auto late = c.a.on([&] { return c.a.rr(1).send_response(request_of(*m)->channel, Bytes{2}); });
  EXPECT_FALSE(late);
}

TEST_P(RequestResponseOn, DroppedChannelIsAResponseOmission) {
  Connected c(GetParam());
  c.b.on([&] { c.b.rr(0).send_request(c.a_id, Bytes{1}); });
  {
    auto m = c.a.wait_rr<rr::Message>(0);
    ASSERT_TRUE(m);
    c.a.seen.clear();
  }  // the last copy of the channel goes here
  auto in = c.a.wait_rr<rr::InboundFailure>(0);
  ASSERT_TRUE(in);
  EXPECT_EQ(in->error, rr::InboundError::Kind::ResponseOmission);
  auto f = c.b.wait_rr<rr::OutboundFailure>(0);
  ASSERT_TRUE(f);
  EXPECT_NE(f->error, rr::OutboundError::Kind::Timeout);
}

TEST_P(RequestResponseOn, ClosedConnectionFailsTheRequestsInFlight) {
  Connected c(GetParam());
  auto id = c.b.on([&] { return c.b.rr(0).send_request(c.a_id, Bytes{1}); });
  auto m = c.a.wait_rr<rr::Message>(0);  // held: unanswered, not dropped
  ASSERT_TRUE(m);
  c.a.on([&] { c.a.swarm->disconnect_peer_id(c.b_id); });
  auto f = c.b.wait_rr<rr::OutboundFailure>(0);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->request_id, id);
  EXPECT_EQ(f->error, rr::OutboundError::Kind::ConnectionClosed) << f->error;
  auto in = c.a.wait_rr<rr::InboundFailure>(0);
  ASSERT_TRUE(in);
  EXPECT_EQ(in->error, rr::InboundError::Kind::ConnectionClosed);
}

// Beyond the stream limit, requests wait for a free slot rather than fail.
TEST_P(RequestResponseOn, ConcurrentRequestsBeyondTheStreamLimitWait) {
  rr::Config cfg;
  cfg.max_concurrent_streams = 100;
  Connected c(GetParam(), cfg);
  constexpr size_t kRequests = 150;
  c.b.on([&] {
    for (size_t i = 0; i < kRequests; ++i) c.b.rr(0).send_request(c.a_id, Bytes{static_cast<uint8_t>(i)});
  });
  // Hold every request unanswered until the limit is reached: then exactly 100 are in flight.
  std::vector<rr::Request> held;
  while (held.size() < cfg.max_concurrent_streams) {
    auto m = c.a.wait_rr<rr::Message>(0);
    ASSERT_TRUE(m) << held.size();
    held.push_back(*request_of(*m));
  }
  EXPECT_FALSE(c.a.wait_rr<rr::Message>(0, 200ms));
  size_t answered = 0;
  std::set<uint8_t> seen_bytes;
  while (answered < kRequests) {
    for (auto& r : held) {
      seen_bytes.insert(r.request.at(0));
      EXPECT_TRUE(c.a.on([&] { return c.a.rr(0).send_response(r.channel, r.request); }));
      ++answered;
    }
    held.clear();
    while (answered + held.size() < kRequests && held.size() < 50) {
      auto m = c.a.wait_rr<rr::Message>(0);
      ASSERT_TRUE(m);
      held.push_back(*request_of(*m));
    }
  }
  EXPECT_EQ(seen_bytes.size(), kRequests);
  size_t responses = 0;
  while (responses < kRequests) {
    auto m = c.b.wait_rr<rr::Message>(0);
    ASSERT_TRUE(m) << responses;
    ++responses;
  }
}

TEST(SwarmIdle, ConnectionWithoutStreamsClosesAfterTheIdleTimeout) {
  SwarmConfig scfg, patient;
  scfg.idle_connection_timeout = 400ms;
  patient.idle_connection_timeout = 10s;  // a keeps the connection: b's timeout decides
  rr::Config cfg;
  cfg.request_timeout = 5s;
  Connected c(Wire::Tcp, cfg, cfg, patient, scfg);
  // A request in flight keeps the connection past the idle timeout.
  auto start = std::chrono::steady_clock::now();
  c.b.on([&] { c.b.rr(0).send_request(c.a_id, Bytes{1}); });
  auto m = c.a.wait_rr<rr::Message>(0);
  ASSERT_TRUE(m);
  std::this_thread::sleep_for(700ms);
  EXPECT_TRUE(c.b.on([&] { return c.b.swarm->is_connected(c.a_id); }));
  EXPECT_TRUE(c.a.on([&] { return c.a.rr(0).send_response(request_of(*m)->channel, Bytes{2}); }));
  ASSERT_TRUE(c.b.wait_rr<rr::Message>(0));
  auto answered = std::chrono::steady_clock::now();
  auto closed = c.b.wait<ConnectionClosed>({}, 3s);
  ASSERT_TRUE(closed);
  EXPECT_FALSE(closed->cause);  // closed by us, for idleness
  auto now = std::chrono::steady_clock::now();
  EXPECT_GE(now - answered, 200ms);  // the response was polled a little after the streams closed
  EXPECT_LT(now - answered, 1500ms);
  EXPECT_GE(now - start, 1000ms);
  EXPECT_TRUE(c.a.wait<ConnectionClosed>({}, 2s));
}

// Requests more often than the idle timeout keep the connection even when each one ends between
// two of the swarm's looks at it (every quarter of the timeout): each opened a stream since.
TEST(SwarmIdle, ShortRequestsMoreOftenThanTheTimeoutKeepTheConnection) {
  SwarmConfig patient, idle;
  patient.idle_connection_timeout = 10s;
  idle.idle_connection_timeout = 1s;
  Connected c(Wire::Tcp, {}, {}, patient, idle);
  const auto until = std::chrono::steady_clock::now() + 2500ms;
  for (int sent = 0; std::chrono::steady_clock::now() < until; ++sent) {
    // Nothing else dials: a connection closed as idle stays closed until the next request.
    ASSERT_TRUE(c.b.on([&] { return c.b.swarm->is_connected(c.a_id); })) << "before request " << sent;
    c.b.on([&] { c.b.rr(0).send_request(c.a_id, Bytes{1}); });
    auto m = c.a.wait_rr<rr::Message>(0);
    ASSERT_TRUE(m && request_of(*m)) << sent;
    EXPECT_TRUE(c.a.on([&] { return c.a.rr(0).send_response(request_of(*m)->channel, Bytes{2}); }));
    ASSERT_TRUE(c.b.wait_rr<rr::Message>(0)) << sent;
    std::this_thread::sleep_for(150ms);
  }
}

// With prepare_next_stream each request leaves the connection's next stream opened. Requests
// larger than a stream's initial window go through on them, one that comes after a spare expired
// gets a stream of its own, a spare is never seen by the peer as a request or a failure, and an
// unused one does not keep an idle connection open.
TEST(RequestResponse, SpareStreamsCarryTheNextRequestsAndUnusedOnesGoQuietly) {
  SwarmConfig patient, idle;
  patient.idle_connection_timeout = 10s;
  idle.idle_connection_timeout = 1s;
  rr::Config cfg;
  cfg.prepare_next_stream = true;
  cfg.spare_stream_idle = 300ms;
  Connected c(Wire::Tcp, cfg, cfg, patient, idle);
  auto exchange = [&](uint8_t seed) {
    auto id = c.b.on([&] { return c.b.rr(0).send_request(c.a_id, pattern(600 * 1024, seed)); });
    auto m = c.a.wait_rr<rr::Message>(0);
    ASSERT_TRUE(m) << int(seed);
    ASSERT_TRUE(request_of(*m));
    EXPECT_EQ(request_of(*m)->request, pattern(600 * 1024, seed));
    EXPECT_TRUE(c.a.on([&] { return c.a.rr(0).send_response(request_of(*m)->channel, Bytes{seed}); }));
    auto resp = c.b.wait_rr<rr::Message>(0);
    ASSERT_TRUE(resp) << int(seed);
    EXPECT_EQ(std::get<rr::Response>(resp->message).request_id, id);
    EXPECT_EQ(std::get<rr::Response>(resp->message).response, Bytes{seed});
  };
  for (uint8_t i = 0; i < 3; ++i) exchange(i);
  std::this_thread::sleep_for(500ms);  // the spare expires, well before the idle connection would close
  exchange(3);
  // (b's events are left for the close: waiting for anything else would take it out of the queue.)
  auto closed = c.b.wait<ConnectionClosed>({}, 5s);
  ASSERT_TRUE(closed);
  EXPECT_FALSE(closed->cause);  // closed by b for idleness once the spare went
  EXPECT_FALSE(c.a.wait_rr<rr::InboundFailure>(0, 200ms));
  EXPECT_FALSE(c.a.wait_rr<rr::Message>(0, 10ms));
}

TEST_P(IdentifyOn, ReportsBothSidesAndAnnouncesTheBehavioursProtocols) {
  Runtime rt;
  auto with_identify = [] { return rr_pair_and({}, std::make_unique<identify::Behaviour>()); };
  Node a(rt, with_identify(), on_wire(GetParam())), b(rt, with_identify(), on_wire(GetParam()));
  auto a_addr = a.listen(listen_address(GetParam()));
  auto a_id = a.id();
  b.on([&] {
    DialOpts o;
    o.peer = a_id;
    o.addresses = {a_addr};
    EXPECT_TRUE(b.swarm->dial(o));
  });
  auto got = b.wait_behaviour<identify::Received, identify::Event>(2);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->peer, a_id);
  auto protos = got->info.protocols;
  std::sort(protos.begin(), protos.end());
  EXPECT_EQ(protos, (std::vector<std::string>{"/file-push/0.0.2", "/ipfs/id/1.0.0", "/ipfs/id/push/1.0.0",
                                              "/session-establishment/0.0.1"}));
  EXPECT_EQ(got->info.protocol_version, "/ipfs/id/1.0.0");
  ASSERT_EQ(got->info.listen_addrs.size(), 1u);
  EXPECT_EQ(got->info.listen_addrs[0], a_addr);
  auto sent = a.wait_behaviour<identify::Sent, identify::Event>(2);
  EXPECT_TRUE(sent);
  auto candidate = b.wait<NewExternalAddrCandidate>();
  ASSERT_TRUE(candidate);  // the address a observed us at

  // A new listen address is pushed to the connected peer.
  a.on([&] { EXPECT_TRUE(a.swarm->listen_on(listen_address(GetParam()))); });
  auto pushed_by_a = a.wait_behaviour<identify::Pushed, identify::Event>(2);
  ASSERT_TRUE(pushed_by_a);
  auto pushed = b.wait_behaviour<identify::Received, identify::Event>(2);
  ASSERT_TRUE(pushed);
  EXPECT_EQ(pushed->info.listen_addrs.size(), 2u);
}

// A requester that opens the stream and then says nothing is cut off by the inbound deadline.
TEST_P(RequestResponseOn, SilentInboundStreamTimesOut) {
  rr::Config responder, requester;
  responder.request_timeout = 300ms;
  Connected c(GetParam(), responder, requester, {}, {});
  auto conns = c.b.on([&] { return c.b.swarm->host().connections(); });
  ASSERT_EQ(conns.size(), 1u);
  auto opened = c.rt.run([](std::shared_ptr<Connection> conn) -> Task<Result<Connection::OpenedStream>> {
    std::vector<std::string> protos{"/file-push/0.0.2"};
    co_return co_await conn->open_stream(std::move(protos));
  }(conns[0]));
  ASSERT_TRUE(opened);
  auto in = c.a.wait_rr<rr::InboundFailure>(0, 3s);
  ASSERT_TRUE(in);
  EXPECT_EQ(in->error, rr::InboundError::Kind::Timeout);
  EXPECT_EQ(in->peer, c.b_id);
  uint8_t byte;
  auto r = c.rt.run(opened->stream->read_some(std::span(&byte, 1)));
  EXPECT_FALSE(r && *r > 0);  // reset, never answered
}

// The proposal goes out without waiting for its answer: a peer that refuses the protocol still
// makes the request fail as unsupported, also when it refuses while a large request is written.
TEST(RequestResponse, AProtocolThePeerLacksFailsAsUnsupported) {
  Runtime rt;
  rr::Config other;
  other.protocol = "/other/1.0.0";
  Node a(rt, compose(std::make_unique<rr::Behaviour>(other)));
  Node b(rt, rr_pair());
  const auto a_addr = a.listen();
  const auto a_id = a.id();
  connect(b, a_id, a_addr);
  for (size_t size : {size_t{3}, size_t{900000}}) {
    auto id = b.on([&] { return b.rr(0).send_request(a_id, Bytes(size, 1)); });
    auto failure = b.wait_rr<rr::OutboundFailure>(0);
    ASSERT_TRUE(failure) << size;
    EXPECT_EQ(failure->request_id, id);
    EXPECT_EQ(failure->error.kind, rr::OutboundError::Kind::UnsupportedProtocols) << size << ": " << failure->error.detail;
  }
}

// Inbound requests hold their bytes against the connection's and the node's budget until their
// exchange ends: requests that the budget cannot take fail, and answered ones give their bytes
// back, so that later requests get through again.
TEST_P(RequestResponseOn, InboundRequestsBeyondTheByteBudgetsAreRefused) {
  constexpr size_t kRequest = (1 << 20) - 100;
  constexpr size_t kSent = 6;
  struct Case {
    const char* name;
    size_t connection_budget, node_budget, most_held;
  };
  for (Case k : {Case{"connection", 5u << 19, 64u << 20, 2}, Case{"node", 8u << 20, 3u << 19, 1}}) {
    SCOPED_TRACE(k.name);
    auto node_budget = std::make_shared<ByteBudget>(k.node_budget);
    rr::Config a_cfg;
    a_cfg.connection_request_budget = k.connection_budget;
    a_cfg.node_request_budget = node_budget;
    Connected c(GetParam(), a_cfg, rr::Config{}, {}, {});
    c.b.on([&] {
      for (size_t i = 0; i < kSent; ++i) c.b.rr(0).send_request(c.a_id, pattern(kRequest, static_cast<uint8_t>(i)));
    });
    std::vector<rr::Request> held;
    while (auto m = c.a.wait_rr<rr::Message>(0, 2s)) held.push_back(*request_of(*m));
    size_t failed = 0;
    while (c.b.wait_rr<rr::OutboundFailure>(0, 1s)) ++failed;
    EXPECT_LE(held.size(), k.most_held);
    EXPECT_EQ(held.size() + failed, kSent);
    EXPECT_LE(node_budget->used(), k.node_budget);

    for (auto& r : held) EXPECT_TRUE(c.a.on([&] { return c.a.rr(0).send_response(r.channel, Bytes{1}); }));
    for (size_t i = 0; i < held.size(); ++i) EXPECT_TRUE(c.a.wait_rr<rr::ResponseSent>(0));
    EXPECT_EQ(node_budget->used(), 0u);
    c.b.on([&] { c.b.rr(0).send_request(c.a_id, pattern(kRequest, 9)); });
    auto again = c.a.wait_rr<rr::Message>(0);
    ASSERT_TRUE(again);
    EXPECT_EQ(request_of(*again)->request, pattern(kRequest, 9));
  }
}

namespace {
// Keeps every part it is given, as an application decoding while the request arrives would.
struct KeepingAssembler : rr::RequestAssembler {
  std::vector<Bytes> parts;
  void append(Bytes part) override { parts.push_back(std::move(part)); }
  Bytes joined() const {
    Bytes all;
    for (auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  }
};
}  // namespace

// With an assembler the request's bytes reach it in order instead of the Request, and the limit
// still fails an oversized request on both sides.
TEST_P(RequestResponseOn, AnAssemblerTakesTheRequestInPlaceOfItsJoinedBytes) {
  rr::Config cfg;
  cfg.request_size_limit = 400000;
  cfg.request_assembler = [] { return std::make_shared<KeepingAssembler>(); };
  Connected c(GetParam(), cfg);
  const Bytes request = pattern(300000, 7);
  c.b.on([&] { return c.b.rr(0).send_request(c.a_id, request); });
  auto m = c.a.wait_rr<rr::Message>(0);
  ASSERT_TRUE(m);
  auto* req = request_of(*m);
  ASSERT_TRUE(req);
  EXPECT_TRUE(req->request.empty());
  auto* kept = dynamic_cast<KeepingAssembler*>(req->assembled.get());
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->joined(), request);
  EXPECT_TRUE(c.a.on([&] { return c.a.rr(0).send_response(req->channel, Bytes{9}); }));
  auto resp = c.b.wait_rr<rr::Message>(0);
  ASSERT_TRUE(resp);
  EXPECT_EQ(std::get<rr::Response>(resp->message).response, Bytes{9});

  c.b.on([&] { return c.b.rr(0).send_request(c.a_id, pattern(cfg.request_size_limit + 1, 3)); });
  auto in = c.a.wait_rr<rr::InboundFailure>(0);
  ASSERT_TRUE(in);
  EXPECT_EQ(in->error, rr::InboundError::Kind::Io);
  EXPECT_TRUE(c.b.wait_rr<rr::OutboundFailure>(0));
}
