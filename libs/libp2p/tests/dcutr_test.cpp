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
  dcutr::Config cfg;
  cfg.also_public = *parse_ip_ranges("127.0.0.0/8,198.18.0.0/15");  // a lab on loopback
  test::Node<Composition> node(rt, Composition(std::make_unique<dcutr::Behaviour>(cfg)));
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

// CONNECT goes to a peer across the internet: of our addresses it names only public ones (and
// those of the ranges a lab counts as public), never loopback, LAN or link-local ones.
TEST(DcutrOffer, OnlyPublicAddressesAreOffered) {
  using Composition = swarm::Composed<dcutr::Behaviour>;
  struct Case {
    const char* name;
    const char* also_public;
    std::vector<std::string> offered;  // besides what the candidates below leave
  };
  // As identify reports them: our NAT's public side, then what LAN and loopback peers saw.
  const std::vector<std::string> candidates = {
      "/ip4/198.18.0.102/tcp/24256", "/ip4/10.0.2.10/tcp/24256", "/ip4/192.168.1.5/udp/24256/quic-v1",
      "/ip4/172.16.0.9/tcp/24256",   "/ip4/169.254.7.7/tcp/24256", "/ip4/127.0.0.1/tcp/24256",
      "/ip6/fe80::1/tcp/24256",      "/ip6/fd00::5/tcp/24256",     "/ip6/::1/tcp/24256",
      "/ip4/1.2.3.4/tcp/24256"};
  const std::vector<Case> cases{
      {"the internet: a public address only", "", {"/ip4/1.2.3.4/tcp/24256"}},
      {"a lab's wan counts as public", "198.18.0.0/15", {"/ip4/198.18.0.102/tcp/24256", "/ip4/1.2.3.4/tcp/24256"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::Runtime rt;
    dcutr::Config cfg;
    if (*c.also_public) cfg.also_public = *parse_ip_ranges(c.also_public);
    test::Node<Composition> node(rt, Composition(std::make_unique<dcutr::Behaviour>(cfg)));
    node.listen(ma("/ip4/127.0.0.1/tcp/0"));  // a listen address on loopback: never offered
    auto offered = node.on([&] {
      auto& d = node.swarm->behaviour<dcutr::Behaviour>();
      for (const auto& a : candidates) d.on_swarm_event(swarm::from_swarm::NewExternalAddrCandidate{ma(a)});
      return d.own_addresses();
    });
    std::vector<std::string> texts;
    for (const auto& a : offered) texts.push_back(a.to_string());
    EXPECT_EQ(texts, c.offered);
  }
}

}  // namespace

namespace {

// What a punch dials of the addresses a peer offered in CONNECT: a peer names them, so it must
// not aim our dials at another host, or at our own LAN. Public addresses only, on the IP of the
// first one (per IP version), at most kMaxPunchAddrs.
TEST(DcutrTargets, OnlyPublicAddressesOnThePeersOneIpAndAFewOfThem) {
  auto list = [](std::initializer_list<const char*> v) {
    std::vector<Multiaddr> out;
    for (auto* s : v) out.push_back(ma(s));
    return out;
  };
  const auto lab = *parse_ip_ranges("198.18.0.0/15,2001:2::/48");
  struct Case {
    const char* name;
    std::vector<Multiaddr> offered;
    std::vector<Multiaddr> dialled;
  };
  const std::vector<Case> cases{
      {"a NATed peer's own addresses",
       list({"/ip4/198.18.0.102/tcp/24256", "/ip4/198.18.0.102/udp/24256/quic-v1", "/ip6/2001:2:0:ff::102/tcp/24256"}),
       list({"/ip4/198.18.0.102/tcp/24256", "/ip4/198.18.0.102/udp/24256/quic-v1", "/ip6/2001:2:0:ff::102/tcp/24256"})},
      {"private, loopback and link-local addresses are never dialled",
       list({"/ip4/10.0.2.10/tcp/24256", "/ip4/127.0.0.1/tcp/24256", "/ip4/169.254.1.1/tcp/1", "/ip4/192.168.1.5/tcp/1",
             "/ip6/fe80::1/tcp/1", "/ip4/198.18.0.102/tcp/24256"}),
       list({"/ip4/198.18.0.102/tcp/24256"})},
      {"addresses of a second host after the first are dropped",
       list({"/ip4/198.18.0.102/tcp/24256", "/ip4/198.18.0.30/tcp/80", "/ip4/198.18.0.102/udp/24256/quic-v1"}),
       list({"/ip4/198.18.0.102/tcp/24256", "/ip4/198.18.0.102/udp/24256/quic-v1"})},
      {"32 ports of one third host: only a few",
       [] {
         std::vector<Multiaddr> v;
         for (int port = 1000; port < 1032; ++port) v.push_back(ma("/ip4/198.18.0.30/tcp/" + std::to_string(port)));
         return v;
       }(),
       list({"/ip4/198.18.0.30/tcp/1000", "/ip4/198.18.0.30/tcp/1001", "/ip4/198.18.0.30/tcp/1002",
             "/ip4/198.18.0.30/tcp/1003"})},
      {"nothing dialable", list({"/ip4/10.0.0.1/tcp/1", "/dns4/example.lab.test/tcp/1"}), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(dcutr::punch_targets(c.offered, lab), c.dialled) << c.name;
  static_assert(dcutr::kMaxPunchAddrs == 4);
  // Without the lab's range, its reserved addresses are not public either.
  EXPECT_TRUE(dcutr::punch_targets(list({"/ip4/198.18.0.102/tcp/24256"}), {}).empty());
}

}  // namespace
