// Ping answers come from the ping behaviour: a swarm without it answers no ping (the swarm takes
// over what the host serves), one with it echoes, and a peer gets at most two streams at once.
#include <gtest/gtest.h>

#include "libp2p/protocol/ping.hpp"
#include "libp2p/protocol/ping_behaviour.hpp"
#include "swarm_util.hpp"

using namespace libp2p;
using namespace std::chrono_literals;

namespace {

using WithPing = swarm::Composed<PingBehaviour>;
using WithoutPing = swarm::Composed<>;

template <class C>
void check_ping(C composition, bool answered) {
  test::Runtime rt;
  test::Node<C> node(rt, std::move(composition));
  auto addr = node.listen();
  auto host = Host::create(rt.ex(), Ed25519KeyPair::generate());
  // Another peer counts the streams: the first ping's stream may still be open on the node's side
  // for a moment after ping() returned.
  auto other = Host::create(rt.ex(), Ed25519KeyPair::generate());
  rt.run([&]() -> Task<void> {
    auto first = co_await host->dial(addr);
    CO_ASSERT_TRUE(first);
    auto rtt = co_await (*first)->ping();
    EXPECT_EQ(rtt.has_value(), answered);
    if (!answered) co_return;
    auto conn = co_await other->dial(addr);
    CO_ASSERT_TRUE(conn);
    // Two streams held open are served; a third is refused while they last.
    std::vector<std::string> protos{std::string(ping::kProtocolId)};
    auto s1 = co_await (*conn)->open_stream(protos);
    auto s2 = co_await (*conn)->open_stream(protos);
    CO_ASSERT_TRUE(s1 && s2);
    EXPECT_TRUE(co_await ping::once(*s1->stream));
    EXPECT_TRUE(co_await ping::once(*s2->stream));
    auto s3 = co_await (*conn)->open_stream(protos);
    if (s3) {
      EXPECT_FALSE(co_await ping::once(*s3->stream));
    }
    co_await s1->stream->close_write();
    co_await s2->stream->close_write();
  }());
  host->stop();
  other->stop();
}

TEST(PingBehaviour, OnlyASwarmWithItAnswersAndAtMostTwoStreamsAPeer) {
  check_ping(WithPing(std::make_unique<PingBehaviour>()), true);
  check_ping(WithoutPing(), false);
}

}  // namespace
