// DCUtR's offer: the addresses a punch sends the peer in CONNECT, in the order the peer dials
// them. The punch dials from the listen port, so a port-preserving NAT maps it there; an address
// observed on a connection made from another port leads nowhere and must not come first, or
// the peer spends the punch's time on it.
#include <gtest/gtest.h>

#include "libp2p/protocol/dcutr/behaviour.hpp"
#include "swarm_util.hpp"

using namespace libp2p;

namespace {

Multiaddr ma(const std::string& s) { return *Multiaddr::from_string(s); }

std::string port_of(const Multiaddr& a) {
  const auto text = a.to_string();
  return text.substr(text.rfind('/') + 1);
}

TEST(DcutrOffer, AddressesSeenWithTheListenPortComeFirstAndNoneIsRelayed) {
  using Composition = swarm::Composed<dcutr::Behaviour>;
  test::Runtime rt;
  test::Node<Composition> node(rt, Composition(std::make_unique<dcutr::Behaviour>()));
  const auto listening = node.listen(ma("/ip4/127.0.0.1/tcp/0"));
  const auto port = port_of(listening);
  const std::string relay = "/ip4/198.18.0.20/tcp/4001/p2p/" + node.id().to_string() + "/p2p-circuit";
  // As identify reports them: first an address seen on a connection we opened from an
  // ephemeral port, then a relayed one, then the one our listen port maps to behind the NAT.
  const std::vector<Multiaddr> observed = {ma("/ip4/198.18.0.102/tcp/51234"), ma(relay),
                                           ma("/ip4/198.18.0.102/tcp/" + port), ma("/ip4/0.0.0.0/tcp/" + port)};
  auto offered = node.on([&] {
    auto& d = node.swarm->behaviour<dcutr::Behaviour>();
    for (const auto& a : observed) d.on_swarm_event(swarm::from_swarm::NewExternalAddrCandidate{a});
    return d.own_addresses();
  });
  std::vector<std::string> texts;
  for (const auto& a : offered) texts.push_back(a.to_string());
  const std::vector<std::string> expected = {"/ip4/198.18.0.102/tcp/" + port, listening.to_string(),
                                             "/ip4/198.18.0.102/tcp/51234"};
  EXPECT_EQ(texts, expected);
}

}  // namespace
