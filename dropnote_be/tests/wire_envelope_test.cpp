/*
 * Checks the CBOR wire form of Encrypted, a nonce plus a list of message bytes. A fixed example
 * pins the encoder's bytes, and a table of hand-built inputs pins which deviations the decoder
 * accepts and which error kind the others give. envelope_of_size builds inputs that meet the
 * request and response size limits exactly. The last test feeds the table and some large inputs to
 * EnvelopeDecoder in parts, by append and then finish, and holds the result against
 * decode_encrypted on the whole input.
 */
#include <gtest/gtest.h>

#include "library/p2p_node/wire/envelope.hpp"
#include "wire_test_support.hpp"

namespace dropnote {
namespace {

using testing::cbor_text;
using testing::concat;
using testing::from_hex;
using testing::outcome_kind;
using testing::to_hex;

// A map of three (a3): "nonce" 05, "message" as an array of four (84) and "_type" as an empty
// array (80). Message values up to 0x17 take one octet, larger ones a leading 0x18, so 00 17 18 ff
// becomes 00 17 1818 18ff.
const char* const kExampleHex = "a3656e6f6e636505676d657373616765840017181818ff655f7479706580";

TEST(EncryptedEnvelope, EncodesTheExampleByteForByte) {
  const Encrypted e{5, {0x00, 0x17, 0x18, 0xff}};
  EXPECT_EQ(to_hex(encode_encrypted(e)), kExampleHex);
  auto back = decode_encrypted(from_hex(kExampleHex), MessageDirection::Request);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, e);

  // A thousand-byte message is introduced by 0x99 0x03 0xe8.
  const auto big = encode_encrypted(Encrypted{0, std::vector<std::uint8_t>(1000, 0x30)});
  // The array header sits at offset 16: 1 byte for the map, 6 for the "nonce" text, 1 for nonce 0
  // and 8 for the "message" text.
  EXPECT_EQ(to_hex(std::span(big).subspan(16, 3)), "9903e8");
}

struct DecodingCase {
  const char* name;
  std::vector<std::uint8_t> in;
  const char* outcome;
};

// An "ok" row must stand for nonce 5 and message 00 17 18 ff, the value DecodingRules compares
// with. Tolerance differs by field: the nonce may use a wider integer form, while a message
// element in three octets (190005) is refused. In the row with count 0x7fffffff a text follows the
// element 00, yet UnexpectedEnd is expected, so the count has to be weighed against the remaining
// input first.
std::vector<DecodingCase> decoding_rule_cases() {
  const auto nonce = concat({cbor_text("nonce"), from_hex("05")});
  const auto message = concat({cbor_text("message"), from_hex("840017181818ff")});
  const auto type = concat({cbor_text("_type"), from_hex("80")});
  return {
      {"keys in another order", concat({from_hex("a3"), type, message, nonce}), "ok"},
      {"an extra key", concat({from_hex("a4"), nonce, cbor_text("padding"), from_hex("a1616182f6f5"), message, type}), "ok"},
      {"indefinite map", concat({from_hex("bf"), message, type, nonce, from_hex("ff")}), "ok"},
      {"indefinite message",
       concat({from_hex("a3"), nonce, cbor_text("message"), from_hex("9f0017181818ffff"), type}), "ok"},
      {"nonce in a wider form than needed", concat({from_hex("a3"), cbor_text("nonce"), from_hex("1b0000000000000005"), message, type}), "ok"},
      {"without _type", concat({from_hex("a2"), nonce, message}), "MissingField"},
      {"without nonce", concat({from_hex("a2"), message, type}), "MissingField"},
      {"_type as null", concat({from_hex("a3"), nonce, message, cbor_text("_type"), from_hex("f6")}), "WrongType"},
      {"_type as indefinite empty array", concat({from_hex("a3"), nonce, message, cbor_text("_type"), from_hex("9fff")}), "WrongType"},
      {"_type not empty", concat({from_hex("a3"), nonce, message, cbor_text("_type"), from_hex("8100")}), "WrongType"},
      {"message element in three octets",
       concat({from_hex("a3"), nonce, cbor_text("message"), from_hex("840017190005 18ff"), type}), "WrongType"},
      {"message as a byte string", concat({from_hex("a3"), nonce, cbor_text("message"), from_hex("440017 18ff"), type}), "WrongType"},
      {"nonce given twice", concat({from_hex("a4"), nonce, message, nonce, type}), "DuplicateField"},
      {"negative nonce", concat({from_hex("a3"), cbor_text("nonce"), from_hex("20"), message, type}), "WrongType"},
      {"a byte after the item", concat({from_hex(kExampleHex), from_hex("00")}), "TrailingData"},
      {"message count beyond the input",
       concat({from_hex("a3"), nonce, cbor_text("message"), from_hex("9a7fffffff00"), type}), "UnexpectedEnd"},
      {"key that is not a text", concat({from_hex("a4"), from_hex("0000"), nonce, message, type}), "WrongType"},
      {"record as an array", from_hex("8305840017181818ff80"), "WrongType"},
      {"the example", from_hex(kExampleHex), "ok"},
  };
}

TEST(EncryptedEnvelope, DecodingRules) {
  const Encrypted expected{5, {0x00, 0x17, 0x18, 0xff}};
  for (const auto& c : decoding_rule_cases()) {
    auto got = decode_encrypted(c.in, MessageDirection::Request);
    EXPECT_EQ(outcome_kind(got), c.outcome) << c.name;
    if (got) {
      EXPECT_EQ(*got, expected) << c.name;
    }
  }
  // Every proper prefix of a valid envelope fails.
  const auto full = from_hex(kExampleHex);
  for (std::size_t cut = 0; cut < full.size(); ++cut)
    EXPECT_FALSE(decode_encrypted(std::span(full).first(cut), MessageDirection::Request)) << cut;
}

// An envelope whose encoding is exactly `size` bytes (size >= 30 and even).
std::vector<std::uint8_t> envelope_of_size(std::size_t size) {
  // a3, "nonce" 00, "message" 9a+4 bytes, elements, "_type" 80: 28 bytes around the elements.
  const std::size_t elements = size - 28;
  // The 28 bytes hold only for more than 65535 elements, where the array count takes four bytes; a
  // shorter message gets a shorter header. For size 1048577 there are 1048549 element octets:
  // 524274 pairs and one single.
  std::vector<std::uint8_t> message(elements / 2, 0xff);  // two octets each
  if (elements % 2) message.push_back(0x01);              // ... and one of one octet
  auto out = encode_encrypted(Encrypted{0, message});
  return out;
}

TEST(EncryptedEnvelope, SizeLimitsOfTheTwoDirections) {
  const auto at_request_limit = envelope_of_size(kRequestSizeLimit);
  ASSERT_EQ(at_request_limit.size(), kRequestSizeLimit);
  EXPECT_TRUE(decode_encrypted(at_request_limit, MessageDirection::Request));

  const auto over = envelope_of_size(kRequestSizeLimit + 1);
  ASSERT_EQ(over.size(), 1048577u);
  auto refused = decode_encrypted(over, MessageDirection::Request);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), WireDecodeError::Kind::TooLarge);
  // What a transport that cuts at the limit hands over fails as well.
  EXPECT_EQ(outcome_kind(decode_encrypted(std::span(over).first(kRequestSizeLimit), MessageDirection::Request)),
            "UnexpectedEnd");
  EXPECT_TRUE(decode_encrypted(over, MessageDirection::Response));

  const auto ten_mib = envelope_of_size(kResponseSizeLimit);
  ASSERT_EQ(ten_mib.size(), 10485760u);
  auto decoded = decode_encrypted(ten_mib, MessageDirection::Response);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->message.size(), (kResponseSizeLimit - 28) / 2);
  std::vector<std::uint8_t> larger = ten_mib;
  larger.push_back(0);
  // The extra byte is trailing data as well, but the size limit takes precedence.
  EXPECT_EQ(outcome_kind(decode_encrypted(larger, MessageDirection::Response)), "TooLarge");
}

TEST(EncryptedEnvelope, LargeMessagesRoundTripWithEveryByteValue) {
  std::vector<std::uint8_t> message(524288 + 16);
  std::uint32_t x = 12345;
  for (auto& b : message) {
    x = x * 1103515245 + 12345;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  const Encrypted e{(std::uint64_t{1} << 63) - 1, message};
  const auto wire = encode_encrypted(e);
  // The length alone does not ensure this: 524304 elements of two octets would make 1048608 bytes,
  // past the limit of 1048576. Values below 0x18 take one octet, which brings evenly spread bytes
  // to about 1.9 octets each.
  EXPECT_LT(wire.size(), kRequestSizeLimit);
  auto back = decode_encrypted(wire, MessageDirection::Request);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, e);
}

// Whatever the parts, the decoder that takes them as they arrive gives what the whole input
// decodes to: the same value, or a failure of the same kind.
TEST(EnvelopeDecoder, GivesWhatTheWholeInputGivesHoweverItIsSplit) {
  std::vector<DecodingCase> cases = decoding_rule_cases();
  std::vector<std::uint8_t> random(524288 + 16);
  std::uint32_t x = 99;
  for (auto& b : random) {
    x = x * 1103515245 + 12345;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  const auto chunk = encode_encrypted(Encrypted{77, random});
  cases.push_back({"a full chunk", chunk, "ok"});
  // Every element 0x18 0x18: each part boundary may fall between an element's two octets.
  cases.push_back({"runs of 0x18", encode_encrypted(Encrypted{3, std::vector<std::uint8_t>(70000, 0x18)}), "ok"});
  auto bad = chunk;
  bad[bad.size() / 2] = 0x19;  // an element in three octets, or a value 0x19 after a 0x18: both wrong
  // With 0x00 in front, 0x19 starts an element whichever way the earlier bytes pair up: the 0x00
  // either completes a 0x18 pair or is an element of its own.
  bad[bad.size() / 2 - 1] = 0x00;
  cases.push_back({"a bad element halfway", bad, "WrongType"});
  cases.push_back({"cut inside the message", std::vector<std::uint8_t>(chunk.begin(), chunk.begin() + 600000), "UnexpectedEnd"});
  cases.push_back({"beyond the limit", envelope_of_size(kRequestSizeLimit + 1), "TooLarge"});
  cases.push_back({"at the limit", envelope_of_size(kRequestSizeLimit), "ok"});

  // The encoder's layout is decoded as it comes, from its first part on; another is kept whole.
  for (const auto& [in, as_it_arrives] : {std::pair{chunk, true}, std::pair{cases.front().in, false}}) {
    // Forty bytes reach past the first 22 of chunk, which end with the array header, into its
    // elements. The other input starts with "_type" and is only 30 bytes long, hence the min.
    EnvelopeDecoder decoder(MessageDirection::Request);
    decoder.append(std::span(in).first(std::min<std::size_t>(in.size(), 40)));
    EXPECT_EQ(decoder.decodes_as_it_arrives(), as_it_arrives);
  }

  std::uint32_t seed = 1;
  // Returns rising cut positions that end exactly at size, for parts of 1 to 70000 bytes. The seed
  // carries over between calls, so the splits vary but a run is repeatable. The first step from
  // seed 1 gives 40655, which a 30-byte input clamps to a single part.
  auto random_split = [&](std::size_t size) {
    std::vector<std::size_t> cuts;
    for (std::size_t at = 0; at < size;) {
      seed = seed * 1103515245 + 12345;
      at += 1 + (seed >> 8) % 70000;
      cuts.push_back(std::min(at, size));
    }
    return cuts;
  };
  for (const auto& c : cases) {
    const auto whole = decode_encrypted(c.in, MessageDirection::Request);
    ASSERT_EQ(outcome_kind(whole), c.outcome) << c.name;
    std::vector<std::vector<std::size_t>> splits;
    for (std::size_t step : {std::size_t{1}, std::size_t{7}, std::size_t{64}, std::size_t{65}, std::size_t{65536}}) {
      // On the megabyte inputs, one-byte parts would mean about a million appends per case.
      if (step == 1 && c.in.size() > 4096) continue;
      std::vector<std::size_t> cuts;
      // Running up to size + step and clamping adds the short last part without repeating the end:
      // 30 bytes in steps of 7 give 7, 14, 21, 28, 30.
      for (std::size_t at = step; at < c.in.size() + step; at += step) cuts.push_back(std::min(at, c.in.size()));
      splits.push_back(cuts);
    }
    for (int r = 0; r < 3; ++r) splits.push_back(random_split(c.in.size()));
    for (const auto& cuts : splits) {
      EnvelopeDecoder decoder(MessageDirection::Request);
      std::size_t from = 0;
      for (std::size_t to : cuts) {
        decoder.append(std::span(c.in).subspan(from, to - from));
        from = to;
      }
      // size() has to count each byte handed over, including those appended after the limit was
      // passed or an element was refused.
      EXPECT_EQ(decoder.size(), c.in.size());
      const auto parts = decoder.finish();
      EXPECT_EQ(outcome_kind(parts), c.outcome) << c.name << " in parts of up to " << cuts.front();
      if (parts && whole) {
        EXPECT_TRUE(*parts == *whole) << c.name;
      }
    }
  }
}

}  // namespace
}  // namespace dropnote
