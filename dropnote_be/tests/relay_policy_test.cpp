// Listening through relays and counting hole punches, driven by injected identify answers and
// DCUtR results (no network): the relay address chosen, the reachability gate, the bound of ten
// relays under concurrent identify answers, and a relay that cannot be listened through leaving
// the node running; the statistics block and the send after a successful punch.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>

#include "event_loop_fixture.hpp"
#include "library/p2p_node/event_loop/hole_punch.hpp"
#include "library/p2p_node/event_loop/relay_policy.hpp"

namespace dropnote {
namespace {

using namespace std::chrono_literals;
using libp2p::Multiaddr;

// Each call generates a new key pair, so two calls give two different peers and entries keyed by
// peer do not collide.
libp2p::PeerId random_peer() { return libp2p::PeerId::from_public_key(libp2p::Ed25519KeyPair::generate().public_key()); }
// Dereferences the parse result unchecked, so pass only well-formed address literals.
Multiaddr ma(const std::string& s) { return *Multiaddr::from_string(s); }

// Covers the choice in three steps: which address is picked, how it becomes a circuit address, and
// both combined as the event loop's job uses them, including the cases that give an error instead
// of an address.
TEST(RelayAddress, CurrentConnectionFirstThenAReachableAdvertisedOneThenTheFirst) {
  // An empty `dialled` stands for having no connection to the relay; an empty `chosen` means that
  // no address may come back.
  struct Case {
    const char* what;
    std::vector<std::string> advertised;
    std::optional<std::string> dialled;
    std::optional<std::string> chosen;
  };
  // The rows follow the order of preference. In the first, the dialled address wins although the
  // advertised list does not contain it. In the third, three local addresses are skipped and the
  // fourth is taken. In the fourth every address is local, so the first one is used rather than
  // none.
  const std::vector<Case> cases = {
      {"the address our connection to it was dialled on", {"/ip4/127.0.0.1/tcp/4001", "/ip4/198.18.0.9/tcp/4001"},
       "/ip4/198.18.0.20/tcp/4001", "/ip4/198.18.0.20/tcp/4001"},
      {"loopback listed first is passed over", {"/ip4/127.0.0.1/tcp/4001", "/ip4/198.18.0.9/tcp/4001"}, std::nullopt,
       "/ip4/198.18.0.9/tcp/4001"},
      {"link-local v4 and v6 and ::1 are passed over",
       {"/ip4/169.254.3.4/tcp/1", "/ip6/fe80::1/tcp/1", "/ip6/::1/tcp/1", "/ip6/2001:2::5/tcp/1"}, std::nullopt,
       "/ip6/2001:2::5/tcp/1"},
      {"only local addresses: the first", {"/ip4/127.0.0.1/tcp/4001", "/ip4/169.254.0.1/tcp/1"}, std::nullopt,
       "/ip4/127.0.0.1/tcp/4001"},
      {"nothing advertised, no connection", {}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    std::vector<Multiaddr> advertised;
    for (const auto& a : c.advertised) advertised.push_back(ma(a));
    std::optional<Multiaddr> dialled;
    if (c.dialled) dialled = ma(*c.dialled);
    auto chosen = choose_relay_address(advertised, dialled);
    // Must abort on a mismatch: the comparison below dereferences `c.chosen`, which is only known
    // to hold a value once both sides agree.
    ASSERT_EQ(chosen.has_value(), c.chosen.has_value()) << c.what;
    if (chosen) {
      EXPECT_EQ(chosen->to_string(), *c.chosen) << c.what;
    }
  }

  const auto relay = random_peer(), other = random_peer();
  const std::string circuit = "/ip4/198.18.0.9/tcp/4001/p2p/" + relay.to_string() + "/p2p-circuit";
  EXPECT_EQ(circuit_listen_address(ma("/ip4/198.18.0.9/tcp/4001"), relay)->to_string(), circuit);
  // An address that already ends in the relay's own id gives the same circuit address: the id is
  // not appended a second time.
  EXPECT_EQ(circuit_listen_address(ma("/ip4/198.18.0.9/tcp/4001/p2p/" + relay.to_string()), relay)->to_string(), circuit);
  // An id of another peer at the end is refused rather than replaced, since the circuit would name
  // a different relay from the one asked for.
  EXPECT_FALSE(circuit_listen_address(ma("/ip4/198.18.0.9/tcp/4001/p2p/" + other.to_string()), relay));

  // What the event loop's job listens on, and the relays it refuses before any listen.
  EXPECT_EQ(relay_circuit_address(relay, {ma("/ip4/127.0.0.1/tcp/4001"), ma("/ip4/198.18.0.9/tcp/4001")}, std::nullopt)
                ->to_string(),
            circuit);
  auto none = relay_circuit_address(relay, {}, std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().detail, "the relay announces no listen address");
  // Here an address is offered, so the refusal comes from the foreign id in it and not from an
  // empty list.
  EXPECT_FALSE(relay_circuit_address(relay, {ma("/ip4/198.18.0.9/tcp/4001/p2p/" + other.to_string())}, std::nullopt));
}

class RelayPolicy : public testing::EventLoopFixture {
 public:
  void SetUp() override {
    EventLoopFixture::SetUp();
    capture_logs("debug");
  }
  // Failures add up over calls: `fail_tests(2)` followed by `fail_tests(1)` leaves three recorded,
  // which is how the tests step across the threshold.
  void fail_tests(int n) {
    shared->reachability.write([&](auto& r) {
      for (int i = 0; i < n; ++i) r.record_test(false);
    });
  }
  // With `hop` false the answer lists only the identify protocol, so the peer does not count as a
  // relay. The default address is not a local one.
  static libp2p::identify::Received identify_from(const libp2p::PeerId& peer, bool hop = true,
                                                  std::vector<Multiaddr> addrs = {ma("/ip4/198.18.0.9/tcp/4001")}) {
    libp2p::identify::Received r;
    r.peer = peer;
    r.connection_id = libp2p::swarm::ConnectionId{7};
    r.info.listen_addrs = std::move(addrs);
    r.info.protocols = {"/ipfs/id/1.0.0"};
    if (hop) r.info.protocols.push_back(kRelayHopProtocol);
    return r;
  }
  // A listener start that takes `delay` and answers the next listener id, or `error`.
  RelayListenStarter starter(std::chrono::milliseconds delay = 0ms, std::optional<std::string> error = std::nullopt) {
    // The coroutine reads `delay`, `error` and `this` through the lambda object, so the starter
    // must stay alive until the coroutine has finished.
    return [this, delay, error](libp2p::PeerId relay, std::vector<Multiaddr>,
                                std::uint64_t) -> asio::awaitable<libp2p::Result<std::uint64_t>> {
      // Counted before the delay and the error, so `starts` is the number of attempts, failed ones
      // included.
      ++starts;
      started_for.push_back(relay);
      if (delay > 0ms) {
        auto waiting = testing::sleep_for(delay);
        co_await std::move(waiting);
      }
      if (error) co_return libp2p::fail(libp2p::Errc::Unsupported, *error);
      // Incremented before it is returned, so the first successful listen gets id 1; a failed one
      // uses up no id.
      co_return ++next_listener;
    };
  }
  void receive(const libp2p::identify::Received& r, RelayListenStarter start) {
    runner.run(listen_through_relay_if_unreachable(shared, r, std::move(start)));
  }
  // Returns a copy, so a test can examine the entries without staying inside the read access.
  std::map<PeerId, RelayConnection> relays() {
    return shared->relay_connections.read([](const auto& m) { return m; });
  }

  std::atomic<int> starts{0};
  std::vector<libp2p::PeerId> started_for;
  std::atomic<std::uint64_t> next_listener{0};
};

TEST_F(RelayPolicy, ListensOnlyOnceThreeReachabilityTestsFailedAndOnlyThroughHopRelays) {
  const auto relay = random_peer();
  fail_tests(2);
  receive(identify_from(relay), starter());
  EXPECT_EQ(starts, 0) << "two failures keep the estimate below the threshold";
  fail_tests(1);
  // The third failure is already recorded, so the missing hop protocol is the only thing left that
  // can stop the listen.
  receive(identify_from(random_peer(), false), starter());
  EXPECT_EQ(starts, 0) << "a peer without the hop protocol is no relay";
  // This relay was turned away at two failures; that must not keep it from being accepted now.
  receive(identify_from(relay), starter());
  ASSERT_EQ(starts, 1);
  auto m = relays();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m.at(relay).relay_peer_id, relay);
  EXPECT_EQ(m.at(relay).listener_id, 1u);
  EXPECT_TRUE(logged("supports relay"));

  // The gate is still open and the peer is a relay, so only its existing entry prevents a second
  // start.
  receive(identify_from(relay), starter());
  EXPECT_EQ(starts, 1);
  EXPECT_TRUE(logged("already in relay_connections"));
}

TEST_F(RelayPolicy, NoEleventhRelayEvenWhenIdentifyAnswersArriveTogether) {
  fail_tests(3);
  shared->relay_connections.write([](auto& m) {
    // Fills all places but one directly, without the starter. With a bound of ten that is nine
    // entries with ids 100 to 108, apart from the starter's ids, which begin at 1.
    for (std::uint64_t i = 0; i < kMaxRelays - 1; ++i) {
      auto p = random_peer();
      m.emplace(p, RelayConnection{p, 100 + i});
    }
  });
  // Two relays identify at once while one place is left; the listener start takes a while.
  std::vector<libp2p::identify::Received> answers = {identify_from(random_peer()), identify_from(random_peer()),
                                                     identify_from(random_peer())};
  // `self` and `answers` are parameters so that they live in the coroutine's frame and not in the
  // temporary lambda.
  runner.run([](RelayPolicy* self, std::vector<libp2p::identify::Received> answers) -> asio::awaitable<void> {
    std::atomic<int> done{0};
    for (auto& a : answers)
      asio::co_spawn(self->runner.executor(), listen_through_relay_if_unreachable(self->shared, a, self->starter(100ms)),
                     [&done](std::exception_ptr) { ++done; });
    // The completion handlers increment `done` in this frame, so the coroutine must not return
    // before all of them have run.
    while (done < static_cast<int>(answers.size())) {
      auto waiting = testing::sleep_for(10ms);
      co_await std::move(waiting);
    }
  }(this, answers));
  EXPECT_EQ(relays().size(), kMaxRelays);
  // The size alone would not show when the others were refused. One start means that the last
  // place was taken before the 100 ms listen finished, so the remaining answers never reached the
  // starter.
  EXPECT_EQ(starts, 1);

  // Full: a later identify adds nothing either.
  receive(identify_from(random_peer()), starter());
  EXPECT_EQ(relays().size(), kMaxRelays);
  EXPECT_EQ(starts, 1);
}

TEST_F(RelayPolicy, ARelayThatCannotBeListenedThroughIsLoggedAndTriedAgainLater) {
  fail_tests(3);
  const auto relay = random_peer();
  receive(identify_from(relay), starter(0ms, "the relay announces no listen address"));
  EXPECT_EQ(starts, 1);
  EXPECT_TRUE(relays().empty()) << "a failed listen leaves no entry behind";
  EXPECT_TRUE(logged("Not listening through relay " + relay.to_string() + ": "));
  // The second attempt gets through only if the failed one gave up whatever it held for this
  // relay.
  receive(identify_from(relay), starter());
  EXPECT_EQ(starts, 2);
  EXPECT_EQ(relays().size(), 1u);
}

TEST(HolePunchStats, BlockCountsPeersAndTotals) {
  std::map<PeerId, DcutrPeerStats> stats;
  // Each pair is successes, then failures. Successes add up to 2 + 1 + 0 = 3 from two peers,
  // failures to 0 + 3 + 1 = 4 from two peers, and only the peer with {1, 3} has both.
  stats[random_peer()] = {2, 0};
  stats[random_peer()] = {1, 3};
  stats[random_peer()] = {0, 1};
  const std::string pad = "\n                \t";
  EXPECT_EQ(dcutr_stats_block(stats), "DCUTR stats:" + pad + "Total successful: 3" + pad + "Successful peers 2" + pad +
                                          "Total failed: 4" + pad + "Failed peers 2" + pad +
                                          "Peers with successes and failures: 1");
}

TEST_F(RelayPolicy, AFailedPunchIsCountedAndSendsNothingASuccessfulOneSendsThePendingFiles) {
  const auto peer = random_peer();
  std::vector<PeerId> sent_to;
  // Stands in for the real sending and records the peer, so the test sees whether and for whom a
  // send was started.
  PendingFilesSender sender = [&sent_to](SharedState, PeerId p) -> asio::awaitable<void> {
    sent_to.push_back(p);
    co_return;
  };
  runner.run(handle_dcutr_event(shared, libp2p::dcutr::Event{peer, libp2p::fail(libp2p::Errc::Timeout, "punch")}, sender));
  EXPECT_TRUE(sent_to.empty());
  EXPECT_TRUE(logged("Total failed: 1"));
  // The same peer as in the failed punch, so its one entry now holds a success and a failure and
  // it counts as a peer with both.
  runner.run(handle_dcutr_event(shared, libp2p::dcutr::Event{peer, libp2p::swarm::ConnectionId{4}}, sender));
  ASSERT_EQ(sent_to.size(), 1u);
  EXPECT_EQ(sent_to[0], peer);
  EXPECT_TRUE(logged("Total successful: 1"));
  EXPECT_TRUE(logged("Peers with successes and failures: 1"));
  // The statistics sit behind a lock that is awaited, so reading them takes a coroutine; the map
  // is copied while the guard is held.
  auto stats = runner.run([](SharedState s) -> asio::awaitable<std::map<PeerId, DcutrPeerStats>> {
    auto locking = s->dcutr_stats.lock();
    auto g = co_await std::move(locking);
    co_return *g;
  }(shared));
  EXPECT_EQ(stats.at(peer).successes, 1u);
  EXPECT_EQ(stats.at(peer).failures, 1u);
}

}  // namespace
}  // namespace dropnote

namespace dropnote {
namespace {

// A relay's identify answer comes when the connection to it starts, usually before the tests
// have failed, and an open connection sends no other: the relays met so far are remembered and
// listened through once the tests fail. Only relays are remembered, at most kMaxKnownRelays, the
// address our connection was dialled on first.
TEST_F(RelayPolicy, RelaysMetBeforeTheTestsFailedAreListenedThroughOnceTheyFail) {
  const auto relay = random_peer();
  const auto dialled = ma("/ip4/198.18.0.20/tcp/4001");
  // The dialled address is advertised second here; the check on `offered` below expects it first
  // and listed once.
  remember_relay(shared, identify_from(relay, true, {ma("/ip4/10.0.0.5/tcp/4001"), dialled}), dialled);
  remember_relay(shared, identify_from(random_peer(), false), std::nullopt);
  std::vector<std::vector<Multiaddr>> offered;
  // Keeps the address list, which `starter()` ignores, so the test can check the order in which
  // addresses are offered.
  auto recording = [this, &offered](libp2p::PeerId relay, std::vector<Multiaddr> addrs,
                                    std::uint64_t) -> asio::awaitable<libp2p::Result<std::uint64_t>> {
    ++starts;
    started_for.push_back(relay);
    offered.push_back(std::move(addrs));
    co_return ++next_listener;
  };
  fail_tests(2);
  // Two failures are below the threshold, and this early call must leave the relay remembered for
  // the one after the third.
  runner.run(listen_through_known_relays(shared, recording));
  EXPECT_EQ(starts, 0) << "still reachable by the estimate";
  fail_tests(1);
  runner.run(listen_through_known_relays(shared, recording));
  ASSERT_EQ(starts, 1) << "the relay that identified before, and only it";
  EXPECT_EQ(started_for.at(0), relay);
  EXPECT_EQ(offered.at(0), (std::vector<Multiaddr>{dialled, ma("/ip4/10.0.0.5/tcp/4001")}));
  EXPECT_EQ(relays().count(relay), 1u);
  // Once listened through, a later failed test adds nothing.
  runner.run(listen_through_known_relays(shared, recording));
  EXPECT_EQ(starts, 1);

  // Offers five relays more than fit, on top of the one remembered above. Only the size is
  // checked, not which relays are kept.
  for (std::size_t i = 0; i < kMaxKnownRelays + 5; ++i) remember_relay(shared, identify_from(random_peer()), std::nullopt);
  EXPECT_EQ(shared->known_relays.read([](const auto& k) { return k.size(); }), kMaxKnownRelays);
}

}  // namespace
}  // namespace dropnote
