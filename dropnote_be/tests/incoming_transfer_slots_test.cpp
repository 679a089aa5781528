// The bounds on open incoming transfers: per peer, and for senders that are not contacts per
// address, per prefix and in all, below the node's total; places given back as the transfers
// holding them end; and where a transfer comes from.
#include <gtest/gtest.h>

#include <vector>

#include "libp2p/crypto/keys.hpp"
#include "library/p2p_node/event_loop/incoming_transfer_slots.hpp"

namespace dropnote {
namespace {

PeerId some_peer() { return PeerId::from_public_key(libp2p::Ed25519KeyPair::generate().public_key()); }

TransferSource from(const std::string& address, bool contact = false, std::optional<PeerId> peer = std::nullopt) {
  return transfer_source(peer.value_or(some_peer()), *libp2p::Multiaddr::from_string(address), contact);
}

TEST(IncomingTransferSlots, EachBoundRefusesItsExcessAndContactsKeepTheirShare) {
  // Small limits: 2 per peer, 3 per address, 4 per prefix, 5 strangers, 7 in all.
  auto slots = std::make_shared<IncomingTransferSlots>(SlotLimits{2, 3, 4, 5, 7});
  const PeerId a = some_peer();
  std::vector<TransferSlot> held;
  struct Step {
    TransferSource source;
    std::optional<SlotBound> refused;
  };
  const std::vector<Step> steps = {
      {from("/ip4/10.0.0.1/tcp/1", false, a), std::nullopt},
      {from("/ip4/10.0.0.1/tcp/1", false, a), std::nullopt},
      {from("/ip4/10.0.0.1/tcp/1", false, a), SlotBound::Peer},  // a's two are taken
      {from("/ip4/10.0.0.1/tcp/2"), std::nullopt},
      {from("/ip4/10.0.0.1/udp/3/quic-v1"), SlotBound::Address},  // three from 10.0.0.1
      {from("/ip4/10.0.0.2/tcp/1"), std::nullopt},
      {from("/ip4/10.0.0.3/tcp/1"), SlotBound::Prefix},  // four from 10.0.0.0/24
      {from("/ip4/10.0.1.1/tcp/1"), std::nullopt},
      {from("/ip6/2001:db8::1/tcp/1"), SlotBound::Strangers},  // five strangers in all
      {from("/ip4/10.0.0.9/tcp/1", true), std::nullopt},       // a contact: only its peer and the total count
      {from("/ip4/10.0.0.1/tcp/1", true), std::nullopt},
      {from("/ip4/10.0.0.1/tcp/1", true), SlotBound::Total},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    auto slot = slots->take(steps[i].source);
    if (steps[i].refused) {
      ASSERT_FALSE(slot) << i;
      EXPECT_EQ(slot.error(), *steps[i].refused) << i;
    } else {
      ASSERT_TRUE(slot) << i << ": " << slot_bound_name(slot.error());
      EXPECT_EQ(slot->source()->peer, steps[i].source.peer);
      held.push_back(std::move(*slot));
    }
  }
  EXPECT_EQ(slots->open(a), 2u);
  EXPECT_EQ(slots->open(), 7u);

  held.erase(held.begin());  // one of a's transfers ends: a may start one again
  EXPECT_EQ(slots->open(a), 1u);
  auto again = slots->take(from("/ip4/10.0.0.1/tcp/1", false, a));
  ASSERT_TRUE(again);
  EXPECT_EQ(slots->take(from("/ip4/10.0.0.1/tcp/1", true)).error(), SlotBound::Total);  // full again

  // A moved slot is given back once, by its last holder.
  std::optional<TransferSlot> first(std::move(*again));
  TransferSlot moved = std::move(*first);
  first.reset();
  EXPECT_EQ(slots->open(a), 2u);
  moved = TransferSlot();
  EXPECT_EQ(slots->open(a), 1u);
  EXPECT_EQ(moved.source(), nullptr);
  held.clear();
  EXPECT_EQ(slots->open(), 0u);
  EXPECT_TRUE(slots->take(from("/ip4/10.0.0.3/tcp/1")));  // every count went back to zero
}

TEST(IncomingTransferSlots, ASourceIsItsAddressAndItsPrefix) {
  struct Case {
    const char* remote;
    const char* address;
    const char* prefix;
  };
  for (const Case& c : {Case{"/ip4/198.18.0.77/tcp/24256", "198.18.0.77", "198.18.0.0/24"},
                        Case{"/ip6/2001:db8:1:2:3:4:5:6/udp/1/quic-v1", "2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
                        Case{"/ip6/::ffff:10.1.2.3/tcp/1", "10.1.2.3", "10.1.2.0/24"},
                        Case{"/ip4/198.18.0.5/tcp/1/p2p/12D3KooWDpJ7As7BWAwRMfu1VU2WCqNjvq387JEYKDBj4kx6nXTN/p2p-circuit", "", ""},
                        Case{"/dns4/example.org/tcp/1", "", ""}}) {
    SCOPED_TRACE(c.remote);
    auto remote = libp2p::Multiaddr::from_string(c.remote);
    ASSERT_TRUE(remote);
    const auto source = transfer_source(some_peer(), *remote, false);
    EXPECT_EQ(source.address, c.address);
    EXPECT_EQ(source.prefix, c.prefix);
  }
  EXPECT_EQ(transfer_source(some_peer(), std::nullopt, true).address, "");
}

TEST(IncomingTransferSlots, AHolderSharesOnlyTheBoundsItCountsAgainst) {
  const PeerId a = some_peer();
  const auto newcomer = from("/ip4/10.0.0.1/tcp/1", false, a);
  struct Case {
    TransferSource holder;
    std::vector<SlotBound> shared;
  };
  using B = SlotBound;
  for (const Case& c : {Case{from("/ip4/10.0.0.1/tcp/9", false, a), {B::Peer, B::Address, B::Prefix, B::Strangers, B::Total}},
                        Case{from("/ip4/10.0.0.1/tcp/9"), {B::Address, B::Prefix, B::Strangers, B::Total}},
                        Case{from("/ip4/10.0.0.2/tcp/9"), {B::Prefix, B::Strangers, B::Total}},
                        Case{from("/ip4/10.9.0.2/tcp/9"), {B::Strangers, B::Total}},
                        Case{from("/ip4/10.0.0.1/tcp/9", true), {B::Total}}}) {
    SCOPED_TRACE(c.holder.address);
    for (B bound : {B::Peer, B::Address, B::Prefix, B::Strangers, B::Total}) {
      const bool expected = std::find(c.shared.begin(), c.shared.end(), bound) != c.shared.end();
      EXPECT_EQ(shares(bound, c.holder, newcomer), expected) << slot_bound_name(bound);
    }
  }
}

}  // namespace
}  // namespace dropnote
