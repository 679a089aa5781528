/*
 * Checks when cancel callbacks run, relative to registration, release and repeated cancels, and
 * which endpoints count as relayed.
 */
#include <gtest/gtest.h>

#include "libp2p/core/cancel.hpp"
#include "libp2p/swarm/types.hpp"

using namespace libp2p;

// Callbacks run exactly once, at cancel or at once when registered late; a released
// registration never runs.
TEST(CancelToken, RunsEachLiveRegistrationOnce) {
  auto t = CancelToken::make();
  int early = 0, released = 0, late = 0;
  // The returned registration has to be kept in a variable: its lifetime is what keeps the
  // callback live.
  auto r1 = CancelToken::on_cancel(t, [&] { ++early; });
  {
    // r2 ends with this block, before the cancel, so its callback must stay silent.
    auto r2 = CancelToken::on_cancel(t, [&] { ++released; });
  }
  EXPECT_FALSE(t->cancelled());
  t->cancel();
  // The second cancel must not run early's callback again.
  t->cancel();
  EXPECT_TRUE(t->cancelled());
  auto r3 = CancelToken::on_cancel(t, [&] { ++late; });
  EXPECT_EQ(early, 1);
  EXPECT_EQ(released, 0);
  EXPECT_EQ(late, 1);
  auto none = CancelToken::on_cancel(nullptr, [&] { ++late; });  // no token: never cancelled
  EXPECT_EQ(late, 1);
}

TEST(Endpoint, RelayedWhenItsAddressRunsOverACircuit) {
  auto ma = [](const char* s) { return *Multiaddr::from_string(s); };
  const auto direct = ma("/ip4/127.0.0.1/tcp/1");
  const auto circuit = ma("/ip4/127.0.0.1/tcp/1/p2p/12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA/p2p-circuit");
  const std::vector<std::pair<swarm::Endpoint, bool>> cases{
      {swarm::DialerEndpoint{direct}, false},
      {swarm::DialerEndpoint{circuit}, true},
      {swarm::ListenerEndpoint{direct, direct}, false},
      {swarm::ListenerEndpoint{circuit, direct}, true},
  };
  for (auto& [e, relayed] : cases) EXPECT_EQ(swarm::is_relayed(e), relayed) << swarm::to_debug_string(e);
}
