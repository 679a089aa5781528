// The one UTF-8 module: what the strict validator refuses and what the lossy converter makes of it.
#include <gtest/gtest.h>

#include <sodium.h>

#include <string>

#include "library/text/utf8.hpp"

namespace dropnote {
namespace {

// The replacement character U+FFFD encoded as UTF-8.
constexpr const char* kFffd = "\xef\xbf\xbd";

// The number of replacements follows from how far a sequence could still have been valid. In E0 80
// AF the 80 may not follow E0, so each of the three bytes is replaced by itself; F0 9F 98 is a
// proper start that merely ends too soon, so it becomes one.
TEST(Utf8, StrictValidatorAndLossyConverterAgreeOnEachForm) {
  struct Case {
    const char* name;
    std::string bytes;
    bool valid;
    std::string lossy;
  } cases[] = {
      {"ascii", "plain", true, "plain"},
      {"two, three and four bytes", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", true, "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
      {"the last code point", "\xf4\x8f\xbf\xbf", true, "\xf4\x8f\xbf\xbf"},
      {"overlong two-byte slash", "\xc0\xaf", false, std::string(kFffd) + kFffd},
      {"overlong three-byte slash", "\xe0\x80\xaf", false, std::string(kFffd) + kFffd + kFffd},
      {"overlong four-byte form", "\xf0\x8f\xbf\xbf", false, std::string(kFffd) + kFffd + kFffd + kFffd},
      {"surrogate", "a\xed\xa0\x80z", false, std::string("a") + kFffd + kFffd + kFffd + "z"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", false, std::string(kFffd) + kFffd + kFffd + kFffd},
      {"lead byte F5", "\xf5\x80", false, std::string(kFffd) + kFffd},
      {"stray continuation", "a\x80z", false, std::string("a") + kFffd + "z"},
      {"four-byte form cut off at the end", "ok\xf0\x9f\x98", false, std::string("ok") + kFffd},
      {"three-byte form cut off by ascii", "\xe2\x82(", false, std::string(kFffd) + "("},
      {"invalid after eight ascii bytes", "12345678\xff", false, std::string("12345678") + kFffd},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.name;
    EXPECT_EQ(utf8_lossy(c.bytes), c.lossy) << c.name;
    EXPECT_TRUE(is_valid_utf8(utf8_lossy(c.bytes))) << c.name;
  }
}

TEST(Utf8, DecodedCharactersAreNeverSurrogatesNorAboveTheLastCodePoint) {
  // The second argument is a byte index: 1 steps over the x and lands on the lead byte F0.
  EXPECT_EQ(decode_utf8_char("x\xf0\x9f\x98\x80", 1).code_point, 0x1f600u);
  EXPECT_EQ(decode_utf8_char("\xc3\xa9", 0).code_point, 0xe9u);
  // On random bytes: what the validator accepts decodes character by character to its end.
  ASSERT_GE(sodium_init(), 0);
  for (int round = 0; round < 20000; ++round) {
    // The length is 1 to 6 bytes, enough for a four-byte character with neighbours, and never
    // empty.
    std::string bytes(1 + randombytes_uniform(6), '\0');
    randombytes_buf(bytes.data(), bytes.size());
    std::size_t at = 0;
    while (at < bytes.size()) {
      const auto c = decode_utf8_char(bytes, at);
      // A length of 0 means that nothing could be decoded here; stopping leaves at short of the
      // end.
      if (c.length == 0) break;
      EXPECT_FALSE(c.code_point >= 0xd800 && c.code_point <= 0xdfff);
      EXPECT_LE(c.code_point, 0x10ffffu);
      at += c.length;
    }
    // Both directions are checked: a string such as 41 FF stops at 1 of 2 and must be refused, and
    // one decoded to its end must be accepted.
    EXPECT_EQ(is_valid_utf8(bytes), at == bytes.size()) << round;
  }
}

}  // namespace
}  // namespace dropnote
