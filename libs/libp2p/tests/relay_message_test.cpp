// Circuit Relay v2 and DCUtR messages: a relay's reservation answer as the wire carries it, the
// round trip of each message, and the inputs a peer may send that must be refused; plus the
// circuit address parts the relay transport works from.
#include <gtest/gtest.h>

#include "libp2p/protocol/dcutr/message.hpp"
#include "libp2p/protocol/relay/client.hpp"
#include "libp2p/protocol/relay/message.hpp"

using namespace libp2p;

namespace {

// Dereferences the parse result unchecked, so pass only literals that are valid multiaddrs.
Multiaddr ma(const char* s) { return *Multiaddr::from_string(s); }
const char* kRelayId = "12D3KooWQ2vfjEnFpXVgPeUiLyVQ3WhFwmitbgA5JYESk41TtEab";

// Turns each pair of hex digits into one byte, so "0803" gives 0x08, 0x03. An odd last digit is
// dropped, an empty string gives empty Bytes, and std::stoi throws on a pair that does not start
// with a hex digit.
Bytes hex(std::string_view h) {
  Bytes out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

TEST(RelayMessage, ReservationAnswerDecodesFieldByField) {
  // HopMessage { type: STATUS, reservation: { expire: 1700000000, addrs: [/ip4/127.0.0.1/tcp/4001] },
  //              limit: { duration: 120, data: 131072 }, status: OK }, written by hand.
  Bytes addr = ma("/ip4/127.0.0.1/tcp/4001").to_bytes();
  // Nested messages are finished in a Writer of their own first, because the outer message embeds
  // them as one bytes field.
  pb::Writer res;
  res.varint_field(1, 1700000000);
  res.bytes_field(2, addr);
  pb::Writer lim;
  lim.varint_field(1, 120);
  lim.varint_field(2, 131072);
  pb::Writer w;
  // Type 2 is STATUS and status 100 is OK. Raw numbers pin the wire values, which a round trip
  // through the enums would not.
  w.varint_field(1, 2);
  w.bytes_field(3, res.bytes());
  w.bytes_field(4, lim.bytes());
  w.varint_field(5, 100);
  auto m = relay::decode_hop(w.bytes());
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->type, relay::HopMessage::Type::Status);
  EXPECT_EQ(m->status, relay::Status::Ok);
  ASSERT_TRUE(m->reservation);
  EXPECT_EQ(m->reservation->expire, 1700000000u);
  ASSERT_EQ(m->reservation->addrs.size(), 1u);
  EXPECT_EQ(m->reservation->addrs[0], ma("/ip4/127.0.0.1/tcp/4001"));
  ASSERT_TRUE(m->limit);
  EXPECT_EQ(m->limit->duration, 120u);
  EXPECT_EQ(m->limit->data, 131072u);
  EXPECT_EQ(relay::encode(*m), w.bytes());  // the same field order as the relay's
}

TEST(RelayMessage, EveryMessageSurvivesARoundTrip) {
  const auto peer = *PeerId::from_string(kRelayId);
  relay::HopMessage hop;
  hop.type = relay::HopMessage::Type::Connect;
  hop.peer = relay::Peer{peer, {ma("/ip4/1.2.3.4/udp/1/quic-v1")}};
  auto h = relay::decode_hop(relay::encode(hop));
  ASSERT_TRUE(h);
  EXPECT_EQ(*h, hop);

  relay::StopMessage stop;
  stop.type = relay::StopMessage::Type::Connect;
  stop.peer = relay::Peer{peer, {}};
  // Only one of the two limits is set, so an absent duration has to come back absent, not as zero.
  stop.limit = relay::Limit{std::nullopt, 4096};
  auto s = relay::decode_stop(relay::encode(stop));
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, stop);

  dcutr::HolePunch punch{dcutr::HolePunch::Type::Connect, {ma("/ip4/198.18.0.5/tcp/24256"), ma("/ip4/198.18.0.5/udp/24256/quic-v1")}};
  auto p = dcutr::decode(dcutr::encode(punch));
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, punch);
  auto sync = dcutr::decode(dcutr::encode(dcutr::HolePunch{dcutr::HolePunch::Type::Sync, {}}));
  ASSERT_TRUE(sync);
  EXPECT_EQ(sync->type, dcutr::HolePunch::Type::Sync);
}

TEST(RelayMessage, RefusesWhatAPeerMustNotSend) {
  struct Case {
    const char* what;
    Bytes bytes;
  };
  // A protobuf tag byte is the field number times 8 plus the wire type: 0x08 is field 1 as a
  // varint, 0x12 is field 2 with a length. The truncated case thus announces 10 bytes (0x0a) for
  // field 2 and ends there.
  const std::vector<Case> hop_cases = {
      {"no type", hex("2802")},                   // status only
      {"unknown type", hex("0803")},
      {"type of the wrong wire type", hex("0a0100")},
      {"peer without an id", hex("08011200")},
      {"peer id that is none", hex("080112030a0100")},
      {"truncated", hex("0801120a")},
  };
  for (const auto& c : hop_cases) EXPECT_FALSE(relay::decode_hop(c.bytes)) << c.what;
  // The number that means STATUS in a hop message is refused as the type of a stop message.
  EXPECT_FALSE(relay::decode_stop(hex("0802"))) << "stop type 2";
  EXPECT_FALSE(relay::decode_hop(Bytes(relay::kMaxMessageBytes + 1, 0))) << "oversized";
}

TEST(RelayMessage, HolePunchTypesAndBounds) {
  // 0x64 is 100, so the next case, 0x65, is the number right after CONNECT.
  EXPECT_TRUE(dcutr::decode(hex("0864")));  // CONNECT
  EXPECT_FALSE(dcutr::decode(hex("0865"))) << "type 101";
  EXPECT_FALSE(dcutr::decode(hex("")) ) << "no type";
  dcutr::HolePunch many{dcutr::HolePunch::Type::Connect, {}};
  // Surplus addresses are dropped and the message still decodes. The check needs more addresses
  // here than kMaxAddrs.
  for (int i = 0; i < 40; ++i) many.obs_addrs.push_back(ma("/ip4/10.0.0.1/tcp/1"));
  auto m = dcutr::decode(dcutr::encode(many));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->obs_addrs.size(), dcutr::kMaxAddrs);
}

TEST(RelayMessage, CircuitAddressesNameRelayAndPeer) {
  const std::string relay = std::string("/ip4/127.0.0.1/tcp/4001/p2p/") + kRelayId;
  auto listen = relay::parse_circuit(*Multiaddr::from_string(relay + "/p2p-circuit"));
  ASSERT_TRUE(listen);
  EXPECT_EQ(listen->relay.to_string(), kRelayId);
  // The relay address keeps its own /p2p/ part; only what starts at /p2p-circuit is cut off.
  EXPECT_EQ(listen->relay_addr, *Multiaddr::from_string(relay));
  // Nothing follows /p2p-circuit in the listening form, so no peer is set.
  EXPECT_FALSE(listen->peer);
  auto dial = relay::parse_circuit(*Multiaddr::from_string(relay + "/p2p-circuit/p2p/" + kRelayId));
  ASSERT_TRUE(dial && dial->peer);
  // In order: no relay id before the circuit, no circuit at all, something other than a peer id
  // after it, and a second circuit behind the peer. Each must still parse as a multiaddr, since
  // the loop dereferences that result.
  for (const std::string& bad : {std::string("/ip4/127.0.0.1/tcp/4001/p2p-circuit"), relay,
                                relay + "/p2p-circuit/ip4/1.2.3.4", relay + "/p2p-circuit" + "/p2p/" + kRelayId + "/p2p-circuit"})
    EXPECT_FALSE(relay::parse_circuit(*Multiaddr::from_string(bad))) << bad;
}

}  // namespace
