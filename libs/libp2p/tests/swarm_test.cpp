/*
 * Tests a swarm through its public surface: what it prints, which events it emits and in what
 * order, and how requests queue behind a dial. The networked tests build a Runtime first and Nodes
 * on it, run swarm code on a node's strand through on(), which blocks for the result, and poll
 * with wait(). Since wait() moves the events it passes over into seen, events are awaited in the
 * order they are emitted. The diagnostics tests compare the lines captured by the printer hook,
 * where a behaviour's failure line appears twice because rr_pair() composes two such behaviours.
 */
#include <gtest/gtest.h>

#include <future>
#include <set>

#include "libp2p/discovery/mdns_behaviour.hpp"
#include "libp2p/transport/tcp/tcp_transport.hpp"
#include "swarm_util.hpp"

using namespace libp2p;
using namespace libp2p::swarm;
using namespace libp2p::test;
using namespace std::chrono_literals;
namespace rr = libp2p::request_response;

namespace {

// For literals known to parse: the result is dereferenced without a check.
Multiaddr ma(const char* s) { return *Multiaddr::from_string(s); }

// A TCP listener that accepts and then says nothing: a dial to it stays pending until the
// upgrade deadline.
struct SilentListener {
  asio::any_io_executor ex;
  TcpListener l;
  Multiaddr addr;
  // Keeps the accepted sockets open. Dropping one would close the connection, and the dial would
  // fail at once instead of staying pending.
  std::vector<asio::ip::tcp::socket> held;
  // Set when accept_loop has ended, by return or by exception, so the destructor knows that
  // nothing uses the members any more.
  std::promise<void> done;
  explicit SilentListener(Runtime& rt) : ex(rt.ex()), l(rt.ex(), {}) {
    addr = *l.listen(ma("/ip4/127.0.0.1/tcp/0"));
    asio::co_spawn(ex, accept_loop(this), [this](std::exception_ptr) { done.set_value(); });
  }
  ~SilentListener() {
    // Closing makes the pending accept fail, which is what ends the loop.
    asio::post(ex, [this] { l.close(); });
    // The coroutine holds a plain pointer to this object, so the members must outlive it. The wait
    // needs a running runtime thread, so a SilentListener has to be destroyed before its Runtime.
    done.get_future().wait();
  }
  static Task<void> accept_loop(SilentListener* self) {
    for (;;) {
      auto s = co_await self->l.accept();
      if (!s) co_return;
      self->held.push_back(std::move(*s));  // only this loop touches `held`
    }
  }
};

// A port with nothing listening: dials are refused at once.
Multiaddr refused_address(Runtime& rt) {
  // Port 0 lets the system pick a free port. The address returned by listen carries the picked
  // port and stays usable as a value after the listener is closed.
  TcpListener l(rt.ex(), {});
  auto a = *l.listen(ma("/ip4/127.0.0.1/tcp/0"));
  l.close();
  return a;
}

SwarmConfig with_upgrade_timeout(std::chrono::milliseconds t) {
  SwarmConfig c;
  c.host.upgrade_timeout = t;
  return c;
}

}  // namespace

TEST(SwarmPrintedForms, MatchTheStacksDebugRepresentation) {
  using SwarmEvent = Swarm<RrPair>::Event;
  auto p = *PeerId::from_string("12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA");
  auto a = ma("/ip4/127.0.0.1/tcp/1");
  // Each error kind prints other fields: Transport lists address and error pairs,
  // DialPeerConditionFalse names the condition, and WrongPeerId needs both obtained and endpoint
  // filled in.
  DialError transport(DialError::Kind::Transport);
  transport.transport_errors.emplace_back(a, Error{Errc::Io, "Connection refused"});
  DialError cond(DialError::Kind::DialPeerConditionFalse);
  DialError wrong(DialError::Kind::WrongPeerId);
  wrong.obtained = p;
  wrong.endpoint = DialerEndpoint{a};
  // Pairs of the printed form and the expected text. Events are wrapped in the swarm's event
  // variant first, so the output also shows that the wrapper adds no text for swarm events, while
  // behaviour events gain "Behaviour(...)".
  const std::vector<std::pair<std::string, std::string>> cases{
      {to_debug_string(p), "PeerId(\"12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA\")"},
      {to_debug_string(transport), "Transport([(/ip4/127.0.0.1/tcp/1, Error { code: Io, detail: \"Connection refused\" })])"},
      {to_debug_string(cond), "DialPeerConditionFalse(DisconnectedAndNotDialing)"},
      {to_debug_string(wrong),
       "WrongPeerId { obtained: PeerId(\"12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA\"), endpoint: Dialer { "
       "address: /ip4/127.0.0.1/tcp/1 } }"},
      {to_debug_string(SwarmEvent{Dialing{std::nullopt, ConnectionId{7}}}),
       "Dialing { peer: None, connection_id: ConnectionId(7) }"},
      {to_debug_string(SwarmEvent{ConnectionClosed{p, ConnectionId{2}, ListenerEndpoint{a, a}, 0, std::nullopt}}),
       "ConnectionClosed { peer: PeerId(\"12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA\"), connection_id: "
       "ConnectionId(2), endpoint: Listener { local_addr: /ip4/127.0.0.1/tcp/1, send_back_addr: /ip4/127.0.0.1/tcp/1 }, "
       "num_established: 0, cause: None }"},
      {to_debug_string(SwarmEvent{ListenerClosed{ListenerId{1}, {a}, Result<void>{}}}),
       "ListenerClosed { listener_id: ListenerId(1), addresses: [/ip4/127.0.0.1/tcp/1], reason: Ok(()) }"},
      {to_debug_string(rr::OutboundError{rr::OutboundError::Kind::Io, "reset"}), "Io(\"reset\")"},
      {to_debug_string(Swarm<Composed<MdnsBehaviour>>::Event{
           Composed<MdnsBehaviour>::Event{BehaviourEvent<MdnsBehaviour>{MdnsEvent{MdnsDiscovered{{{p, a}}}}}}}),
       "Behaviour(Discovered([(PeerId(\"12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA\"), /ip4/127.0.0.1/tcp/1)]))"},
      {to_debug_string(DialOpts::peer_id(p)),
       "DialOpts { peer: Some(PeerId(\"12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA\")), condition: "
       "DisconnectedAndNotDialing, addresses: [], extend_addresses_through_behaviour: true, role_override: Dialer }"},
  };
  for (auto& [got, want] : cases) EXPECT_EQ(got, want);
}

TEST(SwarmConfigDefaults, AreThoseTheNodeNeeds) {
  // Other tests lean on these values: one that leaves the upgrade timeout at 10 s and sees a
  // failure within 1 s knows that the deadline did not cause it.
  SwarmConfig s;
  EXPECT_EQ(s.idle_connection_timeout, 10s);
  EXPECT_EQ(s.host.upgrade_timeout, 10s);
  rr::Config r;
  EXPECT_EQ(r.request_timeout, 10s);
  EXPECT_EQ(r.max_concurrent_streams, 100u);
  // 1048576 is 1024 * 1024, so 1 MiB for requests; the response limit is ten times that.
  EXPECT_EQ(r.request_size_limit, 1048576u);
  EXPECT_EQ(r.response_size_limit, 10485760u);
}

TEST(Swarm, ListensConnectsAndDisconnects) {
  Runtime rt;
  Node a(rt, rr_pair()), b(rt, rr_pair());
  auto a_addr = a.listen();
  // An address that no configured transport handles is refused in the return value of listen_on,
  // not later through an event.
  auto quic = a.on([&] { return a.swarm->listen_on(ma("/ip4/127.0.0.1/udp/0/quic-v1")); });
  ASSERT_FALSE(quic);
  EXPECT_NE(quic.error().message().find("not supported"), std::string::npos) << quic.error().message();

  auto r = b.on([&] {
    DialOpts o;
    o.peer = a.swarm->local_peer_id();
    o.addresses = {a_addr};
    return b.swarm->dial(o);
  });
  ASSERT_TRUE(r);
  auto est_b = b.wait<ConnectionEstablished>();
  ASSERT_TRUE(est_b);
  EXPECT_EQ(est_b->peer, a.id());
  EXPECT_EQ(std::get<DialerEndpoint>(est_b->endpoint).address, a_addr);
  EXPECT_EQ(est_b->num_established, 1u);
  // The listening side reports IncomingConnection before ConnectionEstablished. Waiting for the
  // second one first would move the first into seen, and this wait would then time out.
  auto inc = a.wait<IncomingConnection>();
  ASSERT_TRUE(inc);
  auto est_a = a.wait<ConnectionEstablished>();
  ASSERT_TRUE(est_a);
  // Both events carry the same connection id, which is how a consumer links the attempt to the
  // connection that came out of it.
  EXPECT_EQ(est_a->connection_id, inc->connection_id);
  EXPECT_EQ(std::get<ListenerEndpoint>(est_a->endpoint).local_addr, a_addr);
  EXPECT_EQ(a.on([&] { return a.swarm->connected_peers(); }), 1u);

  EXPECT_TRUE(b.on([&] { return b.swarm->disconnect_peer_id(a.swarm->local_peer_id()); }));
  auto closed_b = b.wait<ConnectionClosed>();
  ASSERT_TRUE(closed_b);
  // The streamed dereference is evaluated only if the expectation fails, that is, when there is a
  // cause to print.
  EXPECT_FALSE(closed_b->cause) << *closed_b->cause;  // closed by us
  auto closed_a = a.wait<ConnectionClosed>();
  ASSERT_TRUE(closed_a);
  EXPECT_TRUE(closed_a->cause);  // the peer went away
  EXPECT_FALSE(b.on([&] { return b.swarm->is_connected(a.swarm->local_peer_id()); }));

  // One address is left: the refused QUIC listen added none, and losing the connection does not
  // touch the TCP listener.
  auto lid = a.on([&] { return a.swarm->listeners(); });
  ASSERT_EQ(lid.size(), 1u);
}

TEST(Swarm, RemovedListenerExpiresItsAddressesAndCloses) {
  Runtime rt;
  Node a(rt, Composed<>{});
  std::atomic<int> wakes{0};
  // Installed before listen_on so that the wake for the new address is counted.
  a.on([&] { a.swarm->set_waker([&] { ++wakes; }); });
  auto id = a.on([&] { return a.swarm->listen_on(ma("/ip4/127.0.0.1/tcp/0")); });
  ASSERT_TRUE(id);
  // next_event may be awaited from any executor.
  auto first = rt.run(a.swarm->next_event());
  // Here the very first event has to be NewListenAddr; unlike wait(), next_event passes over
  // nothing.
  auto* addr = std::get_if<NewListenAddr>(&first);
  ASSERT_TRUE(addr);
  EXPECT_EQ(addr->listener_id, *id);
  EXPECT_EQ(wakes, 1);
  EXPECT_TRUE(a.on([&] { return a.swarm->remove_listener(*id); }));
  // The addresses expire before the listener reports that it is closed, so the waits follow that
  // order.
  auto exp = a.wait<ExpiredListenAddr>();
  ASSERT_TRUE(exp);
  EXPECT_EQ(exp->address, addr->address);
  auto closed = a.wait<ListenerClosed>();
  ASSERT_TRUE(closed);
  // The reason is a Result<void>; true means that the listener was closed on request and not by an
  // error.
  EXPECT_TRUE(closed->reason);
  EXPECT_TRUE(a.on([&] { return a.swarm->listeners(); }).empty());
}

TEST(Swarm, StalledInboundUpgradeIsAnIncomingConnectionError) {
  Runtime rt;
  Node a(rt, Composed<>{}, with_upgrade_timeout(300ms));
  auto a_addr = a.listen();
  asio::ip::tcp::socket sock(rt.ex());
  // The connect succeeds as soon as the TCP handshake is done. No byte follows, so the upgrade on
  // a's side can end only by its 300 ms deadline, well inside the 3 s wait below.
  sock.connect(*tcp_endpoint(a_addr));  // and then silence
  auto inc = a.wait<IncomingConnection>();
  ASSERT_TRUE(inc);
  auto err = a.wait<IncomingConnectionError>({}, 3s);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->connection_id, inc->connection_id);
  EXPECT_EQ(err->error.code, Errc::Timeout);
  EXPECT_EQ(err->send_back_addr, inc->send_back_addr);
}

// The dial diagnostics: each dial prints its steps, and each request-response behaviour prints
// its line for every dial failure, even without requests queued.
TEST(SwarmDialDiagnostics, LinesOfDialsThatCannotGoOn) {
  Runtime rt;
  Node a(rt, rr_pair()), b(rt, rr_pair());
  auto a_addr = a.listen();
  auto a_id = a.id();

  struct Case {
    const char* name;
    // A function and not a value, because the second case reads b's listen addresses, which exist
    // only after b.listen() further down.
    std::function<DialOpts()> opts;
    DialError::Kind kind;
    // Left empty, the lines are not compared in the loop. That case has to stay last, since its
    // lines are checked after the loop, before anything clears them.
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases{
      {"no addresses",
       [&] {
         DialOpts o;
         o.peer = a_id;
         return o;
       },
       DialError::Kind::NoAddresses,
       {"Is dialing: false  ---  Is connected: false\n", "Lip2p patch: Addresses from opts: []\n",
        "Lip2p patch: Not extending addresses\n", "Lip2p patch: Unique addresses: {}\n", "No addresses to dial\n",
        "No addresses to dial\n"}},
      {"own addresses and duplicates are dropped",
       [&] {
         auto own = b.on([&] { return b.swarm->listeners(); });
         // The list holds b's own address and the next line adds it again, so the options name it
         // twice. As it is our own, the set of unique addresses still ends up empty.
         DialOpts o = DialOpts::unknown_peer(own);
         o.addresses.push_back(own.at(0));
         return o;
       },
       DialError::Kind::NoAddresses, {}},
  };
  b.listen();
  auto b_own = b.on([&] { return b.swarm->listeners(); }).at(0);
  for (auto& c : cases) {
    b.clear_lines();
    // Built on the test thread, outside b.on: the second case calls b.on itself, and a nested call
    // would block the strand waiting for a task that only the strand can run.
    auto opts = c.opts();
    auto r = b.on([&] { return b.swarm->dial(opts); });
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, c.kind) << c.name;
    if (!c.lines.empty()) {
      EXPECT_EQ(b.lines(), c.lines) << c.name;
    }
  }
  // The second case, spelled out: no peer, so no "Is dialing" line.
  EXPECT_EQ(b.lines(), (std::vector<std::string>{"Lip2p patch: Addresses from opts: [" + b_own.to_string() + ", " +
                                                     b_own.to_string() + "]\n",
                                                 "Lip2p patch: Not extending addresses\n",
                                                 "Lip2p patch: Unique addresses: {}\n", "No addresses to dial\n",
                                                 "No addresses to dial\n"}));

  // Connected peer, default condition: the one line and nothing else, no failure line.
  b.on([&] {
    DialOpts o;
    o.peer = a_id;
    o.addresses = {a_addr};
    (void)b.swarm->dial(o);
  });
  // The connection must be up before the next dial, otherwise that dial would print "Is dialing:
  // true" and "Is connected: false".
  ASSERT_TRUE(b.wait<ConnectionEstablished>());
  b.clear_lines();
  auto again = b.on([&] {
    DialOpts o;
    o.peer = a_id;
    o.addresses = {a_addr};
    return b.swarm->dial(o);
  });
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, DialError::Kind::DialPeerConditionFalse);
  EXPECT_EQ(b.lines(), std::vector<std::string>{"Is dialing: false  ---  Is connected: true\n"});

  // Another condition prints no "Is dialing" line and goes on.
  b.clear_lines();
  // PeerCondition::Always lets a dial to a connected peer through. The repeated address is printed
  // twice in the list from the options but once in the unique set, so there is one new connection.
  auto always = b.on([&] {
    DialOpts o;
    o.peer = a_id;
    o.condition = PeerCondition::Always;
    o.addresses = {a_addr, a_addr};
    return b.swarm->dial(o);
  });
  ASSERT_TRUE(always);
  EXPECT_EQ(b.lines(), (std::vector<std::string>{"Lip2p patch: Addresses from opts: [" + a_addr.to_string() + ", " +
                                                     a_addr.to_string() + "]\n",
                                                 "Lip2p patch: Not extending addresses\n",
                                                 "Lip2p patch: Unique addresses: {" + a_addr.to_string() + "}\n"}));
  auto second = b.wait<ConnectionEstablished>();
  ASSERT_TRUE(second);
  // The count includes the connection made earlier, which is still open.
  EXPECT_EQ(second->num_established, 2u);
}

namespace {
// Refuses every outbound dial: an error returned from this hook makes the swarm's dial fail with
// DialError::Kind::Denied and the error as its detail.
struct DenyingBehaviour : Behaviour<NoEvent> {
  Result<std::vector<Multiaddr>> handle_pending_outbound_connection(ConnectionId, const std::optional<PeerId>&,
                                                                    const std::vector<Multiaddr>&) override {
    return fail(Errc::InvalidArgument, "no");
  }
};
}  // namespace

TEST(SwarmDialDiagnostics, DeniedDialStopsAfterTheAddressLine) {
  Runtime rt;
  Node b(rt, rr_pair_and({}, std::make_unique<DenyingBehaviour>()));
  // The hook is asked before the unique addresses are printed, so that line is absent. The dial
  // fails in the call itself, and nothing needs to listen at this address.
  auto r = b.on([&] { return b.swarm->dial(DialOpts::unknown_peer({ma("/ip4/127.0.0.1/tcp/9")})); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, DialError::Kind::Denied);
  EXPECT_EQ(b.lines(), (std::vector<std::string>{"Lip2p patch: Addresses from opts: [/ip4/127.0.0.1/tcp/9]\n",
                                                 "Dial denied: Error { code: InvalidArgument, detail: \"no\" }\n",
                                                 "Dial denied: Error { code: InvalidArgument, detail: \"no\" }\n"}));
}

// A second request while the first one's dial is under way waits for that dial: its own dial
// stops at the condition, silently, and the queue keeps both requests.
TEST(SwarmRequestQueue, SecondRequestWaitsForTheDialInProgressThenBothFail) {
  Runtime rt;
  // Declared after the runtime and therefore destroyed before it, as its destructor needs the
  // runtime's threads.
  SilentListener silent(rt);
  // 600 ms leaves time to inspect the queue while the dial is pending, and still ends it well
  // within the 5 s wait below.
  Node b(rt, rr_pair(), with_upgrade_timeout(600ms));
  auto peer = PeerId::from_public_key(Ed25519KeyPair::generate().public_key());
  // Both requests are sent in one strand task, so neither of the dials they post can run in
  // between. The second request thus finds the first one still queued.
  auto [r1, r2] = b.on([&] {
    b.rr(0).add_address(peer, silent.addr);
    auto x = b.rr(0).send_request(peer, Bytes{1});
    auto y = b.rr(0).send_request(peer, Bytes{2});
    return std::pair{x, y};
  });
  // Dialing is reported once the first dial has started; the empty task that follows waits for
  // whatever the strand was given before it.
  ASSERT_TRUE(b.wait<Dialing>());
  // Both posted dials have run once Dialing is seen (they run in order on the strand).
  b.on([] {});
  // The first four lines belong to the first dial, whose address comes from add_address and not
  // from the options. The last line is the second dial stopping at its condition.
  EXPECT_EQ(b.lines(), (std::vector<std::string>{
                           "Is dialing: false  ---  Is connected: false\n",
                           "Lip2p patch: Addresses from opts: []\n",
                           "Lip2p patch: extending addresses by: [" + silent.addr.to_string() + "]\n",
                           "Lip2p patch: Unique addresses: {" + silent.addr.to_string() + "}\n",
                           "Is dialing: true  ---  Is connected: false\n",
                       }));
  EXPECT_EQ(b.on([&] { return b.rr(0).queued_requests(peer); }), 2u);
  EXPECT_TRUE(b.on([&] { return b.rr(0).is_pending_outbound(peer, r2); }));

  // The long wait covers the upgrade deadline. Both requests fail with the same dial, so the
  // second failure follows at once, in the order of sending.
  auto f1 = b.wait_rr<rr::OutboundFailure>(0, 5s);
  auto f2 = b.wait_rr<rr::OutboundFailure>(0, 1s);
  ASSERT_TRUE(f1 && f2);
  EXPECT_EQ(f1->request_id, r1);
  EXPECT_EQ(f2->request_id, r2);
  EXPECT_EQ(f1->error, rr::OutboundError::Kind::DialFailure);
  EXPECT_EQ(f2->error, rr::OutboundError::Kind::DialFailure);
  auto lines = b.lines();
  // Five lines from the two dials plus one from each request-response behaviour. The behaviour at
  // position 1 prints too, although it has nothing queued.
  ASSERT_EQ(lines.size(), 7u);
  const std::string transport = "Transport error: [(" + silent.addr.to_string() +
                                ", Error { code: Timeout, detail: \"connection upgrade\" })]\n";
  EXPECT_EQ(lines[5], transport);
  EXPECT_EQ(lines[6], transport);
  EXPECT_EQ(b.on([&] { return b.rr(0).queued_requests(peer); }), 0u);
}

TEST(SwarmRequestQueue, BothQueuedRequestsGoWhenTheDialConnects) {
  Runtime rt;
  Node a(rt, rr_pair()), b(rt, rr_pair());
  auto a_addr = a.listen();
  auto a_id = a.id();
  auto ids = b.on([&] {
    b.rr(1).add_address(a_id, a_addr);
    // A braced list is evaluated left to right, so ids[0] belongs to the request with body 1 and
    // ids[1] to the one with body 2.
    return std::vector{b.rr(1).send_request(a_id, Bytes{1}), b.rr(1).send_request(a_id, Bytes{2})};
  });
  for (int i = 0; i < 2; ++i) {
    auto m = a.wait_rr<rr::Message>(1);
    ASSERT_TRUE(m);
    auto* req = request_of(*m);
    ASSERT_TRUE(req);
    // The answer is the request's own body plus a 9: {1} becomes {1, 9} and {2} becomes {2, 9}.
    // This lets b tell which request an answer belongs to.
    Bytes answer = req->request;
    answer.push_back(9);
    EXPECT_TRUE(a.on([&] { return a.rr(1).send_response(req->channel, answer); }));
  }
  // Answers may come in either order, so each is matched by its request id. Two distinct ids in
  // the set show that neither request was answered twice.
  std::set<uint64_t> answered;
  for (int i = 0; i < 2; ++i) {
    auto m = b.wait_rr<rr::Message>(1);
    ASSERT_TRUE(m);
    auto& resp = std::get<rr::Response>(m->message);
    EXPECT_EQ(resp.response.size(), 2u);
    EXPECT_EQ(resp.response[0], resp.request_id == ids[0] ? 1 : 2);
    answered.insert(resp.request_id.value);
  }
  EXPECT_EQ(answered.size(), 2u);
  ASSERT_TRUE(a.wait_rr<rr::ResponseSent>(1));
  auto lines = b.lines();
  // Four lines from the dial that connected and one from the second request's dial, which stopped
  // at its condition. No failure line is added.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[4], "Is dialing: true  ---  Is connected: false\n");
}

TEST(SwarmRequestQueue, RefusedDialFailsEveryQueuedRequestOfThatBehaviourOnly) {
  Runtime rt;
  Node b(rt, rr_pair());
  auto dead = refused_address(rt);
  auto peer = PeerId::from_public_key(Ed25519KeyPair::generate().public_key());
  auto id = b.on([&] {
    b.rr(0).add_address(peer, dead);
    return b.rr(0).send_request(peer, Bytes{1});
  });
  auto f = b.wait_rr<rr::OutboundFailure>(0);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->request_id, id);
  EXPECT_EQ(f->error, rr::OutboundError::Kind::DialFailure);
  // The swarm's own event may come before or after the behaviour's failure. If it came before,
  // wait_rr has moved it into seen; otherwise it is still to be polled.
  std::optional<OutgoingConnectionError> err;
  for (auto& e : b.seen)  // passed over while waiting for the failure
    if (auto* o = std::get_if<OutgoingConnectionError>(&e)) err = *o;
  if (!err) err = b.wait<OutgoingConnectionError>();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->error.kind, DialError::Kind::Transport);
  auto lines = b.lines();
  // Four lines for the single dial, then one failure line from each of the two behaviours.
  ASSERT_EQ(lines.size(), 6u);
  // rfind with position 0 compares the start of the line only, because the rest of the detail is
  // the system's own error text.
  EXPECT_EQ(lines[4].rfind("Transport error: [(" + dead.to_string() + ", Error { code: Io, detail: ", 0), 0u) << lines[4];
  EXPECT_EQ(lines[4], lines[5]);
}

TEST(SwarmRequestQueue, AbortedPendingDialPrintsItsLineAndFailsTheQueue) {
  Runtime rt;
  SilentListener silent(rt);
  // Keeps the default upgrade timeout of 10 s, so a failure within the 1 s wait below comes from
  // the abort and not from the deadline.
  Node b(rt, rr_pair());
  auto peer = PeerId::from_public_key(Ed25519KeyPair::generate().public_key());
  b.on([&] {
    b.rr(0).add_address(peer, silent.addr);
    b.rr(0).send_request(peer, Bytes{1});
  });
  ASSERT_TRUE(b.wait<Dialing>());
  // Returns true although no connection exists yet: a pending dial to the peer counts as something
  // to disconnect.
  EXPECT_TRUE(b.on([&] { return b.swarm->disconnect_peer_id(peer); }));
  auto f = b.wait_rr<rr::OutboundFailure>(0, 1s);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->error, rr::OutboundError::Kind::DialFailure);
  auto lines = b.lines();
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[4], "Lip2p dial aborted\n");
  EXPECT_EQ(lines[5], "Dial aborted\n");
  EXPECT_EQ(lines[6], "Dial aborted\n");
}

TEST(SwarmDialDiagnostics, ReachingTheWrongPeerOrOurselves) {
  Runtime rt;
  // Without port reuse: a dial from our listening port to itself would be a TCP self-connect.
  SwarmConfig no_reuse;
  tcp::TransportConfig tcp_cfg;
  tcp_cfg.tcp.port_reuse = false;
  no_reuse.host.transports = {tcp::transport(tcp_cfg)};
  Node a(rt, Composed<>{});
  Node b(rt, rr_pair(), no_reuse);
  auto a_addr = a.listen();
  auto own = b.listen();
  auto b_id = b.id();
  auto stranger = PeerId::from_public_key(Ed25519KeyPair::generate().public_key());
  struct Case {
    DialOpts opts;
    DialError::Kind kind;
    std::string line;
  };
  // The address is a's but the expected id is a stranger's, so the mismatch shows only once the
  // remote peer has proved who it is.
  DialOpts wrong;
  wrong.peer = stranger;
  wrong.addresses = {a_addr};
  // Our own address with /p2p appended is not one of our listen addresses, so it is dialled.
  const std::vector<Case> cases{
      {wrong, DialError::Kind::WrongPeerId, "Wrong peer id: " + to_debug_string(a.id()) + "\n"},
      {DialOpts::unknown_peer({own.with_peer_id(b_id)}), DialError::Kind::LocalPeerId,
       "Peer IDs don't match. Endpoint: Dialer { address: " + own.with_peer_id(b_id).to_string() + " }\n"},
  };
  for (auto& c : cases) {
    b.clear_lines();
    // dial() itself succeeds, as neither problem can be known before the connection is upgraded;
    // the error arrives as an event.
    ASSERT_TRUE(b.on([&] { return b.swarm->dial(c.opts); }));
    auto err = b.wait<OutgoingConnectionError>();
    ASSERT_TRUE(err);
    EXPECT_EQ(err->error.kind, c.kind) << err->error;
    auto lines = b.lines();
    // The dial's own lines come first and are not compared here. The last two are the failure
    // line, once per behaviour.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 1], c.line);
    EXPECT_EQ(lines[lines.size() - 2], c.line);
  }
  EXPECT_FALSE(b.on([&] { return b.swarm->is_connected(b_id); }));
}

// An upgraded inbound connection beyond the established limits (in all, per address, per peer)
// is closed and reported as an IncomingConnectionError; the ones within them stay.
TEST(Swarm, InboundConnectionsBeyondTheEstablishedLimitsAreRefused) {
  struct Case {
    const char* name;
    size_t total, per_address, per_peer;
    bool second_from_same_peer;
  };
  for (Case k : {Case{"in all", 1, 16, 4, false}, Case{"per address", 128, 1, 4, false}, Case{"per peer", 128, 16, 1, true}}) {
    SCOPED_TRACE(k.name);
    Runtime rt;
    SwarmConfig cfg;
    cfg.host.limits.max_established_inbound = k.total;
    cfg.host.limits.max_established_inbound_per_address = k.per_address;
    cfg.host.limits.max_established_per_peer = k.per_peer;
    Node a(rt, Composed<>{}, cfg), b(rt, Composed<>{}), other(rt, Composed<>{});
    auto a_addr = a.listen();
    auto a_id = a.id();
    auto dial = [&](Node<Composed<>>& from) {
      from.on([&] {
        DialOpts o;
        o.peer = a_id;
        // Needed when b dials a second time: with the default condition b would stop its own dial,
        // and a would have nothing to refuse.
        o.condition = PeerCondition::Always;
        o.addresses = {a_addr};
        EXPECT_TRUE(from.swarm->dial(o));
      });
    };
    dial(b);
    // Waiting here makes certain that the first connection holds the slot before the second one
    // arrives.
    ASSERT_TRUE(a.wait<ConnectionEstablished>());
    dial(k.second_from_same_peer ? b : other);
    auto refused = a.wait<IncomingConnectionError>({}, 3s);
    ASSERT_TRUE(refused);
    EXPECT_NE(refused->error.message().find("limit"), std::string::npos) << refused->error.message();
    // The refusal leaves the first connection alone. In the "per peer" case the refused dialer is
    // itself the peer that stays connected.
    EXPECT_EQ(a.on([&] { return a.swarm->connected_peers(); }), 1u);
  }
}

// Which of a dial's addresses lead back to this node. Two nodes that listen through one relay
// have the same circuit listen address; the other node's circuit address is not ours.
TEST(SwarmDialAddresses, ACircuitAddressIsOursOnlyWhenItLeadsToUs) {
  const auto me = PeerId::from_public_key(Ed25519KeyPair::generate().public_key());
  const auto other = PeerId::from_public_key(Ed25519KeyPair::generate().public_key());
  const auto relay = PeerId::from_public_key(Ed25519KeyPair::generate().public_key());
  // Ends at /p2p-circuit without naming a destination. Every node listening through this relay has
  // the same text, so it cannot tell by itself whose address it is.
  const std::string circuit = "/ip4/198.18.0.20/tcp/4001/p2p/" + relay.to_string() + "/p2p-circuit";
  const auto shared = *Multiaddr::from_string(circuit);
  const auto to_other = *Multiaddr::from_string(circuit + "/p2p/" + other.to_string());
  const auto to_me = *Multiaddr::from_string(circuit + "/p2p/" + me.to_string());
  const auto direct = ma("/ip4/10.0.2.10/tcp/24256");
  const std::vector<Multiaddr> own = {shared, direct};
  struct Case {
    const char* name;
    Multiaddr addr;
    // The peer named by the dial, or nullopt if it names none.
    std::optional<PeerId> dialled;
    bool ours;
  };
  // An id after the circuit decides first: to_me is ours even when the dial names other. Without
  // one, the dialled peer decides, so shared is not ours for other but is for me. With neither,
  // being in own is enough. A direct address depends on own alone, so the dialled peer does not
  // matter.
  const std::vector<Case> cases{
      {"the shared circuit address, dialling the other node", shared, other, false},
      {"the other node named after the circuit", to_other, std::nullopt, false},
      {"the other node named, dialling it", to_other, other, false},
      {"us named after the circuit", to_me, other, true},
      {"the shared circuit address, dialling ourselves", shared, me, true},
      {"a circuit address without a destination that we listen on", shared, std::nullopt, true},
      {"our direct listen address", direct, other, true},
      {"another direct address", ma("/ip4/198.18.0.30/tcp/24256"), other, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_own_dial_address(c.addr, c.dialled, me, own), c.ours) << c.name;
}
