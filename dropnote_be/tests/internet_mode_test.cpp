// The "internet" network mode's set-up: the bootstrap and DNS settings with their test
// replacements, the swarm holding the bootstrap peers right after set-up (in a network namespace
// of its own, with lab addresses only: no public peer or resolver is ever contacted), the
// local-network swarm without any of it, the node's swarm listening through a js-libp2p relay,
// and the reachability estimate's arithmetic.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <asio/io_context.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>
#include <cstring>

#include <thread>

#include "../../libs/libp2p/tests/interop/js_peer.hpp"
#include "../../libs/libp2p/tests/netns_util.hpp"
#include "library/p2p_node/event_loop/node_swarm_event.hpp"
#include "library/p2p_node/behaviour/internet_settings.hpp"
#include "library/p2p_node/event_loop/event_loop_shared.hpp"
#include "library/p2p_node/event_loop/node_swarm.hpp"
#include "library/p2p_node/event_loop/node_swarm_event.hpp"
#include "library/p2p_node/event_loop/swarm_events.hpp"
#include "library/runtime/channel.hpp"
#include "test_support.hpp"

namespace dropnote {
namespace {

// The key pair is thrown away once its id is taken, so two calls give two different peers and no
// running node answers to either.
libp2p::PeerId random_peer() { return libp2p::PeerId::from_public_key(libp2p::Ed25519KeyPair::generate().public_key()); }

// Sets an environment variable for the scope.
class ScopedEnv {
 public:
  // Scopes may nest or follow one another: each one puts back what it found, so tests in the same
  // process do not see each other's settings.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // The old value is copied before setenv runs, because the pointer from getenv need not survive
    // the change. An unset variable leaves old_ empty, which tells the destructor to unset it
    // again.
    if (const char* old = getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) setenv(name_, old_->c_str(), 1);
    else unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive the scope; the callers pass constants.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(InternetSettings, PublicPeersAndTheirTestReplacement) {
  auto pub = public_internet_settings();
  ASSERT_EQ(pub.bootstrap.size(), 4u);
  for (const auto& b : pub.bootstrap) {
    EXPECT_EQ(b.address.to_string(), "/dnsaddr/bootstrap.libp2p.io");
    EXPECT_TRUE(b.peer.to_string().starts_with("Qm")) << "RSA keys hash to Qm.. ids";
  }
  EXPECT_EQ(pub.dns.upstream, libp2p::dns::public_upstream());

  auto a = random_peer(), b = random_peer();
  {
    // The list is split at commas and the blank after the comma is dropped. Each entry is then cut
    // at its /p2p/ part: the id goes to peer, and address keeps just what stands before it.
    ScopedEnv boot(kTestBootstrapVariable, "/ip4/198.18.0.11/tcp/4001/p2p/" + a.to_string() +
                                               ", /dnsaddr/boot.lab.test/p2p/" + b.to_string());
    ScopedEnv dns(kTestDnsUpstreamVariable, "198.18.0.2:53");
    auto s = internet_settings_from_environment();
    ASSERT_TRUE(s);
    ASSERT_EQ(s->bootstrap.size(), 2u);
    EXPECT_EQ(s->bootstrap[0].peer, a);
    EXPECT_EQ(s->bootstrap[0].address.to_string(), "/ip4/198.18.0.11/tcp/4001");
    EXPECT_EQ(s->bootstrap[1].address.to_string(), "/dnsaddr/boot.lab.test");
    EXPECT_EQ(s->dns.upstream, (std::vector<libp2p::dns::Server>{{"198.18.0.2", 53}}));
  }
  // A test setting that does not parse fails instead of falling back to the public peers.
  for (std::string bad : {std::string("/ip4/198.18.0.11/tcp/4001"), std::string("garbage"), std::string(" , ")}) {
    // The first value lacks a peer id, the second is no multiaddress, and the third has separators
    // but no entry, so a list that comes out empty is an error too.
    ScopedEnv boot(kTestBootstrapVariable, bad);
    EXPECT_FALSE(internet_settings_from_environment()) << bad;
  }
  // The loop's bootstrap setting has been undone by now, so this refusal is about the DNS value: a
  // host name without a port.
  ScopedEnv dns(kTestDnsUpstreamVariable, "dns.google");
  EXPECT_FALSE(internet_settings_from_environment());
}

TEST(InternetMode, RoutingTableHoldsTheBootstrapPeersRightAfterSetUpAndLocalModeHasNone) {
  // Stands before anything else in the test, so that nothing has been set up yet when it returns
  // true and the body ends here.
  if (libp2p::test::rerun_in_private_namespace()) return;
  std::vector<libp2p::PeerId> peers;
  std::string list;
  for (int i = 0; i < 4; ++i) {
    peers.push_back(random_peer());
    list += (i ? "," : "") + std::string("/ip4/127.0.0.1/tcp/9/p2p/") + peers.back().to_string();
  }
  ScopedEnv boot(kTestBootstrapVariable, list);
  ScopedEnv dns(kTestDnsUpstreamVariable, "127.0.0.1:53");
  asio::io_context io;
  // Both modes run under the same environment, so the empty table of the second one shows that the
  // local swarm does not take up the bootstrap setting.
  for (auto mode : {NetworkMode::internet, NetworkMode::local_network}) {
    auto swarm = NodeSwarm::create(mode, asio::make_strand(io.get_executor()), libp2p::Ed25519KeyPair::generate());
    ASSERT_TRUE(swarm) << swarm.error();
    // Read before io has run anything for this swarm, so the entries can only come from set-up
    // itself and not from an exchange with a peer.
    auto table = (*swarm)->kad_routing_table();
    if (mode == NetworkMode::internet) {
      // The table is compared as a set: its order is not part of the check, so both sides are
      // sorted.
      std::sort(table.begin(), table.end());
      std::sort(peers.begin(), peers.end());
      EXPECT_EQ(table, peers);
    } else {
      EXPECT_TRUE(table.empty());
    }
    swarm->reset();
    io.poll();
  }
}

// The internet swarm as the node builds it (relay client behind the DNS transport's order) takes
// a circuit listen address: it reserves a slot on a js-libp2p relay, and the circuit address is
// among the node's listen addresses.
TEST(InternetMode, TheNodesSwarmListensThroughARelay) {
  if (libp2p::test::rerun_in_private_namespace()) return;
  libp2p::test::JsPeer relay("relay_peer.mjs", {"RELAY_ROLE=server"});
  // The one bootstrap peer is a made-up id on loopback, so the node learns of the relay solely
  // from the circuit address it is told to listen on.
  ScopedEnv boot(kTestBootstrapVariable, "/ip4/127.0.0.1/tcp/9/p2p/" + random_peer().to_string());
  ScopedEnv dns(kTestDnsUpstreamVariable, "127.0.0.1:53");
  asio::io_context io;
  // Keeps io.run() from returning while nothing is queued. Without it the runner could finish
  // before the first post, and the future in `on` would never become ready.
  auto work = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  auto strand = asio::make_strand(io.get_executor());
  // Runs f on the strand and blocks until its result is there, so the swarm is touched from the
  // strand while this thread does the checking. It must not be called from the runner thread,
  // which would then wait for itself.
  auto on = [&](auto f) { return asio::post(strand, asio::use_future(std::move(f))).get(); };
  auto swarm = on([&] { return NodeSwarm::create(NetworkMode::internet, strand, libp2p::Ed25519KeyPair::generate()); });
  ASSERT_TRUE(swarm) << swarm.error();
  auto& node = **swarm;
  const std::string circuit = relay.addr + "/p2p-circuit";
  auto listener = on([&] { return node.listen_on(circuit); });
  // Success here is not yet the reservation. That arrives later as an event, which the loop below
  // waits for.
  ASSERT_TRUE(listener) << listener.error();

  using RelayEvent = libp2p::swarm::BehaviourEvent<libp2p::relay::ClientBehaviour>;
  bool reserved = false;
  std::string seen;
  // An empty poll costs 10 ms and a round, an event just a round, so the wait ends after about ten
  // seconds at the latest. The loop stops at the accepted reservation, before a later relay event
  // could set the flag back.
  for (int i = 0; i < 1000 && !reserved; ++i) {
    auto ev = on([&] { return node.poll_event(); });
    if (!ev) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    // std::get throws if the event is of another kind, so this relies on an internet swarm
    // reporting PublicSwarm events.
    const auto& e = std::get<PublicSwarm::Event>(ev->event);
    std::ostringstream os;
    os << e;
    // Collects the text of the events so that a failed expectation can show what happened instead
    // of the reservation.
    seen += os.str() + "\n";
    if (const auto* b = std::get_if<PublicSwarm::BehavioursEvent>(&e))
      if (const auto* r = std::get_if<RelayEvent>(b))
        reserved = std::holds_alternative<libp2p::relay::event::ReservationReqAccepted>(r->event);
  }
  EXPECT_TRUE(reserved) << seen;
  auto info = on([&] { return node.node_info(0); });
  EXPECT_NE(std::find(info.listen_addresses.begin(), info.listen_addresses.end(), circuit), info.listen_addresses.end())
      << seen;
  // The swarm is destroyed on its strand, like every other use of it, and while the runner still
  // serves io. Stopping io first would leave this post unserved and the get() inside `on` waiting
  // forever.
  on([&] {
    swarm->reset();
    return 0;
  });
  work.reset();
  io.stop();
  runner.join();
}

// Each test scales the rate by 29/30, and a failure adds 1/30. From 0.25: 0.2417 + 0.0333 = 0.275,
// then 0.2658 + 0.0333 = 0.2992, then 0.2892 + 0.0333 = 0.3225, the first value above the
// threshold.
TEST(ReachabilityEstimate, FailuresAndSuccessesIn32BitFloats) {
  ReachabilityEstimate r;
  const float expected[] = {0.275f, 0.2991666f, 0.3225277f};
  const bool above[] = {false, false, true};
  for (int i = 0; i < 3; ++i) {
    r.record_test(false);
    EXPECT_FLOAT_EQ(r.failure_rate, expected[i]) << i;
    EXPECT_EQ(r.above_threshold(), above[i]) << i;
  }
  // The exact float values, not just close ones.
  ReachabilityEstimate exact;
  // EXPECT_EQ on floats allows no tolerance, so the expected value repeats the arithmetic in the
  // same order; an equal formula written another way may round differently.
  exact.record_test(false);
  EXPECT_EQ(exact.failure_rate, (1.0f - 1.0f / 30.0f) * 0.25f + 1.0f / 30.0f);
  const float before = r.failure_rate;
  r.record_test(true);
  EXPECT_EQ(r.failure_rate, (1.0f - 1.0f / 30.0f) * before);
  // 0.3118, 0.3014, then 0.2914: the third success in a row brings it back under the threshold.
  EXPECT_TRUE(r.above_threshold());
  r.record_test(true);
  EXPECT_TRUE(r.above_threshold());
  r.record_test(true);
  EXPECT_FALSE(r.above_threshold());
}

// Only the internet composition tests reachability (or runs Kademlia, and answers the ping that
// DHT peers check); the local one holds exactly the application protocols, identify and mDNS.
static_assert(std::is_same_v<LocalNetworkBehaviour,
                             libp2p::swarm::Composed<FilePushBehaviour, SessionEstablishmentBehaviour,
                                                     libp2p::IdentifyBehaviour, libp2p::MdnsBehaviour>>);
// is_same compares the template arguments in order, so moving a behaviour breaks the build just as
// adding or dropping one does.
static_assert(std::is_same_v<PublicNetworkBehaviour,
                             libp2p::swarm::Composed<FilePushBehaviour, SessionEstablishmentBehaviour,
                                                     libp2p::kad::KadBehaviour, libp2p::IdentifyBehaviour,
                                                     libp2p::relay::ClientBehaviour, libp2p::dcutr::Behaviour,
                                                     libp2p::AutonatClientBehaviour, libp2p::MdnsBehaviour,
                                                     libp2p::PingBehaviour>>);

TEST(InternetSettings, ReachabilityTestSettings) {
  // Nothing is set by the test at this point, so a test variable exported by the surrounding shell
  // would change these expectations.
  auto defaults = internet_settings_from_environment();
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->autonat.max_candidates, 10u);
  EXPECT_EQ(defaults->autonat.first_probe_delay, std::chrono::seconds(120));
  EXPECT_EQ(defaults->autonat.probe_interval, std::chrono::seconds(120));
  EXPECT_TRUE(defaults->autonat.also_public.empty());
  EXPECT_FALSE(defaults->kad_bootstrap_interval) << "Kademlia's own interval";
  {
    // The three times are plain whole numbers of milliseconds; the ranges are a comma-separated
    // list in prefix notation, IPv4 and IPv6 mixed.
    ScopedEnv first(kTestAutonatFirstProbeVariable, "1500");
    ScopedEnv every(kTestAutonatIntervalVariable, "250");
    ScopedEnv ranges(kTestPublicRangesVariable, "198.18.0.0/15,2001:2::/48");
    ScopedEnv kad(kTestKadBootstrapVariable, "2000");
    auto s = internet_settings_from_environment();
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->autonat.first_probe_delay, std::chrono::milliseconds(1500));
    EXPECT_EQ(s->autonat.probe_interval, std::chrono::milliseconds(250));
    EXPECT_EQ(s->autonat.also_public.size(), 2u);
    EXPECT_EQ(s->kad_bootstrap_interval, std::chrono::milliseconds(2000));
  }
  // Zero, a negative number and a number with a unit are errors and do not fall back to the
  // default. The scope sits inside the inner loop, so each value is undone before the next is
  // tried.
  for (const char* variable : {kTestAutonatIntervalVariable, kTestKadBootstrapVariable})
    for (const char* bad : {"0", "-5", "12s", ""}) {
      ScopedEnv every(variable, bad);
      EXPECT_FALSE(internet_settings_from_environment()) << variable << "=" << bad;
    }
  // An address without a prefix length is not a range.
  ScopedEnv ranges(kTestPublicRangesVariable, "198.18.0.0");
  EXPECT_FALSE(internet_settings_from_environment());
}

// AutoNAT events as the swarm reports them, through the node's dispatch: three failures from
// the start, then a success.
TEST(ReachabilityEstimate, FollowsInjectedAutonatEvents) {
  testing::AsyncRunner runner;
  auto [brain, brain_rx] = runtime::make_channel<BrainAction>(runner.executor(), 16);
  auto [inner, inner_rx] = runtime::make_channel<InnerEvent>(runner.executor(), 16);
  auto shared = std::make_shared<EventLoopShared>(runner.executor(), NodeIdentity{"self", {}}, 0, brain, inner, "/tmp");
  // Hands one event to the dispatch and returns the failure rate once it has moved. The calls
  // share one estimate, so each result builds on the one before.
  auto inject = [&](bool succeeded) {
    libp2p::autonat::ClientEvent ev;
    ev.tested_addr = *libp2p::Multiaddr::from_string("/ip4/198.18.0.101/tcp/24256");
    ev.server = random_peer();
    // The result is set for a failure alone; left as constructed, it counts as a success.
    if (!succeeded) ev.result = libp2p::fail(libp2p::Errc::ConnectionClosed, "the server could not connect");
    // Read before the handler is spawned, since it may run on another thread at once and the
    // change would then go unnoticed.
    const float before = shared->reachability.read([](const ReachabilityEstimate& r) { return r.failure_rate; });
    spawn_swarm_event_handler(shared, std::make_shared<NodeSwarmEvent>(NodeSwarmEvent{PublicSwarm::Event{
                                          PublicSwarm::BehavioursEvent{
                                              libp2p::swarm::BehaviourEvent<libp2p::AutonatClientBehaviour>{ev}}}}));
    float now = before;
    // Waits for at most 2000 sleeps of 1 ms. If the event never arrives, the old rate is returned
    // and the caller's expectation fails instead of the test hanging. This works because each
    // event used here does move the rate.
    for (int i = 0; i < 2000 && now == before; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      now = shared->reachability.read([](const ReachabilityEstimate& r) { return r.failure_rate; });
    }
    return now;
  };
  EXPECT_FLOAT_EQ(inject(false), 0.275f);
  EXPECT_FLOAT_EQ(inject(false), 0.2991666f);
  const float third = inject(false);
  EXPECT_FLOAT_EQ(third, 0.3225277f);
  EXPECT_TRUE(shared->reachability.read([](const ReachabilityEstimate& r) { return r.above_threshold(); }));
  // A success only scales: 0.3225 * 29/30 is about 0.3118.
  EXPECT_FLOAT_EQ(inject(true), third * 29.0f / 30.0f);
}

}  // namespace
}  // namespace dropnote
