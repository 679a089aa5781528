// What the node does with swarm events, driven by injected events through the node's own
// dispatch: one table of events and the lines each must and must not produce (no network), with
// the jobs that handlers post for the event loop run as the loop would run them; and what mDNS
// discoveries and expiries do to the Kademlia routing table of a real swarm (in a network
// namespace of its own).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <functional>
#include <future>

#include "../../libs/libp2p/tests/netns_util.hpp"
#include "event_loop_fixture.hpp"
#include "library/p2p_node/behaviour/internet_settings.hpp"
#include "library/p2p_node/event_loop/node_swarm_event.hpp"
#include "library/p2p_node/event_loop/swarm_events.hpp"

namespace dropnote {
namespace {

namespace sw = libp2p::swarm;
using libp2p::Multiaddr;

// A fresh key pair on each call gives a new id, so a line that carries one peer's id cannot be
// mistaken for another's.
libp2p::PeerId random_peer() { return libp2p::PeerId::from_public_key(libp2p::Ed25519KeyPair::generate().public_key()); }
// The parse result is dereferenced without a check, so the text must be a well-formed multiaddr.
Multiaddr ma(const std::string& s) { return *Multiaddr::from_string(s); }
// Some expected lines print a peer in this quoted form and others as plain text, so a case must
// use the form its line has.
std::string debug_form(const libp2p::PeerId& p) { return "PeerId(\"" + p.to_string() + "\")"; }

template <class E>
NodeSwarmEventPtr local(E e) {
  // The event is nested as the local swarm's event type inside the node's variant; the swarm type
  // chosen here, and not any field of the event, marks it as coming from the local-network swarm.
  return std::make_shared<NodeSwarmEvent>(NodeSwarmEvent{LocalSwarm::Event{std::move(e)}});
}
template <class E>
NodeSwarmEventPtr internet(E e) {
  return std::make_shared<NodeSwarmEvent>(NodeSwarmEvent{PublicSwarm::Event{std::move(e)}});
}
template <class B>
NodeSwarmEventPtr local_behaviour(typename B::Event e) {
  // B cannot be deduced from B::Event, so callers name the behaviour. That name also picks the
  // BehaviourEvent alternative, which keeps events of different behaviours apart.
  return local(LocalSwarm::BehavioursEvent{sw::BehaviourEvent<B>{std::move(e)}});
}
template <class B>
NodeSwarmEventPtr internet_behaviour(typename B::Event e) {
  return internet(PublicSwarm::BehavioursEvent{sw::BehaviourEvent<B>{std::move(e)}});
}

// One thread: the handlers' tasks, and the tasks they start, run in the order they were posted,
// so that once a few rounds of no-op tasks have run, every handler has finished.
class SwarmEventLines : public testing::EventLoopFixture {
 public:
  SwarmEventLines() : EventLoopFixture(1) {}

  void settle() {
    // Each run blocks until its no-op has completed, which on one thread happens after the work
    // queued before it. Repeating it covers tasks that post further tasks, up to 16 links in a
    // chain. It does not wait for timers or network input.
    for (int i = 0; i < 16; ++i) runner.run([]() -> asio::awaitable<void> { co_return; }());
  }
};

TEST_F(SwarmEventLines, EachEventLogsItsLinesAndNoOthers) {
  const auto a = random_peer(), b = random_peer();
  const auto direct = ma("/ip4/198.18.0.7/tcp/24256");
  const auto relayed = ma("/ip4/198.18.0.9/tcp/4001/p2p/" + b.to_string() + "/p2p-circuit");
  // Listener 9 is the one the listener error cases report, so with this entry the same error
  // belongs to relay b, and without it to no relay.
  const auto with_relay = [this, b] {
    shared->relay_connections.write([&](auto& m) { m.emplace(b, RelayConnection{b, 9}); });
  };
  // `count` lines at `level` that contain `text`.
  struct Line {
    const char* level;
    std::string text;
    // The count is exact: 0 means that the line must not appear at all, and 1 also fails if it is
    // logged twice.
    std::size_t count;
  };
  struct Case {
    const char* what;
    const char* filter;
    std::vector<NodeSwarmEventPtr> events;
    std::vector<Line> lines;
    // Runs after the relay map is emptied and before the events are handled, so a case can prepare
    // shared state; by default it does nothing.
    std::function<void()> before = [] {};
  };
  namespace ke = libp2p::kad::event;
  namespace re = libp2p::relay::event;
  // Texts match as substrings, so rows of one case can overlap. For a direct routable address, two
  // lines contain "is reachable at" with that address and one of them goes on with "which is not a
  // relayed address", hence the counts 2 and 1. For the two connections, the row without a peer id
  // also has count 1, which proves that the inbound one logs no such line.
  const std::vector<Case> cases = {
      {"a dial without a peer id", "trace", {local(sw::Dialing{std::nullopt, sw::ConnectionId{3}})},
       {{"WARN", "Non-exhaustive BS hit: ", 1}, {"INFO", "Dialing ", 0}}},
      {"a dial of a peer", "trace", {internet(sw::Dialing{a, sw::ConnectionId{3}})},
       {{"INFO", "Dialing " + a.to_string(), 1}, {"WARN", "Non-exhaustive BS hit", 0}}},
      {"an inbound and an outbound connection",
       "trace",
       {local(sw::ConnectionEstablished{a, sw::ConnectionId{4}, sw::ListenerEndpoint{direct, ma("/ip4/198.18.0.8/tcp/5000")}}),
        local(sw::ConnectionEstablished{b, sw::ConnectionId{5}, sw::DialerEndpoint{direct}})},
       {{"TRACE", "Established connection to " + b.to_string(), 1}, {"TRACE", "Established connection to", 1}}},
      {"mDNS finds a peer at a relayed address",
       "trace",
       {local_behaviour<libp2p::MdnsBehaviour>(libp2p::MdnsDiscovered{{{a, relayed}}})},
       {{"DEBUG", "mDNS discovered a new peer " + a.to_string() + " on " + relayed.to_string(), 1},
        {"TRACE", "Discovered relay peer " + a.to_string() + " at addr " + relayed.to_string(), 1}}},
      {"Kademlia: a peer routable at a direct address",
       "info",
       {internet_behaviour<libp2p::kad::KadBehaviour>(ke::RoutablePeer{a, direct})},
       {{"INFO", "Kademlia: Peer " + a.to_string() + " is reachable at " + direct.to_string(), 2},
        {"INFO", "is reachable at " + direct.to_string() + ", which is not a relayed address", 1}}},
      {"Kademlia: a peer routable at a relayed address",
       "info",
       {internet_behaviour<libp2p::kad::KadBehaviour>(ke::RoutablePeer{a, relayed})},
       {{"INFO", "Kademlia: Peer " + a.to_string() + " is reachable at " + relayed.to_string(), 1},
        {"INFO", "which is not a relayed address", 0}}},
      {"Kademlia: a peer pending",
       "info",
       {internet_behaviour<libp2p::kad::KadBehaviour>(ke::PendingRoutablePeer{a, direct})},
       {{"INFO", "Kademlia: Peer " + a.to_string() + " is pending reachable at " + direct.to_string(), 1}}},
      {"an error of a listener that is no relay's",
       "debug",
       {local(sw::ListenerError{sw::ListenerId{9}, libp2p::Error{libp2p::Errc::Io, "gone"}})},
       {{"DEBUG", " for Non-relay listener", 1}}},
      {"an error of a relay's listener",
       "debug",
       {internet(sw::ListenerError{sw::ListenerId{9}, libp2p::Error{libp2p::Errc::Io, "gone"}})},
       {{"DEBUG", " for " + b.to_string(), 1}, {"DEBUG", "Non-relay listener", 0}},
       with_relay},
      {"a listener error with debug off", "info",
       {local(sw::ListenerError{sw::ListenerId{9}, libp2p::Error{libp2p::Errc::Io, "gone"}})},
       {{"DEBUG", "Listener error", 0}}},
      {"a reservation accepted by a relay not listened through",
       "debug",
       {internet_behaviour<libp2p::relay::ClientBehaviour>(re::ReservationReqAccepted{a, false, std::nullopt})},
       {{"DEBUG", "Reservation request accepted by " + debug_form(a) + " with renewal false and limit None", 1},
        {"WARN", "Reservation request accepted for unknown relay peer " + debug_form(a), 1}}},
      {"a reservation accepted by a relay listened through",
       "debug",
       {internet_behaviour<libp2p::relay::ClientBehaviour>(re::ReservationReqAccepted{b, true, std::nullopt})},
       {{"DEBUG", "Reservation request accepted by " + debug_form(b) + " with renewal true", 1},
        {"WARN", "unknown relay peer", 0}},
       with_relay},
      {"identify sent our information", "trace",
       {local_behaviour<libp2p::IdentifyBehaviour>(libp2p::identify::Sent{a, sw::ConnectionId{6}})},
       {{"TRACE", "Identify sent info to " + debug_form(a), 1}}},
  };
  // One loop serves every case, so whatever a case leaves in the shared state would reach the next
  // one unless it is reset below.
  auto loop = loop_with();
  for (const auto& c : cases) {
    // Removes the relay that an earlier case may have added; otherwise the cases that expect an
    // unknown relay would depend on their place in the table.
    shared->relay_connections.write([](auto& m) { m.clear(); });
    c.before();
    capture_logs(c.filter);
    clear_lines();
    for (const auto& e : c.events) spawn_swarm_event_handler(shared, e);
    // The handlers must finish first, because the jobs they post are only then there to run; the
    // second settle waits for tasks which those jobs start in turn.
    settle();
    run_posted_jobs(loop);
    settle();
    for (const auto& l : c.lines) {
      std::size_t n = 0;
      // The level is searched with a space on both sides, so that the same letters inside a longer
      // word do not count. Each match adds 1.
      for (const auto& line : lines_with(l.text)) n += line.find(std::string(" ") + l.level + " ") != std::string::npos;
      EXPECT_EQ(n, l.count) << c.what << ": " << l.level << " \"" << l.text << "\"";
    }
  }
}

// Runs `fn` on `strand`, where the swarm lives, and waits for it.
template <class F>
auto on_strand(const asio::strand<asio::any_io_executor>& strand, F fn) {
  std::packaged_task<decltype(fn())()> task(std::move(fn));
  // The future has to be taken before the task is moved into the post.
  auto result = task.get_future();
  asio::post(strand, std::move(task));
  // Blocks the calling thread, so it must not be called from a task on the runner: its single
  // thread would wait for itself. Because the caller waits, fn may capture locals by reference. An
  // exception thrown by fn comes out here.
  return result.get();
}

// In internet mode mDNS discoveries add their addresses to Kademlia, relayed ones too, and an
// expiry removes the peer with every address, also those learned otherwise; in local-network
// mode (no Kademlia) an expiry is only logged.
TEST_F(SwarmEventLines, MdnsExpiryRemovesThePeerFromKademliaInInternetModeOnly) {
  if (libp2p::test::rerun_in_private_namespace()) return;
  std::string bootstrap;
  // Builds four loopback addresses, each with its own peer id, separated by commas; the first gets
  // no comma before it.
  for (int i = 0; i < 4; ++i) bootstrap += (i ? "," : "") + std::string("/ip4/127.0.0.1/tcp/9/p2p/") + random_peer().to_string();
  setenv(kTestBootstrapVariable, bootstrap.c_str(), 1);
  setenv(kTestDnsUpstreamVariable, "127.0.0.1:53", 1);
  capture_logs("debug");
  const auto a = random_peer(), b = random_peer();
  const auto direct = ma("/ip4/198.18.0.7/tcp/24256");
  const auto relayed = ma("/ip4/198.18.0.9/tcp/4001/p2p/" + random_peer().to_string() + "/p2p-circuit");
  // The event has to be wrapped for the same kind of swarm as the round creates, since the wrapper
  // type tells the handler which mode it came from.
  const auto mdns = [](NetworkMode mode, libp2p::MdnsEvent e) {
    return mode == NetworkMode::internet ? internet_behaviour<libp2p::MdnsBehaviour>(std::move(e))
                                         : local_behaviour<libp2p::MdnsBehaviour>(std::move(e));
  };
  for (const auto mode : {NetworkMode::internet, NetworkMode::local_network}) {
    SCOPED_TRACE(mode == NetworkMode::internet ? "internet" : "local-network");
    clear_lines();
    auto strand = asio::make_strand(runner.executor());
    auto swarm = NodeSwarm::create(mode, strand, libp2p::Ed25519KeyPair::generate());
    ASSERT_TRUE(swarm) << swarm.error();
    // The loop owns the swarm from here on, and the test reaches it only through the strand.
    auto loop = loop_with(std::move(*swarm));
    // Reads the table anew on each call, so a check sees the effect of the jobs run just before
    // it.
    const auto table_has = [&](const libp2p::PeerId& p) {
      return on_strand(strand, [&] {
        const auto peers = loop.swarm->kad_routing_table();
        return std::find(peers.begin(), peers.end(), p) != peers.end();
      });
    };
    spawn_swarm_event_handler(shared, mdns(mode, libp2p::MdnsDiscovered{{{a, direct}, {b, relayed}}}));
    settle();
    // The jobs use the swarm, so they run on its strand; the settle before this makes sure they
    // have been posted.
    on_strand(strand, [&] { run_posted_jobs(loop); });
    settle();
    if (mode == NetworkMode::internet) {
      EXPECT_TRUE(table_has(a));
      EXPECT_TRUE(table_has(b)) << "a relayed address is added too";
      // Learned another way as well: the expiry removes that address with the peer.
      on_strand(strand, [&] { loop.swarm->kad_add_address(a, ma("/ip4/198.18.0.70/udp/4001/quic-v1")); });
    }
    // Only a's direct address is listed. Peer b is left out, so its entry must survive, which
    // shows that the removal is limited to the listed peers.
    spawn_swarm_event_handler(shared, mdns(mode, libp2p::MdnsExpired{{{a, direct}}}));
    settle();
    // The count holds in both modes: a job is posted in local-network mode as well.
    EXPECT_EQ(on_strand(strand, [&] { return run_posted_jobs(loop); }), 1u) << "one job for the whole list";
    settle();
    // The same peer ids serve both rounds, so this count relies on the lines having been cleared
    // at the start of the round.
    EXPECT_EQ(lines_with("mDNS discover peer has expired: " + a.to_string()).size(), 1u);
    if (mode == NetworkMode::internet) {
      EXPECT_FALSE(table_has(a));
      EXPECT_TRUE(table_has(b));
    }
    // Destroys the swarm on its strand, before the loop that holds it goes out of scope on the
    // test's thread.
    on_strand(strand, [&] { loop.swarm.reset(); });
  }
  unsetenv(kTestBootstrapVariable);
  unsetenv(kTestDnsUpstreamVariable);
}

}  // namespace
}  // namespace dropnote
