// Dials over several addresses: tried at once up to the swarm's bound, the first connection
// wins and the other attempts are cancelled. The dead addresses are black-holed inside a
// private network namespace: 192.0.2.0/24 routed to loopback, where nothing answers a SYN.
#include <gtest/gtest.h>

#include "libp2p/transport/tcp/tcp_transport.hpp"
#include "netns_util.hpp"
#include "swarm_util.hpp"

using namespace libp2p;
using namespace libp2p::swarm;
using namespace libp2p::test;
using namespace std::chrono_literals;

namespace {

Multiaddr ma(const std::string& s) { return *Multiaddr::from_string(s); }

// Inside the namespace: addresses in 192.0.2.0/24 swallow every SYN.
void black_hole_test_net() { ASSERT_EQ(std::system("ip route add 192.0.2.0/24 dev lo"), 0); }

SwarmConfig dialer_config(size_t concurrency, std::chrono::milliseconds connect_timeout) {
  SwarmConfig c;
  c.dial_concurrency = concurrency;
  tcp::TransportConfig t;
  t.tcp.connect_timeout = connect_timeout;
  c.host.transports = {tcp::transport(t)};
  return c;
}

using Clock = std::chrono::steady_clock;

}  // namespace

// With both addresses tried at once the live one connects at once; with one at a time the
// dead one, listed first, holds the dial until its connect gives up.
TEST(ConcurrentDial, DeadAddressDoesNotHoldUpTheLiveOne) {
  if (rerun_in_private_namespace()) return;
  black_hole_test_net();
  struct Case {
    size_t concurrency;
    std::chrono::milliseconds at_least, below;
  };
  for (const Case& k : {Case{5, 0ms, 400ms}, Case{1, 900ms, 5s}}) {
    Runtime rt;
    Node a(rt, rr_pair());
    Node b(rt, rr_pair(), dialer_config(k.concurrency, 1s));
    const auto live = a.listen();
    const auto dead = ma("/ip4/192.0.2.1/tcp/4001");
    const auto a_id = a.id();
    const auto start = Clock::now();
    auto r = b.on([&] {
      DialOpts o;
      o.peer = a_id;
      o.addresses = {dead, live};
      return b.swarm->dial(o);
    });
    ASSERT_TRUE(r) << k.concurrency;
    auto est = b.wait<ConnectionEstablished>({}, 6s);
    const auto took = Clock::now() - start;
    ASSERT_TRUE(est) << k.concurrency;
    EXPECT_EQ(est->connection_id, *r);  // the id the dial reported
    EXPECT_EQ(std::get<DialerEndpoint>(est->endpoint).address, live);
    EXPECT_GE(took, k.at_least) << k.concurrency;
    EXPECT_LT(took, k.below) << k.concurrency;
    // The diagnostic lines are those of any dial.
    auto lines = b.lines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[3], "Lip2p patch: Unique addresses: {" + dead.to_string() + ", " + live.to_string() + "}\n");
    // The dead attempt was given up, not reported.
    EXPECT_FALSE(b.wait<OutgoingConnectionError>({}, 1200ms)) << k.concurrency;
  }
}

// A bound of two with two dead addresses first: the live third one waits for a free slot.
TEST(ConcurrentDial, AtMostTheBoundAreTriedAtOnce) {
  if (rerun_in_private_namespace()) return;
  black_hole_test_net();
  Runtime rt;
  Node a(rt, rr_pair());
  Node b(rt, rr_pair(), dialer_config(2, 800ms));
  const auto live = a.listen();
  const auto a_id = a.id();
  const auto start = Clock::now();
  b.on([&] {
    DialOpts o;
    o.peer = a_id;
    o.addresses = {ma("/ip4/192.0.2.1/tcp/4001"), ma("/ip4/192.0.2.2/tcp/4001"), live};
    EXPECT_TRUE(b.swarm->dial(o));
  });
  ASSERT_TRUE(b.wait<ConnectionEstablished>({}, 5s));
  const auto took = Clock::now() - start;
  EXPECT_GE(took, 700ms);
  EXPECT_LT(took, 1600ms);
}

// Every address failing: one Transport error naming each address in the order given, whatever
// order the attempts ended in.
TEST(ConcurrentDial, AllFailedReportsEveryAddressInListOrder) {
  if (rerun_in_private_namespace()) return;
  black_hole_test_net();
  Runtime rt;
  Node b(rt, rr_pair(), dialer_config(5, 500ms));
  auto peer = PeerId::from_public_key(Ed25519KeyPair::generate().public_key());
  const std::vector<Multiaddr> addrs{ma("/ip4/192.0.2.1/tcp/4001"), ma("/ip4/127.0.0.1/tcp/1"),
                                     ma("/ip4/127.0.0.1/udp/1/quic-v1")};
  b.on([&] {
    DialOpts o;
    o.peer = peer;
    o.addresses = addrs;
    EXPECT_TRUE(b.swarm->dial(o));
  });
  auto err = b.wait<OutgoingConnectionError>({}, 5s);
  ASSERT_TRUE(err);
  ASSERT_EQ(err->error.kind, DialError::Kind::Transport);
  ASSERT_EQ(err->error.transport_errors.size(), 3u);
  for (size_t i = 0; i < addrs.size(); ++i) EXPECT_EQ(err->error.transport_errors[i].first, addrs[i]) << i;
  EXPECT_EQ(err->error.transport_errors[0].second.code, Errc::Timeout);      // black-holed
  EXPECT_EQ(err->error.transport_errors[2].second.code, Errc::Unsupported);  // no transport for it
}

// Two live addresses of one peer: one connection, the other attempt is dropped.
TEST(ConcurrentDial, FirstConnectionWinsTheOthersAreDropped) {
  Runtime rt;
  Node a(rt, rr_pair());
  Node b(rt, rr_pair());
  const auto first = a.listen();
  const auto second = a.listen();
  const auto a_id = a.id();
  b.on([&] {
    DialOpts o;
    o.peer = a_id;
    o.addresses = {first, second};
    EXPECT_TRUE(b.swarm->dial(o));
  });
  auto est = b.wait<ConnectionEstablished>();
  ASSERT_TRUE(est);
  EXPECT_EQ(est->num_established, 1u);
  EXPECT_FALSE(b.wait<ConnectionEstablished>({}, 500ms));
  EXPECT_FALSE(b.wait<OutgoingConnectionError>({}, 100ms));
  EXPECT_EQ(b.on([&] { return b.swarm->host().connections().size(); }), 1u);
}

// A dial that forces the listener role answers the set-up instead of proposing: an ordinary
// listener waits for a proposal too, so the dialler's set-up runs into its deadline (the
// listener's is the default 10 s); the default role connects.
TEST(DialRole, ListenerRoleIsUsedForTheConnectionSetUp) {
  Runtime rt;
  SwarmConfig quick;
  quick.host.upgrade_timeout = 300ms;
  Node a(rt, rr_pair());
  Node b(rt, rr_pair(), quick);
  const auto addr = a.listen();
  const auto a_id = a.id();
  for (Role role : {Role::Listener, Role::Dialer}) {
    b.on([&] {
      DialOpts o;
      o.peer = a_id;
      o.addresses = {addr};
      o.role_override = role;
      EXPECT_TRUE(b.swarm->dial(o));
    });
    if (role == Role::Listener) {
      auto err = b.wait<OutgoingConnectionError>({}, 3s);
      ASSERT_TRUE(err);
      ASSERT_EQ(err->error.transport_errors.size(), 1u);
      EXPECT_EQ(err->error.transport_errors[0].second.code, Errc::Timeout);
    } else {
      EXPECT_TRUE(b.wait<ConnectionEstablished>({}, 3s));
    }
  }
}

// Over a pipe, the side that dialled may take the listener role and the accepting side the
// dialer role (as in hole punching): the set-up completes and streams flow both ways.
TEST(DialRole, SwappedRolesOverAnyByteStream) {
  Runtime rt;
  auto [x, y] = memory::pipe(rt.ex());
  auto ids = std::make_shared<const Ed25519KeyPair>(Ed25519KeyPair::generate());
  auto idy = std::make_shared<const Ed25519KeyPair>(Ed25519KeyPair::generate());
  asio::any_io_executor sx = asio::make_strand(rt.ex()), sy = asio::make_strand(rt.ex());
  auto opts = [&](Role role, std::shared_ptr<const Ed25519KeyPair> id, asio::any_io_executor strand) {
    yamux::UpgradeOpts o;
    o.role = role;
    o.identity = std::move(id);
    o.strand = std::move(strand);
    return o;
  };
  Spawned side_x(sx, yamux::upgrade(std::move(x), opts(Role::Listener, ids, sx)));
  Spawned side_y(sy, yamux::upgrade(std::move(y), opts(Role::Dialer, idy, sy)));
  auto cx = rt.run(side_x.get());
  auto cy = rt.run(side_y.get());
  ASSERT_TRUE(cx);
  ASSERT_TRUE(cy);
  EXPECT_EQ((*cx)->remote_peer(), PeerId::from_public_key(idy->public_key()));
  EXPECT_EQ((*cy)->remote_peer(), PeerId::from_public_key(ids->public_key()));
  for (auto [from, to] : {std::pair{*cx, *cy}, std::pair{*cy, *cx}}) {
    auto ok = rt.run([](std::shared_ptr<MuxedConnection> f, std::shared_ptr<MuxedConnection> t) -> Task<bool> {
      auto out = co_await f->open_stream();
      if (!out) co_return false;
      Bytes hello{1, 2, 3};
      auto wrote = co_await (*out)->write(hello);
      if (!wrote) co_return false;
      co_await (*out)->close_write();
      auto in = co_await t->accept_stream();
      if (!in) co_return false;
      auto got = co_await (*in)->read_to_end(16);
      co_return got && *got == hello;
    }(from, to));
    EXPECT_TRUE(ok);
  }
  for (auto& c : {*cx, *cy}) c->close();
  rt.run([](std::shared_ptr<MuxedConnection> a, std::shared_ptr<MuxedConnection> b) -> Task<void> {
    co_await a->wait_closed();
    co_await b->wait_closed();
  }(*cx, *cy));
}
