// The bound on open incoming transfers: per peer, for the node, and places given back as the
// transfers holding them end.
#include <gtest/gtest.h>

#include <vector>

#include "libp2p/crypto/keys.hpp"
#include "library/p2p_node/event_loop/incoming_transfer_slots.hpp"

namespace dropnote {
namespace {

PeerId some_peer() { return PeerId::from_public_key(libp2p::Ed25519KeyPair::generate().public_key()); }

TEST(IncomingTransferSlots, APeerBeyondItsShareOrANodeBeyondItsTotalIsRefused) {
  auto slots = std::make_shared<IncomingTransferSlots>(2, 3);
  const PeerId a = some_peer(), b = some_peer(), c = some_peer();
  std::vector<TransferSlot> held;
  struct Step {
    const PeerId* peer;
    bool admitted;
  };
  // a fills its share; b takes the node's last place; then nobody gets one.
  for (const Step& step : {Step{&a, true}, Step{&a, true}, Step{&a, false}, Step{&b, true}, Step{&c, false}}) {
    auto slot = slots->take(*step.peer);
    EXPECT_EQ(slot.has_value(), step.admitted);
    if (slot) held.push_back(std::move(*slot));
  }
  EXPECT_EQ(slots->open(a), 2u);
  EXPECT_EQ(slots->open(), 3u);

  held.erase(held.begin());  // one of a's transfers ends: a and c may start one again
  EXPECT_EQ(slots->open(a), 1u);
  auto for_c = slots->take(c);
  ASSERT_TRUE(for_c);
  EXPECT_FALSE(slots->take(a));  // the node is full again

  // A moved slot is given back once, by its last holder.
  TransferSlot moved = std::move(*for_c);
  for_c.reset();
  EXPECT_EQ(slots->open(c), 1u);
  moved = TransferSlot();
  EXPECT_EQ(slots->open(c), 0u);
  held.clear();
  EXPECT_EQ(slots->open(), 0u);
}

}  // namespace
}  // namespace dropnote
