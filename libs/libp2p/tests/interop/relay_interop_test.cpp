// Circuit Relay v2 client against a js-libp2p relay (@libp2p/circuit-relay-v2 server) and js
// peers on loopback: our node reserves a slot (and renews it), a js peer reaches us through the
// relay, we reach a js peer listening through the relay, streams carry data both ways with the
// relay's limits reported, and a relay that goes away closes our circuit listener. Then DCUtR
// over such circuits: between two of our nodes (over TCP, and over QUIC), and with js-libp2p's
// DCUtR answering ours. Without NATs the simultaneous dial is not needed for the direct
// connection (either dial reaches a listener), so these prove the exchange and its outcome, not
// hole punching itself.
#include <gtest/gtest.h>
#include <iostream>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "../netns_util.hpp"
#include "../swarm_util.hpp"
#include "js_peer.hpp"
#include "libp2p/core/spawn.hpp"
#include "libp2p/protocol/dcutr/behaviour.hpp"
#include "libp2p/protocol/relay/client.hpp"
#include "libp2p/transport/quic/quic_transport.hpp"
#include "libp2p/transport/tcp/tcp_transport.hpp"

using namespace libp2p;
using namespace std::chrono_literals;

namespace {

constexpr const char* kEcho = "/echo/1.0.0";

// Answers "/echo/1.0.0" with what it read, and echoes over a connection on request.
class EchoBehaviour : public swarm::Behaviour<swarm::NoEvent> {
 public:
  std::vector<std::string> inbound_protocols() const override { return {kEcho}; }
  void on_inbound_stream(const PeerId&, swarm::ConnectionId, const std::string&, std::shared_ptr<MuxedStream> s) override {
    auto ex = s->executor();
    spawn(ex, [](std::shared_ptr<MuxedStream> st) -> Task<void> {
      auto rop = st->read_to_end(1 << 20);
      auto data = co_await std::move(rop);
      if (!data) co_return;
      auto wop = st->write(*data);
      (void)co_await std::move(wop);
      auto cop = st->close_write();
      (void)co_await std::move(cop);
    }(std::move(s)));
  }
  std::shared_ptr<Connection> connection(swarm::ConnectionId id) const { return ctx_->connection(id); }
};

using RelayNode = swarm::Composed<relay::ClientBehaviour, dcutr::Behaviour, EchoBehaviour, request_response::Behaviour>;

// These punches run on loopback and on 198.18.0.1 there, which count as public here.
dcutr::Config loopback_punches() {
  dcutr::Config c;
  c.also_public = *parse_ip_ranges("127.0.0.0/8,198.18.0.0/15");
  return c;
}

struct Ours {
  explicit Ours(test::Runtime& rt, relay::ClientConfig rc = {},
                request_response::Config rr = request_response::Config{.protocol = "/file-push/0.0.2"},
                std::chrono::milliseconds upgrade_timeout = 10s) {
    auto client = relay::make_client(rc);
    swarm::SwarmConfig cfg;
    cfg.host.transports = {tcp::transport(), quic::transport(), client.transport};
    cfg.host.upgrade_timeout = upgrade_timeout;
    node = std::make_unique<test::Node<RelayNode>>(
        rt,
        RelayNode(std::move(client.behaviour), std::make_unique<dcutr::Behaviour>(loopback_punches()), std::make_unique<EchoBehaviour>(),
                  std::make_unique<request_response::Behaviour>(std::move(rr))),
        std::move(cfg));
  }
  template <class U>
  std::optional<U> relay_event(std::chrono::milliseconds timeout, std::function<bool(const U&)> pred = {}) {
    return node->wait_behaviour<U, relay::ClientEvent>(0, timeout, pred);
  }
  std::optional<dcutr::Event> dcutr_event(std::chrono::milliseconds timeout) {
    std::optional<dcutr::Event> out;
    auto ev = node->wait<typename test::Node<RelayNode>::SwarmT::BehavioursEvent>(
        [](const auto& b) { return b.index() == 1; }, timeout);
    if (ev) out = std::get<1>(*ev).event;
    return out;
  }
  std::unique_ptr<test::Node<RelayNode>> node;
};

// What a test passed over while waiting, for its failure message.
std::string seen_events(test::Node<RelayNode>& n) {
  std::ostringstream os;
  for (const auto& e : n.seen) os << e << "\n";
  return os.str();
}

Multiaddr ma(const std::string& s) { return *Multiaddr::from_string(s); }

Task<Result<std::string>> echo_over(std::shared_ptr<Connection> conn, std::string text) {
  auto open = conn->open_stream({kEcho});
  auto opened = co_await std::move(open);
  if (!opened) co_return libp2p::unexpected(opened.error());
  auto wop = opened->stream->write(as_bytes(text));
  if (auto w = co_await std::move(wop); !w) co_return libp2p::unexpected(w.error());
  auto cop = opened->stream->close_write();
  (void)co_await std::move(cop);
  auto rop = opened->stream->read_to_end(1 << 20);
  auto back = co_await std::move(rop);
  if (!back) co_return libp2p::unexpected(back.error());
  co_return std::string(back->begin(), back->end());
}

// An echo stream left open (written, not closed) on `conn`, and its end: the echo read back.
Task<Result<std::shared_ptr<MuxedStream>>> open_echo(std::shared_ptr<Connection> conn, std::string text) {
  auto open = conn->open_stream({kEcho});
  auto opened = co_await std::move(open);
  if (!opened) co_return libp2p::unexpected(opened.error());
  auto wop = opened->stream->write(as_bytes(text));
  if (auto w = co_await std::move(wop); !w) co_return libp2p::unexpected(w.error());
  co_return opened->stream;
}
Task<Result<std::string>> end_echo(std::shared_ptr<MuxedStream> s) {
  auto cop = s->close_write();
  (void)co_await std::move(cop);
  auto rop = s->read_to_end(1 << 20);
  auto back = co_await std::move(rop);
  if (!back) co_return libp2p::unexpected(back.error());
  co_return std::string(back->begin(), back->end());
}

TEST(RelayInterop, ReservesRenewsAndJsReachesUsThroughTheRelay) {
  if (test::rerun_in_private_namespace()) return;
  auto relay_peer = std::make_unique<test::JsPeer>("relay_peer.mjs", std::vector<std::string>{"RELAY_ROLE=server"},
                                                   LIBP2P_INTERNET_INTEROP_DIR);
  const std::string relay_addr = relay_peer->addr;  // ends in /p2p/<relay id>
  test::Runtime rt;
  relay::ClientConfig rc;
  rc.max_renewal_interval = 1500ms;
  Ours ours(rt, rc);
  const auto our_id = ours.node->id();

  auto listener = ours.node->on([&] { return ours.node->swarm->listen_on(ma(relay_addr + "/p2p-circuit")); });
  ASSERT_TRUE(listener.has_value()) << listener.error();
  auto accepted = ours.relay_event<relay::event::ReservationReqAccepted>(20s);
  ASSERT_TRUE(accepted) << seen_events(*ours.node);
  EXPECT_EQ(accepted->relay_peer_id.to_string(), relay_peer->peer_id);
  EXPECT_FALSE(accepted->renewal);
  relay_peer->send({{"cmd", "reservations"}});
  auto held = relay_peer->wait_for("reservations", 10s);
  ASSERT_EQ(held["event"], "reservations") << held.dump();
  EXPECT_NE(std::find(held["peers"].begin(), held["peers"].end(), our_id.to_string()), held["peers"].end());

  auto renewed = ours.relay_event<relay::event::ReservationReqAccepted>(
      10s, [](const auto& e) { return e.renewal; });
  ASSERT_TRUE(renewed) << "the reservation was not renewed";

  // A js peer that knows only the relay dials us through it.
  test::JsPeer caller("relay_peer.mjs", {}, LIBP2P_INTERNET_INTEROP_DIR);
  caller.send({{"cmd", "echo"}, {"addr", relay_addr + "/p2p-circuit/p2p/" + our_id.to_string()}, {"data", "over the relay"}});
  auto echoed = caller.wait_for("echoed", 30s);
  ASSERT_EQ(echoed["event"], "echoed") << echoed.dump();
  EXPECT_EQ(echoed["data"], "over the relay");

  auto inbound = ours.relay_event<relay::event::InboundCircuitEstablished>(10s);
  ASSERT_TRUE(inbound);
  EXPECT_EQ(inbound->src_peer_id.to_string(), caller.peer_id);
  // The js relay's default limits, reported as announced: 128 KiB, and its 2 minutes written
  // as 120000 in the field the protocol counts in seconds.
  ASSERT_TRUE(inbound->limit);
  EXPECT_EQ(inbound->limit->data, 131072u);
  EXPECT_EQ(inbound->limit->duration, 120000u);
  auto established = ours.node->wait<swarm::ConnectionEstablished>(
      [&](const auto& e) { return e.peer.to_string() == caller.peer_id; }, 10s);
  ASSERT_TRUE(established);
  EXPECT_TRUE(swarm::is_relayed(established->endpoint));

  // The relay goes away: our circuit listener ends, with the reason.
  relay_peer.reset();
  auto closed = ours.node->wait<swarm::ListenerClosed>({}, 20s);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->listener_id, *listener);
  EXPECT_FALSE(closed->reason.has_value());
}

// The circuit address as written in full, and as peer records (a DHT's answers) keep it: without
// the peer's own id, which the dial by peer id supplies.
class WeReachAJsPeer : public ::testing::TestWithParam<bool> {};

TEST_P(WeReachAJsPeer, ListeningThroughTheRelay) {
  if (test::rerun_in_private_namespace()) return;
  test::JsPeer relay_peer("relay_peer.mjs", {"RELAY_ROLE=server"}, LIBP2P_INTERNET_INTEROP_DIR);
  const std::string relay_addr = relay_peer.addr;  // ends in /p2p/<relay id>
  test::JsPeer callee("relay_peer.mjs", {"RELAY_LISTEN=" + relay_addr + "/p2p-circuit"}, LIBP2P_INTERNET_INTEROP_DIR);
  auto listening = callee.wait_for("listening", 30s);
  ASSERT_EQ(listening["event"], "listening") << listening.dump();

  test::Runtime rt;
  Ours ours(rt);
  const auto target = ma(relay_addr + "/p2p-circuit" + (GetParam() ? "/p2p/" + callee.peer_id : ""));
  auto dialed = ours.node->on([&] {
    swarm::DialOpts o;
    o.peer = *PeerId::from_string(callee.peer_id);
    o.addresses = {target};
    return ours.node->swarm->dial(o);
  });
  ASSERT_TRUE(dialed.has_value());
  // The circuit is reported before its connection is set up.
  auto circuit = ours.relay_event<relay::event::OutboundCircuitEstablished>(30s);
  ASSERT_TRUE(circuit) << seen_events(*ours.node);
  auto established = ours.node->wait<swarm::ConnectionEstablished>(
      [&](const auto& e) { return e.peer.to_string() == callee.peer_id; }, 30s);
  ASSERT_TRUE(established);
  EXPECT_TRUE(swarm::is_relayed(established->endpoint));
  EXPECT_EQ(circuit->relay_peer_id.to_string(), relay_peer.peer_id);
  ASSERT_TRUE(circuit->limit);
  EXPECT_EQ(circuit->limit->data, 131072u);

  auto conn = ours.node->on([&] { return ours.node->swarm->behaviour<EchoBehaviour>().connection(established->connection_id); });
  ASSERT_TRUE(conn);
  EXPECT_TRUE(conn->is_relayed());
  auto back = rt.run(echo_over(conn, "through the circuit"));
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, "through the circuit");
}

INSTANTIATE_TEST_SUITE_P(CircuitAddresses, WeReachAJsPeer, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "WithPeerId" : "AsPeerRecordsKeepIt"; });

// A relay whose data limit is smaller than what we send: the circuit refuses the excess
// rather than sending what the relay would cut off.
TEST(RelayInterop, TheCircuitKeepsToTheRelaysDataLimit) {
  if (test::rerun_in_private_namespace()) return;
  test::JsPeer relay_peer("relay_peer.mjs", {"RELAY_ROLE=server", "RELAY_DATA_LIMIT=16384"}, LIBP2P_INTERNET_INTEROP_DIR);
  const std::string relay_addr = relay_peer.addr;  // ends in /p2p/<relay id>
  test::JsPeer callee("relay_peer.mjs", {"RELAY_LISTEN=" + relay_addr + "/p2p-circuit"}, LIBP2P_INTERNET_INTEROP_DIR);
  ASSERT_EQ(callee.wait_for("listening", 30s)["event"], "listening");

  test::Runtime rt;
  Ours ours(rt);
  auto dialed = ours.node->on([&] {
    swarm::DialOpts o;
    o.peer = *PeerId::from_string(callee.peer_id);
    o.addresses = {ma(relay_addr + "/p2p-circuit/p2p/" + callee.peer_id)};
    return ours.node->swarm->dial(o);
  });
  ASSERT_TRUE(dialed.has_value());
  auto circuit = ours.relay_event<relay::event::OutboundCircuitEstablished>(30s);
  ASSERT_TRUE(circuit && circuit->limit) << seen_events(*ours.node);
  auto established = ours.node->wait<swarm::ConnectionEstablished>(
      [&](const auto& e) { return e.peer.to_string() == callee.peer_id; }, 30s);
  ASSERT_TRUE(established);
  EXPECT_EQ(circuit->limit->data, 16384u);
  auto conn = ours.node->on([&] { return ours.node->swarm->behaviour<EchoBehaviour>().connection(established->connection_id); });
  ASSERT_TRUE(conn);
  auto small = rt.run(echo_over(conn, std::string(1000, 's')));
  ASSERT_TRUE(small.has_value()) << small.error();
  auto big = rt.run(echo_over(conn, std::string(64 * 1024, 'b')));
  EXPECT_FALSE(big.has_value()) << "64 KiB crossed a circuit limited to 16 KiB";
}

// Two of our nodes: A dials B through the relay, B starts DCUtR, and both end up with a direct
// connection, reported as a successful punch on each side. The relayed connection stays while a
// stream is on it, and is closed soon after that stream ends (long before it would be idle).
class DcutrBetweenOurNodes : public ::testing::TestWithParam<const char*> {};

TEST_P(DcutrBetweenOurNodes, RelayedConnectionBecomesDirect) {
  if (test::rerun_in_private_namespace()) return;
  test::JsPeer relay_peer("relay_peer.mjs", {"RELAY_ROLE=server"}, LIBP2P_INTERNET_INTEROP_DIR);
  const std::string relay_addr = relay_peer.addr;
  test::Runtime rt;
  Ours a(rt), b(rt);
  a.node->listen(ma(GetParam()));
  b.node->listen(ma(GetParam()));
  const auto b_id = b.node->id();
  auto listener = b.node->on([&] { return b.node->swarm->listen_on(ma(relay_addr + "/p2p-circuit")); });
  ASSERT_TRUE(listener.has_value());
  ASSERT_TRUE(b.relay_event<relay::event::ReservationReqAccepted>(20s)) << seen_events(*b.node);

  auto dialed = a.node->on([&] {
    swarm::DialOpts o;
    o.peer = b_id;
    o.addresses = {ma(relay_addr + "/p2p-circuit/p2p/" + b_id.to_string())};
    return a.node->swarm->dial(o);
  });
  ASSERT_TRUE(dialed.has_value());
  auto relayed_at_a = a.node->wait<swarm::ConnectionEstablished>([](const auto& e) { return swarm::is_relayed(e.endpoint); }, 30s);
  ASSERT_TRUE(relayed_at_a) << seen_events(*a.node);
  auto relayed = a.node->on([&] { return a.node->swarm->behaviour<EchoBehaviour>().connection(relayed_at_a->connection_id); });
  ASSERT_TRUE(relayed);
  auto held = rt.run(open_echo(relayed, "held across the punch"));
  ASSERT_TRUE(held.has_value()) << held.error();
  auto on_b = b.dcutr_event(30s);
  ASSERT_TRUE(on_b) << seen_events(*b.node);
  ASSERT_TRUE(on_b->result.has_value()) << on_b->result.error();
  // (Which side's dial makes the connection, and from which port, is a matter of timing here:
  // without a NAT, B's SYN reaches A's listener and A's dial from the same port pair falls back
  // to another port. Through NATs the two SYNs meet as one simultaneous open.)
  auto b_conn = b.node->on([&] { return b.node->swarm->behaviour<EchoBehaviour>().connection(*on_b->result); });
  ASSERT_TRUE(b_conn);
  EXPECT_FALSE(b_conn->is_relayed());
  auto on_a = a.dcutr_event(30s);
  ASSERT_TRUE(on_a) << seen_events(*a.node);
  ASSERT_TRUE(on_a->result.has_value()) << on_a->result.error();
  EXPECT_EQ(on_a->remote_peer_id, b_id);
  auto conn = a.node->on([&] { return a.node->swarm->behaviour<EchoBehaviour>().connection(*on_a->result); });
  ASSERT_TRUE(conn);
  EXPECT_FALSE(conn->is_relayed());
  auto back = rt.run(echo_over(conn, "direct now"));
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, "direct now");

  // Requests now take the direct connection, never the relayed one that is still open.
  for (int i = 0; i < 8; ++i)
    a.node->on([&] { return a.node->swarm->behaviour<request_response::Behaviour>().send_request(b_id, Bytes{1, 2, 3}); });
  for (int i = 0; i < 8; ++i) {
    auto got = b.node->wait_rr<request_response::Message>(3, 10s);
    ASSERT_TRUE(got) << "request " << i;
    auto over = b.node->on([&] { return b.node->swarm->behaviour<EchoBehaviour>().connection(got->connection_id); });
    ASSERT_TRUE(over);
    EXPECT_FALSE(over->is_relayed()) << "request " << i << " crossed the relay";
  }

  std::this_thread::sleep_for(3 * dcutr::kRelayedCloseCheck);
  EXPECT_FALSE(a.node->on([&] { return relayed->closed(); })) << "closed under an open stream";
  auto echoed = rt.run(end_echo(*held));
  ASSERT_TRUE(echoed.has_value()) << echoed.error();
  EXPECT_EQ(*echoed, "held across the punch");
  const auto ended = std::chrono::steady_clock::now();
  auto closed = a.node->wait<swarm::ConnectionClosed>(
      [&](const auto& e) { return e.connection_id == relayed_at_a->connection_id; }, 8s);
  ASSERT_TRUE(closed) << "the relayed connection outlived its last stream";
  EXPECT_LT(std::chrono::steady_clock::now() - ended, 3s);
}

INSTANTIATE_TEST_SUITE_P(Wires, DcutrBetweenOurNodes,
                         ::testing::Values("/ip4/127.0.0.1/tcp/0", "/ip4/127.0.0.1/udp/0/quic-v1"),
                         [](const auto& i) { return std::string(i.index == 0 ? "Tcp" : "Quic"); });

// A TCP socket on loopback that takes connections into its backlog and never answers: a dial of
// it hangs in the connection set-up until the upgrade gives up.
class SilentListener {
 public:
  SilentListener() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("silent listener");
    port_ = ntohs(a.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  Multiaddr address() const { return ma("/ip4/127.0.0.1/tcp/" + std::to_string(port_)); }

 private:
  int fd_;
  uint16_t port_ = 0;
};

// While A's punch dials B, a request for B that may not cross the relay asks for a dial of B
// too, which the swarm refuses (A is connected and dialling). That refusal is not the punch's:
// A's punch ends when its own dial does (here, as B's only address never answers, when the
// dial's set-up times out), not at once with the refusal counted as the punch's failure.
TEST(DcutrBetweenOurNodes, ARequestsRefusedDialLeavesThePunchToItsOwnDial) {
  if (test::rerun_in_private_namespace()) return;
  test::JsPeer relay_peer("relay_peer.mjs", {"RELAY_ROLE=server"}, LIBP2P_INTERNET_INTEROP_DIR);
  const std::string relay_addr = relay_peer.addr;
  SilentListener silent;
  constexpr auto kUpgradeTimeout = 2000ms;
  test::Runtime rt;
  request_response::Config rr{.protocol = "/file-push/0.0.2"};
  rr.use_relayed_connections = false;
  Ours a(rt, {}, rr, kUpgradeTimeout), b(rt, {}, rr);
  const auto b_id = b.node->id();
  // B listens through the relay only and offers one address, the silent one.
  auto listener = b.node->on([&] { return b.node->swarm->listen_on(ma(relay_addr + "/p2p-circuit")); });
  ASSERT_TRUE(listener.has_value());
  ASSERT_TRUE(b.relay_event<relay::event::ReservationReqAccepted>(20s)) << seen_events(*b.node);
  b.node->on([&] {
    b.node->swarm->behaviour<dcutr::Behaviour>().on_swarm_event(swarm::from_swarm::NewExternalAddrCandidate{silent.address()});
  });

  a.node->on([&] {
    swarm::DialOpts o;
    o.peer = b_id;
    o.addresses = {ma(relay_addr + "/p2p-circuit/p2p/" + b_id.to_string())};
    return a.node->swarm->dial(o);
  });
  ASSERT_TRUE(a.node->wait<swarm::ConnectionEstablished>([&](const auto& e) { return swarm::is_relayed(e.endpoint); }, 30s));
  // B starts the exchange; on SYNC A dials B's address.
  auto punch_dial = a.node->wait<swarm::Dialing>([&](const auto& d) { return d.peer == b_id; }, 20s);
  ASSERT_TRUE(punch_dial) << seen_events(*a.node);
  const auto requested = std::chrono::steady_clock::now();
  a.node->on([&] { return a.node->swarm->behaviour<request_response::Behaviour>().send_request(b_id, Bytes{7}); });

  auto punched = a.dcutr_event(20s);
  ASSERT_TRUE(punched) << seen_events(*a.node);
  EXPECT_EQ(punched->remote_peer_id, b_id);
  ASSERT_FALSE(punched->result.has_value());
  EXPECT_EQ(punched->result.error().detail.find("condition"), std::string::npos) << punched->result.error();
  EXPECT_GE(std::chrono::steady_clock::now() - requested, kUpgradeTimeout / 2) << punched->result.error();
}

// A hostile peer on a relayed connection names many addresses of a third host (and private
// ones) in its CONNECTs, again and again: our side dials only a few of them per CONNECT, none
// private, and takes part in a bounded number of punches with that peer. B is the hostile one
// here (our node, offering what it was told it is seen at); A answers.
TEST(DcutrBetweenOurNodes, AHostilePeersAddressesCostABoundedNumberOfDials) {
  if (test::rerun_in_private_namespace()) return;
  test::JsPeer relay_peer("relay_peer.mjs", {"RELAY_ROLE=server"}, LIBP2P_INTERNET_INTEROP_DIR);
  const std::string relay_addr = relay_peer.addr;
  test::Runtime rt;
  Ours a(rt), b(rt);
  const auto b_id = b.node->id();
  auto listener = b.node->on([&] { return b.node->swarm->listen_on(ma(relay_addr + "/p2p-circuit")); });
  ASSERT_TRUE(listener.has_value());
  ASSERT_TRUE(b.relay_event<relay::event::ReservationReqAccepted>(20s)) << seen_events(*b.node);
  // The "third host" is 127.0.0.1 with ports nobody listens on: each dial is refused at once.
  b.node->on([&] {
    auto& d = b.node->swarm->behaviour<dcutr::Behaviour>();
    d.on_swarm_event(swarm::from_swarm::NewExternalAddrCandidate{ma("/ip4/10.0.2.10/tcp/24256")});
    for (int port = 1; port < 16; ++port)
      d.on_swarm_event(swarm::from_swarm::NewExternalAddrCandidate{ma("/ip4/127.0.0.1/tcp/" + std::to_string(port))});
  });
  constexpr int kRelayedConnections = 3;  // each brings B's punch of up to kMaxAttempts rounds
  for (int i = 0; i < kRelayedConnections; ++i) {
    a.node->on([&] {
      swarm::DialOpts o;
      o.peer = b_id;
      o.condition = swarm::PeerCondition::Always;
      o.addresses = {ma(relay_addr + "/p2p-circuit/p2p/" + b_id.to_string())};
      return a.node->swarm->dial(o);
    });
    // Each of B's rounds is one punch on A's side, which fails (nothing answers there).
    for (int round = 0; round < dcutr::kMaxAttempts; ++round) {
      auto punched = a.dcutr_event(round == 0 ? 40s : 10s);
      if (!punched) break;
      EXPECT_FALSE(punched->result.has_value());
    }
    a.node->on([&] { return a.node->swarm->disconnect_peer_id(b_id); });
    ASSERT_TRUE(a.node->wait<swarm::ConnectionClosed>([&](const auto& e) { return e.peer == b_id; }, 10s));
  }
  // Every address A's punches dialled, from the dial lines of its swarm.
  std::vector<std::string> dialled;
  for (const auto& line : a.node->lines()) {
    // (The relay's own dials, to reach it and through it, are not the punches'.)
    if (line.rfind("Lip2p patch: Unique addresses: {", 0) != 0 || line.find(relay_peer.peer_id) != std::string::npos) continue;
    std::string list = line.substr(line.find('{') + 1);
    list = list.substr(0, list.find('}'));
    for (size_t at = 0; !list.empty() && at != std::string::npos;) {
      const size_t next = list.find(", ", at);
      dialled.push_back(list.substr(at, next == std::string::npos ? std::string::npos : next - at));
      at = next == std::string::npos ? next : next + 2;
    }
  }
  EXPECT_FALSE(dialled.empty());
  EXPECT_LE(dialled.size(), dcutr::kMaxPunchesPerPeer * dcutr::kMaxPunchAddrs);
  for (const auto& d : dialled) EXPECT_EQ(d.find("/ip4/10."), std::string::npos) << d;
  std::cout << "addresses dialled by A's punches: " << dialled.size() << "\n";
}

// js-libp2p's DCUtR as A: a js peer dials us through the relay, our node starts the exchange, js
// answers CONNECT and dials on SYNC, and the direct connection is reported. js offers and
// accepts only public addresses: both sides use 198.18.0.1 on loopback, counted as public.
TEST(DcutrInterop, JsAnswersOurHolePunch) {
  if (test::rerun_in_private_namespace()) return;
  ASSERT_EQ(std::system("ip addr add 198.18.0.1/32 dev lo"), 0);
  test::JsPeer relay_peer("relay_peer.mjs", {"RELAY_ROLE=server"}, LIBP2P_INTERNET_INTEROP_DIR);
  const std::string relay_addr = relay_peer.addr;
  test::Runtime rt;
  Ours ours(rt);
  ours.node->listen(ma("/ip4/198.18.0.1/tcp/0"));
  const auto our_id = ours.node->id();
  auto listener = ours.node->on([&] { return ours.node->swarm->listen_on(ma(relay_addr + "/p2p-circuit")); });
  ASSERT_TRUE(listener.has_value());
  ASSERT_TRUE(ours.relay_event<relay::event::ReservationReqAccepted>(20s)) << seen_events(*ours.node);

  test::JsPeer caller("public_range.mjs", {"DCUTR=1", "PEER_LISTEN=/ip4/198.18.0.1/tcp/40123"}, LIBP2P_INTERNET_INTEROP_DIR);
  caller.send({{"cmd", "echo"}, {"addr", relay_addr + "/p2p-circuit/p2p/" + our_id.to_string()}, {"data", "hello"}});
  auto echoed = caller.wait_for("echoed", 30s);
  ASSERT_EQ(echoed["event"], "echoed") << echoed.dump();
  auto punched = ours.dcutr_event(30s);
  ASSERT_TRUE(punched) << seen_events(*ours.node);
  ASSERT_TRUE(punched->result.has_value()) << punched->result.error();
  EXPECT_EQ(punched->remote_peer_id.to_string(), caller.peer_id);
  auto conn = ours.node->on([&] { return ours.node->swarm->behaviour<EchoBehaviour>().connection(*punched->result); });
  ASSERT_TRUE(conn);
  EXPECT_FALSE(conn->is_relayed());
  auto back = rt.run(echo_over(conn, "direct to js"));
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, "direct to js");
}

// Requests of a protocol kept off relays: sent while only the relayed connection exists, they
// wait for the hole punch and arrive over the direct connection; with no punch possible (no
// direct address on either side) they fail with Timeout and nothing reaches the peer, or, where
// the relayed connection may be used after a wait, they cross it once it is that old.
TEST(DcutrInterop, RequestsKeptOffRelaysWaitForTheDirectConnection) {
  if (test::rerun_in_private_namespace()) return;
  test::JsPeer relay_peer("relay_peer.mjs", {"RELAY_ROLE=server"}, LIBP2P_INTERNET_INTEROP_DIR);
  const std::string relay_addr = relay_peer.addr;
  constexpr auto kRelayedAfter = 1500ms;
  for (const int variant : {0, 1, 2}) {
    const bool punchable = variant == 0, relayed_after = variant == 2;
    SCOPED_TRACE(punchable ? "punchable" : relayed_after ? "relayed after a wait" : "relay only");
    test::Runtime rt;
    request_response::Config rr{.protocol = "/file-push/0.0.2", .request_timeout = 2000ms};
    rr.use_relayed_connections = false;
    if (relayed_after) rr.relayed_after = kRelayedAfter;
    Ours a(rt, {}, rr), b(rt, {}, rr);
    if (punchable) {
      a.node->listen(ma("/ip4/127.0.0.1/tcp/0"));
      b.node->listen(ma("/ip4/127.0.0.1/tcp/0"));
    }
    const auto b_id = b.node->id();
    auto listener = b.node->on([&] { return b.node->swarm->listen_on(ma(relay_addr + "/p2p-circuit")); });
    ASSERT_TRUE(listener.has_value());
    ASSERT_TRUE(b.relay_event<relay::event::ReservationReqAccepted>(20s)) << seen_events(*b.node);
    a.node->on([&] {
      swarm::DialOpts o;
      o.peer = b_id;
      o.addresses = {ma(relay_addr + "/p2p-circuit/p2p/" + b_id.to_string())};
      return a.node->swarm->dial(o);
    });
    auto relayed = a.node->wait<swarm::ConnectionEstablished>([&](const auto& e) { return swarm::is_relayed(e.endpoint); }, 30s);
    ASSERT_TRUE(relayed);
    const auto sent = std::chrono::steady_clock::now();
    a.node->on([&] { return a.node->swarm->behaviour<request_response::Behaviour>().send_request(b_id, Bytes{7}); });
    if (punchable || relayed_after) {
      auto got = b.node->wait_rr<request_response::Message>(3, 20s);
      ASSERT_TRUE(got);
      auto over = b.node->on([&] { return b.node->swarm->behaviour<EchoBehaviour>().connection(got->connection_id); });
      ASSERT_TRUE(over);
      EXPECT_EQ(over->is_relayed(), relayed_after);
      // Counted from the relayed connection's start, which came before the request.
      if (relayed_after) {
        EXPECT_GE(std::chrono::steady_clock::now() - sent, kRelayedAfter / 2);
      }
    } else {
      auto failed = a.node->wait_rr<request_response::OutboundFailure>(3, 20s);
      ASSERT_TRUE(failed);
      EXPECT_EQ(failed->error.kind, request_response::OutboundError::Kind::Timeout);
      EXPECT_FALSE(b.node->wait_rr<request_response::Message>(3, 500ms)) << "the request crossed the relay";
    }
  }
}

}  // namespace
