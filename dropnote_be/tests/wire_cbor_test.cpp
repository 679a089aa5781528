/*
 * Checks the CBOR writer and reader against fixed hex inputs, round trips and a plain reference
 * decoder. The table tests give each input to a fresh reader and compare the kind of outcome;
 * where reading succeeds, many also compare the value and require finish() to find nothing left
 * over. Byte arrays are tested hardest because they have several vector paths: the tests select
 * one with set_wire_simd_for_testing, a setting that outlasts the call, and expect the same bytes,
 * values and error positions from each. The last tests cover skipping of nested items and records
 * read by field name.
 */
#include <gtest/gtest.h>

#include "library/debug_format/debug_format.hpp"
#include "library/p2p_node/wire/cbor.hpp"
#include "wire_test_support.hpp"

namespace dropnote {
namespace {

using testing::from_hex;
using testing::outcome_kind;
using testing::to_hex;

// The values sit on both sides of each size step. 23 still fits into the head byte (17), while 24
// needs one more byte (18 18); 255 and 256, 65535 and 65536, and the two values around 2^32 do the
// same for the longer forms.
TEST(CborWriter, HeadsAreTheShortestForm) {
  struct Case {
    std::uint64_t value;
    const char* hex;
  };
  const Case cases[] = {
      {0, "00"},          {23, "17"},         {24, "1818"},           {255, "18ff"},
      {256, "190100"},    {65535, "19ffff"},  {65536, "1a00010000"},  {4294967295, "1affffffff"},
      {4294967296, "1b0000000100000000"},     {~std::uint64_t{0}, "1bffffffffffffffff"},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> out;
    CborWriter(out).uint(c.value);
    EXPECT_EQ(to_hex(out), c.hex) << c.value;
    CborReader r(out);
    auto back = r.read_uint();
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, c.value);
    EXPECT_TRUE(r.finish());
  }
  std::vector<std::uint8_t> out;
  CborWriter w(out);
  w.array(1000);
  w.array(4627);
  w.map(5);
  w.boolean(false);
  w.boolean(true);
  w.text("Ok");
  w.byte_string(std::vector<std::uint8_t>(1568, 7));
  // The 15 bytes are 99 03e8, 99 1213, a5, f4, f5, 62 4f6b and 59 0620, where 0620 is the length
  // 1568. The check ends with the head of the byte string, before its content.
  EXPECT_EQ(to_hex(std::span(out).first(15)), "9903e8991213a5f4f5624f6b590620");
}

TEST(CborWriter, ByteArraysTakeOneOctetBelow24AndTwoOtherwise) {
  std::vector<std::uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
  std::vector<std::uint8_t> out;
  CborWriter(out).byte_array(all);
  // 3 bytes of head (99 01 00), 24 values of one octet and 232 values of two give 491.
  EXPECT_EQ(out.size(), 3 + 24 + 2 * 232);
  EXPECT_EQ(to_hex(std::span(out).first(5)), "9901000001");
  // Offset 26 is the value 23, written as 17; from 24 on each value has 18 in front, so 18 18 and
  // 18 19 follow.
  EXPECT_EQ(to_hex(std::span(out).subspan(3 + 23, 5)), "1718181819");
  CborReader r(out);
  auto back = r.read_byte_array();
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, all);
  EXPECT_TRUE(r.finish());
}

TEST(CborWriter, ByteArraysAreWrittenAlikeOnEveryVectorPath) {
  // Lengths around each path's block (8 and 32 bytes) so that every tail is taken, with bytes
  // all below 24, all above, and mixed.
  const std::size_t lengths[] = {0, 1, 7, 8, 9, 31, 32, 33, 39, 40, 63, 64, 65, 100, 1000, 4099};
  // The fixed start value makes a failure repeatable. The result is taken from the high bits
  // because the low bits of such a generator repeat after few steps. The state runs on from path
  // to path, so the paths see different data and each is compared with its own expected bytes.
  std::uint32_t x = 12345;
  auto next = [&x] { return x = x * 1103515245u + 12345u, static_cast<std::uint8_t>(x >> 23); };
  for (auto most : {WireSimd::avx512, WireSimd::ssse3, WireSimd::portable}) {
    set_wire_simd_for_testing(most);
    for (std::size_t n : lengths) {
      for (int pattern = 0; pattern < 3; ++pattern) {
        std::vector<std::uint8_t> data(n);
        // Pattern 0 gives 0 to 23, so each element takes one octet; pattern 1 gives 24 to 255, so
        // each takes two; pattern 2 mixes them.
        for (auto& b : data) b = pattern == 0 ? next() % 24 : pattern == 1 ? 24 + next() % 232 : next();
        // The expected bytes are put together one value at a time, without byte_array, so that a
        // mistake in a vector path cannot show up on both sides.
        std::vector<std::uint8_t> expected;
        CborWriter(expected).array(n);
        for (std::uint8_t b : data) {
          if (b >= 24) expected.push_back(0x18);
          expected.push_back(b);
        }
        std::vector<std::uint8_t> out;
        CborWriter(out).byte_array(data);
        ASSERT_EQ(to_hex(out), to_hex(expected)) << "path " << static_cast<int>(most) << " length " << n << " pattern " << pattern;
        CborReader r(out);
        auto back = r.read_byte_array();
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, data);
      }
    }
  }
  // The setting would otherwise stay at portable for the tests that run after this one in the same
  // process.
  set_wire_simd_for_testing(WireSimd::avx512);
}

// In 84 00 17 1818 18ff the four elements are 0, 23, 24 and 255. The reader also takes 18 05 for
// 5, although the writer would use one octet. A count larger than the bytes that follow is
// reported as an unexpected end, and an element that is no unsigned integer of at most two octets
// as a wrong type.
TEST(CborReader, ByteArrayElementsAndLengths) {
  struct Case {
    const char* name;
    const char* hex;
    const char* outcome;
    const char* value_hex;
  };
  const Case cases[] = {
      {"definite", "8400171818 18ff", "ok", "001718ff"},
      {"indefinite", "9f00171818 18ffff", "ok", "001718ff"},
      {"two-octet form of a small value", "811805", "ok", "05"},
      {"empty", "80", "ok", ""},
      {"empty indefinite", "9fff", "ok", ""},
      {"three-octet element", "81190005", "WrongType", ""},
      {"negative element", "8120", "WrongType", ""},
      {"byte string instead", "4400171818", "WrongType", ""},
      {"text element", "816161", "WrongType", ""},
      {"count past the end", "850102", "UnexpectedEnd", ""},
      {"huge count is refused before allocating", "9bffffffffffffffff00", "UnexpectedEnd", ""},
      {"huge 32-bit count", "9a7fffffff00", "UnexpectedEnd", ""},
      {"two-octet element cut", "8118", "UnexpectedEnd", ""},
      {"indefinite without break", "9f0001", "UnexpectedEnd", ""},
      {"indefinite with element cut", "9f0118", "UnexpectedEnd", ""},
      {"reserved additional information", "9c", "InvalidHead", ""},
  };
  for (const auto& c : cases) {
    const auto in = from_hex(c.hex);
    CborReader r(in);
    auto got = r.read_byte_array();
    EXPECT_EQ(outcome_kind(got), c.outcome) << c.name;
    if (got) {
      EXPECT_EQ(to_hex(*got), c.value_hex) << c.name;
      EXPECT_TRUE(r.finish()) << c.name;
    }
  }
}

TEST(CborReader, ByteArrayFaultsDeepInsideALongArrayAreFoundWhereTheyAre) {
  std::vector<std::uint8_t> data(5000);
  // 31 is odd, so any 256 neighbouring elements hold every byte value once, and one-octet and
  // two-octet elements alternate in irregular runs.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 31);
  std::vector<std::uint8_t> good;
  CborWriter(good).byte_array(data);
  {
    CborReader r(good);
    auto back = r.read_byte_array();
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, data);
  }
  // A bad element near the end, behind thousands of good ones.
  auto bad = good;
  // The last value is 4999 * 31 mod 256 = 89, written as 18 59, so this is the 18 in front of it.
  // 19 announces a two-byte integer, which is not a byte value.
  bad[bad.size() - 2] = 0x19;
  CborReader r(bad);
  auto got = r.read_byte_array();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), WireDecodeError::Kind::WrongType);
  // The error points at the head of the bad element, not at the start of the array or of a block.
  EXPECT_EQ(got.error().offset(), bad.size() - 2);
  // Every truncation fails, none reads past the end (ASan watches).
  for (std::size_t cut = 0; cut < good.size(); cut += 97) {
    // Each prefix gets a vector of its own, so that its memory ends at the cut; a view into the
    // full array would hide a read past the end.
    std::vector<std::uint8_t> prefix(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(cut));
    CborReader p(prefix);
    EXPECT_FALSE(p.read_byte_array()) << cut;
  }
}

// Element-by-element reading of a definite array of byte values: what the decoder must agree with.
WireResult<std::vector<std::uint8_t>> read_byte_values_one_by_one(std::span<const std::uint8_t> in) {
  CborReader head(in);
  auto array = head.begin_array();
  if (!array) return std::unexpected(array.error());
  std::size_t p = head.offset();
  std::vector<std::uint8_t> out;
  // The count is dereferenced here, so the input must be a definite array; an indefinite one has
  // no count to give.
  for (std::uint64_t k = 0; k < *array->remaining; ++k) {
    if (p == in.size()) return std::unexpected(WireDecodeError(WireDecodeError::Kind::UnexpectedEnd, p, ""));
    // Values below 24 are their own octet.
    if (in[p] < 0x18) {
      out.push_back(in[p++]);
    } else if (in[p] == 0x18 && p + 1 < in.size()) {
      out.push_back(in[p + 1]);
      p += 2;
    } else {
      // An 18 with nothing after it is an unexpected end, and any other head a wrong type. Both
      // report the position of the element's first octet, not of the missing one.
      return std::unexpected(WireDecodeError(in[p] == 0x18 ? WireDecodeError::Kind::UnexpectedEnd : WireDecodeError::Kind::WrongType, p, ""));
    }
  }
  return out;
}

void check_byte_values_against_one_by_one_reading() {
  // Values drawn, in every other round, so that runs of 0x18 of every length and parity, and 0x18
  // values, are common; in the others uniformly, as ciphertext is: most blocks then hold no 0x18
  // after another, and the few that do sit between them.
  std::uint64_t x = 88172645463325252ULL;
  // The generator starts from the same value in each call, so every vector path is given the same
  // 600 rounds.
  auto next = [&] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  for (int round = 0; round < 600; ++round) {
    // 60 to 459 values, so the head takes two bytes below 256 values and three from there on.
    const std::size_t n = 60 + next() % 400;
    std::vector<std::uint8_t> values(n);
    for (auto& v : values) {
      const auto r = round % 2 == 0 ? next() % 8 : 7;
      // In even rounds three of eight values are 24, written as 18 18, so neighbours join into
      // long runs in which only counting from the start tells a prefix from a value. Odd rounds
      // fix r at 7, which always takes the last, uniform choice.
      v = r < 3 ? 24 : r < 5 ? static_cast<std::uint8_t>(next() % 24) : static_cast<std::uint8_t>(next());
    }
    std::vector<std::uint8_t> wire;
    CborWriter(wire).byte_array(values);
    // Taken before more bytes are added: damage and cuts are placed within this length, and a good
    // read must stop exactly here.
    const std::size_t body = wire.size();
    wire.insert(wire.end(), {0x65, '_', 't', 'y', 'p', 'e'});  // what follows the array in an envelope
    // Damage some: a byte above 0x18 where an element may begin, or the array cut short.
    if (round % 3 == 1) wire[3 + next() % (body - 3)] = static_cast<std::uint8_t>(0x19 + next() % 0xe6);
    // Keeps at least 3 bytes, so the head stays whole, and at most body - 1, so at least one octet
    // of the array is lost together with all that followed it.
    if (round % 3 == 2) wire.resize(3 + next() % (body - 3));
    // Damage does not always cause a failure: a changed octet that follows an 18 is merely another
    // value. The reference therefore decides what each round should give.
    const auto expected = read_byte_values_one_by_one(wire);
    CborReader r(wire);
    const auto got = r.read_byte_array();
    ASSERT_EQ(got.has_value(), expected.has_value()) << "round " << round;
    if (got) {
      ASSERT_EQ(*got, *expected) << "round " << round;
      // Only the undamaged rounds can be held against the original values and length; a damaged
      // array may still decode, to something else.
      if (round % 3 == 0) {
        EXPECT_EQ(*got, values);
        EXPECT_EQ(r.offset(), body);
      }
    } else {
      EXPECT_EQ(got.error().kind(), expected.error().kind()) << "round " << round;
      EXPECT_EQ(got.error().offset(), expected.error().offset()) << "round " << round;
    }
  }
}

TEST(CborReader, BlockwiseByteValuesAgreeWithElementByElementReading) {
  // Each vector path the processor has, and the portable one that processors without them take.
  for (auto most : {WireSimd::avx512, WireSimd::ssse3, WireSimd::portable}) {
    set_wire_simd_for_testing(most);
    check_byte_values_against_one_by_one_reading();
  }
  std::vector<std::uint8_t> data(1000);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 37);
  std::vector<std::uint8_t> portable, fast;
  // The loop above ends with the portable path selected, and this write depends on it; the vector
  // path is chosen only after it.
  CborWriter(portable).byte_array(data);
  set_wire_simd_for_testing(WireSimd::avx512);
  CborWriter(fast).byte_array(data);
  EXPECT_EQ(to_hex(portable), to_hex(fast));
}

// Arrays must be definite, but a byte string may come in chunks whose lengths are added up: 2 + 2
// fits the four bytes, 2 + 3 and 2 + 1 do not. A chunk must itself be a definite byte string, so a
// nested indefinite one or a text is an invalid head.
TEST(CborReader, FixedSizeValues) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> in;
    bool as_byte_string;
    const char* outcome;
  };
  const auto four = from_hex("01020304");
  const Case cases[] = {
      {"array of four", from_hex("8401020304"), false, "ok"},
      {"array of three", from_hex("83010203"), false, "WrongLength"},
      {"array of five", from_hex("850102030405"), false, "WrongLength"},
      {"indefinite array", from_hex("9f01020304ff"), false, "WrongType"},
      {"bytes for an array", from_hex("4401020304"), false, "WrongType"},
      {"byte string of four", from_hex("4401020304"), true, "ok"},
      {"byte string of three", from_hex("43010203"), true, "WrongLength"},
      {"indefinite byte string in chunks", from_hex("5f4201024203 04ff"), true, "ok"},
      {"indefinite with an empty chunk", from_hex("5f4044010203 04ff"), true, "ok"},
      {"chunks too long together", from_hex("5f420102430304 05ff"), true, "WrongLength"},
      {"chunks too short together", from_hex("5f42010241 03ff"), true, "WrongLength"},
      {"nested indefinite chunk", from_hex("5f5f4401020304ffff"), true, "InvalidHead"},
      {"text chunk", from_hex("5f6401020304ff"), true, "InvalidHead"},
      {"array for a byte string", from_hex("8401020304"), true, "WrongType"},
      {"byte string cut", from_hex("44010203"), true, "UnexpectedEnd"},
      {"chunk cut", from_hex("5f440102"), true, "UnexpectedEnd"},
  };
  for (const auto& c : cases) {
    std::array<std::uint8_t, 4> out{};
    CborReader r(c.in);
    auto got = c.as_byte_string ? r.read_byte_string_exact(out) : r.read_byte_array_exact(out);
    EXPECT_EQ(outcome_kind(got), c.outcome) << c.name;
    if (got) {
      // The output is compared only after success; the rows make no claim about what a failed read
      // leaves in it.
      EXPECT_EQ(to_hex(out), to_hex(four)) << c.name;
      EXPECT_TRUE(r.finish()) << c.name;
    }
  }
}

// Each chunk has to be valid by itself. In 7f 61c3 61a9 ff the chunks would join to a proper
// two-byte character, yet the text is refused, because the first chunk ends in the middle of it.
TEST(CborReader, TextsMustBeUtf8InEveryChunk) {
  struct Case {
    const char* name;
    const char* hex;
    const char* outcome;
    std::string value;
  };
  const Case cases[] = {
      {"ascii", "626331", "ok", "c1"},
      {"two-byte character", "62c3a9", "ok", "\xc3\xa9"},
      {"four-byte character", "64f09f9880", "ok", "\xf0\x9f\x98\x80"},
      {"indefinite", "7f616361 31ff", "ok", "c1"},
      {"broken sequence", "62c328", "InvalidUtf8", ""},
      {"overlong slash", "62c0af", "InvalidUtf8", ""},
      {"surrogate", "63eda080", "InvalidUtf8", ""},
      {"above U+10FFFF", "64f4908080", "InvalidUtf8", ""},
      {"lone continuation", "6180", "InvalidUtf8", ""},
      {"character split across chunks", "7f61c361a9ff", "InvalidUtf8", ""},
      {"byte-string chunk in a text", "7f4163ff", "InvalidHead", ""},
      {"byte string for a text", "426331", "WrongType", ""},
      {"text cut", "636331", "UnexpectedEnd", ""},
      {"huge length", "7bffffffffffffffff", "UnexpectedEnd", ""},
  };
  for (const auto& c : cases) {
    const auto in = from_hex(c.hex);
    CborReader r(in);
    auto got = r.read_text();
    EXPECT_EQ(outcome_kind(got), c.outcome) << c.name;
    if (got) {
      EXPECT_EQ(*got, c.value) << c.name;
    }
  }
  // The ASCII fast path hands over to the byte-wise check at any alignment.
  for (std::size_t prefix = 0; prefix < 20; ++prefix) {
    std::string s(prefix, 'a');
    // Prefixes of 0 to 19 move the first non-ASCII byte through every offset of an eight-byte
    // word. With prefix 0 the lone C3 is the last byte; otherwise an ASCII letter follows it.
    EXPECT_TRUE(is_valid_utf8(s + "\xc3\xa9" + s));
    EXPECT_FALSE(is_valid_utf8(s + "\xc3" + s)) << prefix;
    EXPECT_FALSE(is_valid_utf8(s + "\xff"));
  }
}

TEST(CborReader, SkipsEveryWellFormedItemAndBoundsItsDepth) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> in;
    const char* outcome;
  };
  // Repeats a one-byte head depth times around a single 0. Indefinite arrays made this way have no
  // breaks at the end, so their TooDeep result also shows that the depth is refused before the
  // input runs out.
  auto nested = [](std::size_t depth, std::uint8_t head) {
    std::vector<std::uint8_t> v(depth, head);
    v.push_back(0x00);
    return v;
  };
  // 32 nested arrays pass and 33 do not, which fixes the limit; tags count towards depth too. The
  // inputs with 10000 levels must end in an error rather than use up the stack.
  const Case cases[] = {
      {"unsigned and negative", from_hex("1b0000000100000000"), "ok"},
      {"negative", from_hex("3903e7"), "ok"},
      {"float", from_hex("fb3ff199999999999a"), "ok"},
      {"half float, null, undefined", from_hex("f93c00"), "ok"},
      {"tagged text", from_hex("c074323031332d30332d32315432303a30343a30305a"), "ok"},
      {"map in indefinite array", from_hex("9fa1616101bf6162f5ffff"), "ok"},
      {"indefinite byte string", from_hex("5f41014102ff"), "ok"},
      {"arrays nested 32 deep", nested(32, 0x81), "ok"},
      {"arrays nested 33 deep", nested(33, 0x81), "TooDeep"},
      {"tags nested 40 deep", nested(40, 0xc1), "TooDeep"},
      {"indefinite arrays nested 10000 deep", nested(10000, 0x9f), "TooDeep"},
      {"maps nested 10000 deep", [] {
         std::vector<std::uint8_t> v;
         // Each pair is a map of one entry with the key 0, whose value is the next map; the 0
         // added after the loop is the innermost value.
         for (int i = 0; i < 10000; ++i) v.insert(v.end(), {0xa1, 0x00});
         v.push_back(0x00);
         return v;
       }(), "TooDeep"},
      {"array count past the end", from_hex("9bffffffffffffffff"), "UnexpectedEnd"},
      {"map count past the end", from_hex("b90100 0000"), "UnexpectedEnd"},
      {"lone break", from_hex("ff"), "InvalidHead"},
      {"break in place of a map value", from_hex("bf6161ff"), "InvalidHead"},
      {"indefinite integer", from_hex("1f"), "InvalidHead"},
      {"indefinite tag", from_hex("df00"), "InvalidHead"},
      {"reserved information", from_hex("1c"), "InvalidHead"},
      {"two-byte simple value below 32", from_hex("f810"), "InvalidHead"},
      {"invalid UTF-8 in a skipped text", from_hex("62c328"), "InvalidUtf8"},
      {"empty input", {}, "UnexpectedEnd"},
  };
  for (const auto& c : cases) {
    CborReader r(c.in);
    auto got = r.skip();
    EXPECT_EQ(outcome_kind(got), c.outcome) << c.name;
    if (got) {
      EXPECT_TRUE(r.finish()) << c.name;
    }
  }
}

TEST(CborReader, RecordsFindFieldsInAnyOrderAndRefuseDuplicatesAndGaps) {
  // The position in this list is the index passed to the callback, so 0 stands for a and 1 for b
  // whatever their order in the input.
  constexpr std::string_view fields[] = {"a", "b"};
  struct Case {
    const char* name;
    const char* hex;
    const char* outcome;
  };
  const Case cases[] = {
      {"in order", "a2616101616202", "ok"},
      {"reversed", "a2616202616101", "ok"},
      {"indefinite map", "bf6162026161 01ff", "ok"},
      {"unknown key skipped", "a3617a82f6a1616b60616101616202", "ok"},
      {"duplicate", "a3616101616202616103", "DuplicateField"},
      {"missing", "a1616101", "MissingField"},
      {"empty", "a0", "MissingField"},
      {"integer key", "a2006101616202", "WrongType"},
      {"array for a record", "820102", "WrongType"},
      {"entries past the end", "a5616101", "UnexpectedEnd"},
      {"indefinite without break", "bf616101616202", "UnexpectedEnd"},
  };
  for (const auto& c : cases) {
    const auto in = from_hex(c.hex);
    CborReader r(in);
    std::uint64_t a = 0, b = 0;
    // The callback has to consume exactly the field's value, since the next key is read from where
    // it leaves the reader. For the reversed record it is called with 1 and then 0. The unknown
    // key z does not reach it: had its array been passed on, read_uint would have failed.
    auto got = read_record(r, fields, [&](std::size_t i) -> WireResult<void> {
      auto v = r.read_uint();
      if (!v) return std::unexpected(v.error());
      (i == 0 ? a : b) = *v;
      return {};
    });
    EXPECT_EQ(outcome_kind(got), c.outcome) << c.name;
    if (got) {
      EXPECT_EQ(a, 1u) << c.name;
      EXPECT_EQ(b, 2u) << c.name;
    }
  }
  const auto dup = from_hex("a3616101616202616103");
  CborReader r(dup);
  // The values do not matter here, so the callback only steps over them.
  auto got = read_record(r, fields, [&](std::size_t) { return r.skip(); });
  ASSERT_FALSE(got);
  // Byte 0 is the map head, bytes 1 to 3 are a with its value and 4 to 6 are b with its value, so
  // 7 is where the repeated key begins, not its value.
  EXPECT_EQ(got.error().display(), "duplicate field: a (at byte 7)");
  EXPECT_EQ(debug_string(got.error()), "WireDecodeError { kind: DuplicateField, offset: 7, detail: \"a\" }");
}

}  // namespace
}  // namespace dropnote
