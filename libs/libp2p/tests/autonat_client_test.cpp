// The AutoNAT v2 client: which addresses count as public, and tests against a scripted server of
// our own over TCP on loopback (counted as public through the client's setting), for what a real
// server rarely does on demand: dial data, a dial-back with the wrong nonce, an oversized data
// request, a failed dial, an address that is never reached. The whole exchange against
// js-libp2p's server runs in the lab tests.
#include <gtest/gtest.h>

#include <algorithm>

#include "libp2p/core/address_scope.hpp"
#include "libp2p/core/spawn.hpp"
#include "libp2p/host/host.hpp"
#include "libp2p/protocol/autonat/client.hpp"
#include "swarm_util.hpp"

using namespace libp2p;
using namespace libp2p::autonat;
using namespace std::chrono_literals;

namespace {

Multiaddr ma(std::string_view s) { return *Multiaddr::from_string(s); }

TEST(AddressScope, ReservedRangesAreNotPublicUnlessAllowed) {
  struct Case {
    const char* addr;
    bool is_public;
  };
  const Case cases[] = {
      {"/ip4/8.8.8.8/tcp/1", true},          {"/ip4/127.0.0.1/tcp/1", false},
      {"/ip4/10.1.2.3/tcp/1", false},        {"/ip4/172.31.0.1/tcp/1", false},
      {"/ip4/172.32.0.1/tcp/1", true},       {"/ip4/192.168.1.1/udp/1/quic-v1", false},
      {"/ip4/100.64.0.1/tcp/1", false},      {"/ip4/198.18.0.30/tcp/1", false},
      {"/ip4/198.20.0.1/tcp/1", true},       {"/ip4/169.254.1.1/tcp/1", false},
      {"/ip4/0.0.0.0/tcp/1", false},         {"/ip6/::1/tcp/1", false},
      {"/ip6/2606:4700::1/tcp/1", true},     {"/ip6/fd00::1/tcp/1", false},
      {"/ip6/fe80::1/tcp/1", false},         {"/ip6/2001:db8::1/tcp/1", false},
      {"/ip6/::ffff:10.0.0.1/tcp/1", false}, {"/ip6/::ffff:8.8.4.4/tcp/1", true},
      {"/dns4/example.com/tcp/1", true},     {"/memory/5", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_public_address(ma(c.addr)), c.is_public) << c.addr;

  auto lab = parse_ip_ranges("198.18.0.0/15, 2001:2::/48");
  ASSERT_TRUE(lab);
  EXPECT_TRUE(is_public_address(ma("/ip4/198.19.255.1/tcp/1"), *lab));
  EXPECT_TRUE(is_public_address(ma("/ip6/2001:2:0:ff::30/tcp/1"), *lab));
  EXPECT_FALSE(is_public_address(ma("/ip4/10.0.1.10/tcp/1"), *lab));
  for (const char* bad : {"198.18.0.0", "198.18.0.0/33", "x/8", "::/129", "1.2.3.4/8x"})
    EXPECT_FALSE(parse_ip_range(bad)) << bad;
}

TEST(AutonatClient, ObservedAddressesTakeTheListenPort) {
  struct Case {
    const char* observed;
    const char* listen;
    const char* expected;  // "" for none
  };
  const Case cases[] = {
      {"/ip4/198.51.7.1/tcp/40123", "/ip4/0.0.0.0/tcp/24256", "/ip4/198.51.7.1/tcp/24256"},
      {"/ip4/198.51.7.1/udp/40123/quic-v1", "/ip4/10.0.1.10/udp/24256/quic-v1", "/ip4/198.51.7.1/udp/24256/quic-v1"},
      {"/ip4/198.51.7.1/tcp/24256", "/ip4/10.0.1.10/tcp/24256", ""},          // already the listen port
      {"/ip4/198.51.7.1/udp/40123/quic-v1", "/ip4/10.0.1.10/tcp/24256", ""},  // another transport
      {"/ip4/198.51.7.1/tcp/40123", "/ip6/::/tcp/24256", ""},                 // another IP version
      {"/dns4/a.example/tcp/40123", "/ip4/10.0.1.10/tcp/24256", ""},
  };
  const auto id = PeerId::from_public_key(Ed25519KeyPair::generate().public_key());
  EXPECT_EQ(translate_observed(ma("/ip4/198.51.7.1/tcp/40123").with_peer_id(id), ma("/ip4/10.0.1.10/tcp/24256")),
            ma("/ip4/198.51.7.1/tcp/24256"));
  for (const auto& c : cases) {
    auto t = translate_observed(ma(c.observed), ma(c.listen));
    if (*c.expected) {
      ASSERT_TRUE(t) << c.observed;
      EXPECT_EQ(t->to_string(), c.expected);
    } else {
      EXPECT_FALSE(t) << c.observed << " -> " << t->to_string();
    }
  }
}

// What the scripted server does with a dial request.
struct Script {
  uint64_t ask_bytes = 0;        // a DialDataRequest first when not 0
  bool wrong_nonce = false;      // dial back with another nonce
  DialStatus status = DialStatus::Ok;
  std::optional<Multiaddr> reachable{};  // when set, only a request that puts it first is dialled
  uint64_t received = 0;         // data bytes that arrived
  bool dial_back_answered = false;
};

class ScriptedServer final : public swarm::Behaviour<swarm::NoEvent> {
 public:
  explicit ScriptedServer(std::shared_ptr<Script> s) : script_(std::move(s)) {}
  std::vector<std::string> inbound_protocols() const override { return {kDialRequestProtocol}; }
  void on_inbound_stream(const PeerId&, swarm::ConnectionId id, const std::string&,
                         std::shared_ptr<MuxedStream> stream) override {
    spawn(ctx_->io_executor(), serve(std::move(stream), ctx_->connection(id), script_), "scripted autonat server");
  }

 private:
  static Task<Result<void>> send(ByteStream& s, const Bytes& body) {
    Bytes out = length_prefixed(body);
    auto op = s.write(out);
    co_return co_await std::move(op);
  }
  static Task<void> serve(std::shared_ptr<MuxedStream> s, std::shared_ptr<Connection> conn, std::shared_ptr<Script> sc) {
    auto rop = read_length_prefixed(*s, kMaxMessageBytes);
    auto body = co_await std::move(rop);
    if (!body) co_return;
    auto msg = decode_message(*body);
    if (!msg || !std::holds_alternative<DialRequest>(*msg)) co_return;
    const auto req = std::get<DialRequest>(*msg);
    if (sc->ask_bytes) {
      const Bytes ask = encode(Message{DialDataRequest{0, sc->ask_bytes}});
      auto wop = send(*s, ask);
      if (!co_await std::move(wop)) co_return;
      while (sc->received < sc->ask_bytes) {
        auto dop = read_length_prefixed(*s, kMaxMessageBytes);
        auto data = co_await std::move(dop);
        if (!data) co_return;  // the client gave up
        auto m = decode_message(*data);
        if (!m || !std::holds_alternative<DialDataResponse>(*m)) co_return;
        sc->received += std::get<DialDataResponse>(*m).data.size();
      }
    }
    const auto status = sc->reachable && (req.addrs.empty() || req.addrs[0] != *sc->reachable) ? DialStatus::DialError
                                                                                                : sc->status;
    if (status == DialStatus::Ok) {
      // The dial-back goes over the connection we have: the client goes by the nonce alone.
      auto oop = conn->open_stream({kDialBackProtocol});
      auto back = co_await std::move(oop);
      if (back) {
        const Bytes nonce = encode(DialBack{sc->wrong_nonce ? req.nonce + 1 : req.nonce});
        auto bop = send(*back->stream, nonce);
        (void)co_await std::move(bop);
        auto aop = read_length_prefixed(*back->stream, kMaxMessageBytes);
        auto ack = co_await std::move(aop);
        sc->dial_back_answered = ack && decode_dial_back_response(*ack).has_value();
      }
    }
    const Bytes resp = encode(Message{DialResponse{ResponseStatus::Ok, 0, status}});
    auto rsp = send(*s, resp);
    (void)co_await std::move(rsp);
    auto cop = s->close_write();
    (void)co_await std::move(cop);
  }
  std::shared_ptr<Script> script_;
};

// Identify tells the client what the server serves.
using ClientOnly = swarm::Composed<ClientBehaviour, IdentifyBehaviour>;
using ServerOnly = swarm::Composed<ScriptedServer, IdentifyBehaviour>;

ClientConfig loopback_client() {
  ClientConfig cfg;
  cfg.first_probe_delay = 1h;  // tests start each probe themselves
  cfg.also_public = *parse_ip_ranges("127.0.0.0/8");
  return cfg;
}

TEST(AutonatClient, TestsAgainstAScriptedServer) {
  struct Case {
    const char* name;
    Script script;
    bool succeeds;
    uint64_t bytes_sent;
    bool answered;  // the client acknowledged the dial-back
  };
  const Case cases[] = {
      {"dial back on the observed address", {}, true, 0, true},
      {"dial data first", {.ask_bytes = 30001}, true, 30001, true},
      {"a dial-back with another nonce", {.wrong_nonce = true}, false, 0, false},
      {"dial data beyond the limit", {.ask_bytes = kMaxDialDataBytes + 1}, false, 0, false},
      {"the server could not dial", {.status = DialStatus::DialError}, false, 0, false},
  };
  test::Runtime rt;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto script = std::make_shared<Script>(c.script);
    test::Node<ServerOnly> server(rt, ServerOnly(std::make_unique<ScriptedServer>(script), std::make_unique<IdentifyBehaviour>()));
    test::Node<ClientOnly> client(rt, ClientOnly(std::make_unique<ClientBehaviour>(loopback_client()), std::make_unique<IdentifyBehaviour>()));
    const auto server_addr = server.listen();
    const auto own = client.listen();
    auto& behaviour = client.swarm->behaviour<ClientBehaviour>();
    EXPECT_EQ(client.on([&] { return behaviour.candidates(); }), std::vector<Multiaddr>{own});
    EXPECT_FALSE(client.on([&] { return behaviour.probe(); })) << "no server yet";
    client.on([&] { return client.swarm->dial(swarm::DialOpts::unknown_peer({server_addr})); });
    const auto server_id = server.id();
    // The server is known once identify has told its protocols.
    bool started = false;
    for (int i = 0; i < 500 && !started; ++i) {
      started = client.on([&] { return behaviour.probe(); });
      if (!started) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(started);
    using BE = test::Node<ClientOnly>::SwarmT::BehavioursEvent;
    auto be = client.wait<BE>([](const BE& e) { return e.index() == 0; }, 20s);
    ASSERT_TRUE(be);
    const auto* ev = &std::get<swarm::BehaviourEvent<ClientBehaviour>>(*be).event;
    EXPECT_EQ(ev->server, server_id);
    EXPECT_EQ(ev->tested_addr, own);
    EXPECT_EQ(ev->result.has_value(), c.succeeds) << *ev;
    EXPECT_EQ(ev->bytes_sent, c.bytes_sent);
    EXPECT_EQ(script->dial_back_answered, c.answered);
    const auto external = client.on([&] { return client.swarm->external_addresses(); });
    EXPECT_EQ(external, c.succeeds ? std::vector<Multiaddr>{own} : std::vector<Multiaddr>{});
  }
}

// A public node: its listen address is reachable, a port a peer observed on a connection that
// did not leave from it is not. Once each has been tried, the tests go on asking for the
// confirmed address, not for the one that failed: otherwise every later test fails and the node
// takes itself for one behind a NAT.
TEST(AutonatClient, AnAddressFoundUnreachableIsNotAskedForAgainAheadOfAConfirmedOne) {
  test::Runtime rt;
  auto script = std::make_shared<Script>();
  test::Node<ServerOnly> server(rt, ServerOnly(std::make_unique<ScriptedServer>(script), std::make_unique<IdentifyBehaviour>()));
  test::Node<ClientOnly> client(rt, ClientOnly(std::make_unique<ClientBehaviour>(loopback_client()), std::make_unique<IdentifyBehaviour>()));
  const auto server_addr = server.listen();
  const auto own = client.listen();
  script->reachable = own;
  const auto ephemeral = ma("/ip4/127.0.0.1/tcp/1");  // as identify saw an outbound connection
  auto& behaviour = client.swarm->behaviour<ClientBehaviour>();
  client.on([&] {
    behaviour.on_swarm_event(swarm::from_swarm::NewExternalAddrCandidate{ephemeral});
    return client.swarm->dial(swarm::DialOpts::unknown_peer({server_addr}));
  });
  using BE = test::Node<ClientOnly>::SwarmT::BehavioursEvent;
  std::vector<std::pair<Multiaddr, bool>> tests;
  for (int round = 0; round < 5; ++round) {
    bool started = false;
    for (int i = 0; i < 500 && !started; ++i) {
      started = client.on([&] { return behaviour.probe(); });
      if (!started) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(started);
    auto be = client.wait<BE>([](const BE& e) { return e.index() == 0; }, 20s);
    ASSERT_TRUE(be);
    const auto& ev = std::get<swarm::BehaviourEvent<ClientBehaviour>>(*be).event;
    tests.emplace_back(ev.tested_addr, ev.result.has_value());
  }
  // Each is tried once (which first depends on how often the server saw each), then the
  // confirmed one again and again.
  ASSERT_EQ(tests.size(), 5u);
  const std::vector<std::pair<Multiaddr, bool>> both{{ephemeral, false}, {own, true}};
  EXPECT_TRUE(std::is_permutation(tests.begin(), tests.begin() + 2, both.begin(), both.end()))
      << tests[0].first << " " << tests[1].first;
  const std::vector<std::pair<Multiaddr, bool>> then(3, {own, true});
  EXPECT_EQ(std::vector(tests.begin() + 2, tests.end()), then);
  EXPECT_EQ(client.on([&] { return behaviour.candidates(); }), (std::vector<Multiaddr>{own, ephemeral}));
}

}  // namespace
