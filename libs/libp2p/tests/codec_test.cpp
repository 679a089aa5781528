/*
 * Pins the byte and text encodings that peers exchange: varints, protobuf fields, base58, peer
 * ids, keys, multiaddrs and identify records. The tests pair round trips with fixed expected bytes
 * or texts, since a round trip alone would pass if both directions shared a mistake. Lists of
 * malformed input then check that decoding reports an error for each. The printed forms are
 * compared as well, including that a private seed does not show up in them.
 */
#include <gtest/gtest.h>

#include "libp2p/core/codec.hpp"
#include "libp2p/core/multiaddr.hpp"
#include "libp2p/crypto/peer_id.hpp"

using namespace libp2p;

TEST(Varint, RoundTripsAndRefusesBadEncodings) {
  // The values sit where the length changes: 127 takes one byte, 128 two, 16383 still two, 16384
  // three, and 2^63 - 1 fills nine bytes, the most the decoder accepts.
  for (uint64_t v : {0ull, 1ull, 127ull, 128ull, 300ull, 16383ull, 16384ull, (1ull << 63) - 1}) {
    Bytes b = varint::encode(v);
    BytesView in = b;
    auto d = varint::decode(in);
    ASSERT_TRUE(d) << v;
    EXPECT_EQ(*d, v);
    // Decoding advances the view past what it read, so an empty view shows the whole encoding was
    // consumed.
    EXPECT_TRUE(in.empty());
  }
  struct Case { Bytes in; Errc err; };
  // Running out of input and breaking the format are separate errors. 0x81 0x00 carries the value
  // 1, which fits in the single byte 0x01, so it is malformed though complete.
  const Case bad[] = {
      {{}, Errc::Truncated},
      {{0x80}, Errc::Truncated},
      {{0x81, 0x00}, Errc::Malformed},                                          // not minimal
      {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}, Errc::Malformed},  // > 9 bytes
  };
  for (auto& c : bad) {
    BytesView in = c.in;
    auto d = varint::decode(in);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().code, c.err);
  }
}

TEST(Protobuf, RefusesTruncatedAndUnknownWireTypes) {
  // In order: a length of 5 with two bytes left, the group wire type 3, field number 0, and a
  // fixed64 with three of its eight bytes.
  for (Bytes in : {Bytes{0x0a, 0x05, 1, 2}, Bytes{0x0b}, Bytes{0x00, 0x01}, Bytes{0x09, 1, 2, 3}}) {
    pb::Reader r(in);
    Result<std::optional<pb::Field>> f;
    // A clean end is a success holding no field, so the loop stops either there or at an error,
    // and only the error passes the check below.
    do f = r.next(); while (f && *f);
    EXPECT_FALSE(f) << hex(in);
  }
}

TEST(Base58, KnownVectorsAndLeadingZeros) {
  EXPECT_EQ(base58btc_encode(as_bytes("Hello World!")), "2NEpo7TZRRrLZSi2U");
  Bytes z = {0, 0, 1};
  // Each leading zero byte becomes a "1", the digit for zero, and the final byte 1 becomes "2".
  EXPECT_EQ(base58btc_encode(z), "112");
  EXPECT_EQ(*base58btc_decode("112"), z);
  // These four characters are left out of the base58 alphabet because they look alike.
  EXPECT_FALSE(base58btc_decode("0OIl"));
}

TEST(PeerIdText, Ed25519IdsAreIdentityAndBothTextFormsParse) {
  // Peer id and CID forms from the libp2p peer-ids specification.
  auto a = PeerId::from_string("12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA");
  ASSERT_TRUE(a);
  auto b = PeerId::from_string("bafzbeie5745rpv2m6tjyuugywy4d5ewrqgqqhfnf445he3omzpjbx5xqxe");
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(b->to_string(), "QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N");
  // This id is a SHA-256 hash of the key, so the key cannot be recovered from it; an Ed25519 id
  // embeds the key itself.
  EXPECT_FALSE(b->public_key());
  auto key = a->public_key();
  ASSERT_TRUE(key);
  EXPECT_EQ(key->type, KeyType::Ed25519);
  EXPECT_TRUE(a->matches(*key));
  EXPECT_EQ(PeerId::from_string(a->to_cid_string())->to_string(), a->to_string());

  auto kp = Ed25519KeyPair::generate();
  auto id = PeerId::from_public_key(kp.public_key());
  // The bytes ahead of the key are the same for each Ed25519 id, which gives the text a constant
  // start.
  EXPECT_TRUE(id.to_string().starts_with("12D3KooW"));
  EXPECT_EQ(*PeerId::from_string(id.to_string()), id);
  for (const char* bad : {"", "Qm", "12D3KooW", "bafz", "xyz", "QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N0"})
    EXPECT_FALSE(PeerId::from_string(bad)) << bad;
}

TEST(Keys, PrivateKeyProtobufRoundTripAndSignature) {
  auto kp = Ed25519KeyPair::generate();
  Bytes enc = kp.to_protobuf();
  // Two 2-byte field headers plus 64 bytes of data, the 32-byte seed followed by the 32-byte
  // public key.
  ASSERT_EQ(enc.size(), 68u);
  auto back = Ed25519KeyPair::from_protobuf(enc);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->public_bytes(), kp.public_bytes());
  auto sig = kp.sign(as_bytes("msg"));
  EXPECT_TRUE(kp.public_key().verify(as_bytes("msg"), sig));
  EXPECT_FALSE(kp.public_key().verify(as_bytes("msh"), sig));
  enc.back() ^= 1;  // public half no longer matches the seed
  EXPECT_FALSE(Ed25519KeyPair::from_protobuf(enc));
  // No printed form shows the private key: a marker seed must not appear in any encoding.
  std::array<uint8_t, 32> marker;
  marker.fill(0x5a);
  auto marked = Ed25519KeyPair::from_seed(marker);
  std::ostringstream os;
  os << marked << marked.public_key() << PeerId::from_public_key(marked.public_key());
  // The byte 0x5a repeated reads as 5a in hex, Z as raw text and Wlpa in base64, so each search
  // string covers one way of leaking the seed.
  for (const char* form : {"5a5a5a5a", "ZZZZ", "WlpaWl"}) EXPECT_EQ(os.str().find(form), std::string::npos) << os.str();
}

TEST(Keys, PublicKeyProtobufRefusesMalformed) {
  // Tag 0x08 holds the key type and 0x12 the length-prefixed key data; both are required, once
  // each.
  const Bytes cases[] = {
      {0x08, 0x01},                         // no data
      {0x12, 0x00},                         // no type
      {0x08, 0x09, 0x12, 0x00},             // unknown type
      {0x08, 0x01, 0x12, 0x03, 1, 2, 3},    // Ed25519 of 3 bytes
      {0x08, 0x01, 0x08, 0x01, 0x12, 0x00}, // repeated field
      {0x08, 0x01, 0x12, 0x20, 1},          // truncated
  };
  for (auto& c : cases) EXPECT_FALSE(PublicKey::from_protobuf(c)) << hex(c);
}

TEST(MultiaddrCodec, TextAndBinaryRoundTrip) {
  const char* good[] = {
      "/ip4/127.0.0.1/tcp/4001",
      "/ip6/::1/tcp/0",
      "/ip4/1.2.3.4/udp/4001/quic-v1",
      "/dns4/example.com/tcp/443",
      "/dns6/example.com/tcp/443",
      "/dnsaddr/bootstrap.libp2p.io",
      "/ip4/1.2.3.4/tcp/1/p2p/12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA/p2p-circuit",
  };
  for (auto* t : good) {
    auto a = Multiaddr::from_string(t);
    ASSERT_TRUE(a) << t << " " << a.error();
    EXPECT_EQ(a->to_string(), t);
    auto b = Multiaddr::from_bytes(a->to_bytes());
    ASSERT_TRUE(b);
    EXPECT_EQ(*b, *a);
  }
  // The older /ipfs name is accepted on input but printed as /p2p.
  EXPECT_EQ(Multiaddr::from_string("/ipfs/12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA")->to_string(),
            "/p2p/12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA");
  // 04 is ip4 with 7f000001 as its address, 06 is tcp, and 0fa1 is port 4001 in big-endian order.
  EXPECT_EQ(hex(Multiaddr::from_string("/ip4/127.0.0.1/tcp/4001")->to_bytes()), "047f000001060fa1");
  for (const char* bad : {"", "ip4/1.2.3.4", "/ip4/1.2.3", "/tcp/65536", "/tcp", "/foo/1", "/dns4/", "/p2p/xyz"})
    EXPECT_FALSE(Multiaddr::from_string(bad)) << bad;
  // A short ip4 value, an unknown code, then three dns names (0x35): one cut short, one empty, and
  // one holding a slash, which would split into two components when printed.
  const Bytes bad_bin[] = {{0x04, 127, 0}, {0x99, 0x01}, {0x35, 0x05, 'a'}, {0x35, 0x00}, {0x35, 0x01, '/'}};
  for (auto& b : bad_bin) EXPECT_FALSE(Multiaddr::from_bytes(b)) << hex(b);
}

#include "libp2p/protocol/identify.hpp"

TEST(PrintedForms, RecordsPrintNamedFieldsAndEscapedTexts) {
  identify::IdentifyInfo info;
  info.agent_version = "a\"b\n";
  info.protocols = {"/x"};
  info.listen_addrs = {*Multiaddr::from_string("/ip4/127.0.0.1/tcp/1")};
  std::ostringstream os;
  os << info;
  // The has_ flags stay false although both lists are filled, since they are separate fields that
  // filling a list does not touch.
  EXPECT_EQ(os.str(),
            "IdentifyInfo { protocol_version: None, agent_version: Some(\"a\\\"b\\n\"), public_key: None, "
            "listen_addrs: [/ip4/127.0.0.1/tcp/1], protocols: [\"/x\"], observed_addr: None, "
            "has_listen_addrs: false, has_protocols: false }");
  std::ostringstream e;
  e << Error{Errc::WrongPeerId, "12D3\x01"};
  EXPECT_EQ(e.str(), "Error { code: WrongPeerId, detail: \"12D3\\u{01}\" }");
}

TEST(IdentifyCodec, RoundTripsAndSkipsUnknownAddresses) {
  identify::IdentifyInfo info;
  info.protocol_version = "/ipfs/id/1.0.0";
  info.agent_version = "x";
  info.public_key = Ed25519KeyPair::generate().public_key();
  info.listen_addrs = {*Multiaddr::from_string("/ip4/1.2.3.4/tcp/5")};
  info.protocols = {"/a", "/b"};
  info.observed_addr = *Multiaddr::from_string("/ip6/::1/tcp/7");
  Bytes enc = identify::encode(info);
  // A listen address with an unknown protocol code (0x7777) is skipped, not fatal.
  pb::Writer w;
  Bytes unknown = varint::encode(0x7777);
  w.bytes_field(2, unknown);
  // Protobuf lets a repeated field continue later in the message, so appending the encoded field
  // adds one more listen address.
  enc.insert(enc.end(), w.bytes().begin(), w.bytes().end());
  auto back = identify::decode(enc);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->listen_addrs, info.listen_addrs);
  EXPECT_EQ(back->protocols, info.protocols);
  EXPECT_EQ(back->observed_addr, info.observed_addr);
  EXPECT_EQ(back->public_key, info.public_key);
  EXPECT_FALSE(identify::decode(Bytes{0x0a, 0x03, 0x08}));  // truncated / malformed key
  Bytes many;
  // Each entry is valid by itself; the number of them is what must be refused, and with Oversized,
  // so callers can tell it from damaged input.
  for (int i = 0; i < 300; ++i) {
    pb::Writer p;
    p.string_field(3, "/p");
    many.insert(many.end(), p.bytes().begin(), p.bytes().end());
  }
  auto over = identify::decode(many);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().code, Errc::Oversized);
}
