// AutoNAT v2 messages: the wire bytes of each kind, and what decoding refuses or drops.
#include <gtest/gtest.h>

#include "libp2p/protocol/autonat/message.hpp"

using namespace libp2p;
using namespace libp2p::autonat;

namespace {

Multiaddr ma(std::string_view s) { return *Multiaddr::from_string(s); }

TEST(AutonatMessage, WireBytesAndRoundTrips) {
  // The nonce is a little-endian fixed64 (tag 0x11 inside the request, 0x09 in a dial-back).
  DialRequest req{{ma("/ip4/198.18.0.5/tcp/4001")}, 0x0102030405060708ull};
  Bytes bytes = encode(Message(req));
  // The expected bytes are built by hand, so an error made by both encoder and decoder would still
  // show. The address takes 8 bytes (1 + 4 for ip4, 1 + 2 for tcp), which makes inner 2 + 8 + 9 =
  // 19 bytes; both lengths stay below 128 and so fit a one-byte varint.
  Bytes addr = ma("/ip4/198.18.0.5/tcp/4001").to_bytes();
  Bytes inner{0x0a, static_cast<uint8_t>(addr.size())};
  inner.insert(inner.end(), addr.begin(), addr.end());
  inner.insert(inner.end(), {0x11, 8, 7, 6, 5, 4, 3, 2, 1});
  Bytes want{0x0a, static_cast<uint8_t>(inner.size())};
  want.insert(want.end(), inner.begin(), inner.end());
  EXPECT_EQ(bytes, want);
  EXPECT_EQ(encode(DialBack{0x0102030405060708ull}), (Bytes{0x09, 8, 7, 6, 5, 4, 3, 2, 1}));

  // One message of each kind, with the data response filled to its largest chunk.
  const Message all[] = {req, DialResponse{ResponseStatus::Ok, 1, DialStatus::Ok},
                         DialDataRequest{0, 30000}, DialDataResponse{Bytes(kMaxDialDataChunk, 7)}};
  for (const auto& m : all) {
    auto back = decode_message(encode(m));
    ASSERT_TRUE(back) << m.index();
    EXPECT_EQ(*back, m);
  }
  auto db = decode_dial_back(encode(DialBack{77}));
  ASSERT_TRUE(db);
  EXPECT_EQ(db->nonce, 77u);
  EXPECT_TRUE(decode_dial_back_response(encode(DialBackResponse{})));
}

TEST(AutonatMessage, DecodingIsBounded) {
  DialRequest many;
  // Surplus addresses are cut off, and the request still decodes instead of failing as a whole.
  for (int i = 0; i < 15; ++i) many.addrs.push_back(ma("/ip4/198.18.0." + std::to_string(i) + "/tcp/1"));
  auto back = decode_message(encode(Message(many)));
  ASSERT_TRUE(back);
  EXPECT_EQ(std::get<DialRequest>(*back).addrs.size(), kMaxDialRequestAddrs);

  pb::Writer inner;
  inner.bytes_field(1, Bytes{0xff, 0x01});  // not a multiaddr: dropped
  inner.bytes_field(1, ma("/ip4/1.2.3.4/tcp/1").to_bytes());
  pb::Writer outer;
  outer.bytes_field(1, inner.bytes());
  auto lenient = decode_message(outer.bytes());
  ASSERT_TRUE(lenient);
  EXPECT_EQ(std::get<DialRequest>(*lenient).addrs.size(), 1u);

  // Field 2 as a varint has tag 0x10, where the nonce needs the fixed64 tag 0x11; the wrong wire
  // type fails the whole message, unlike a bad address.
  pb::Writer nonce_as_varint;
  nonce_as_varint.varint_field(2, 5);
  pb::Writer bad_nonce;
  bad_nonce.bytes_field(1, nonce_as_varint.bytes());
  pb::Writer unknown_only;
  unknown_only.varint_field(9, 1);
  // A status of 3 is refused, while the default response in the round-trip test is accepted.
  pb::Writer failed_back;
  failed_back.varint_field(1, 3);
  EXPECT_FALSE(decode_message(Bytes{})) << "a message needs a kind";
  EXPECT_FALSE(decode_message(unknown_only.bytes()));
  EXPECT_FALSE(decode_message(bad_nonce.bytes()));
  EXPECT_FALSE(decode_message(Bytes(kMaxMessageBytes + 1, 0)));
  // The length says 5 bytes but one follows.
  EXPECT_FALSE(decode_message(Bytes{0x0a, 0x05, 0x11}));  // truncated
  // A fixed64 needs 8 bytes and only three follow the tag.
  EXPECT_FALSE(decode_dial_back(Bytes{0x09, 1, 2, 3}));
  EXPECT_FALSE(decode_dial_back_response(failed_back.bytes()));
}

}  // namespace
