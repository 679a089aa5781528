// Byte forms of contact keys and the checks made when they are decoded.
#include <gtest/gtest.h>
#include <sodium.h>

#include "core/domain_models/key_encoding.hpp"
#include "storage_test_support.hpp"

namespace dropnote {
namespace {

// Checks that contact keys survive the trip from bytes to key objects and back, and that malformed
// input is refused with the right error. Ed25519 decoding is tested for length, against published
// vectors expanded from hex by the helper here, and for whether the bytes decompress to a curve
// point, with libsodium as the independent judge. Dilithium decoding is tested only for length and
// for which bytes it keeps, so random bytes serve as its keys.
std::vector<std::uint8_t> from_hex(std::string_view hex) {
  std::vector<std::uint8_t> out(hex.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
  return out;
}

TEST(KeyEncoding, Ed25519PublicKeyLengthIsChecked) {
  // 31 and 33 sit on either side of the accepted 32, and 0 covers empty input. For n = 31 the
  // message must end in "got 31".
  for (std::size_t n : {0u, 31u, 33u, 64u}) {
    auto key = ed25519_public_key_from_bytes(std::vector<std::uint8_t>(n, 1));
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().kind(), Ed25519KeyError::Kind::PublicEd25519Length);
    EXPECT_EQ(key.error().display(), "Failed to deserialize public ed25519 key. Wrong length. Expected 32 bytes, got " +
                                         std::to_string(n));
    auto private_key = ed25519_private_key_from_bytes(std::vector<std::uint8_t>(n, 1));
    ASSERT_FALSE(private_key);
    EXPECT_EQ(private_key.error().kind(), Ed25519KeyError::Kind::PublicEd25519Length);
  }
}

TEST(KeyEncoding, Rfc8032SeedsGiveTheirPublicKeysBack) {
  // RFC 8032 section 7.1, tests 1 and 2.
  const std::pair<const char*, const char*> vectors[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c"},
  };
  for (const auto& [seed, pub] : vectors) {
    auto key = ed25519_private_key_from_bytes(from_hex(seed));
    ASSERT_TRUE(key);
    // The byte form of a private key is its 32-byte seed, so encoding gives back exactly what was
    // decoded; the public key is derived from it.
    EXPECT_EQ(ed25519_private_key_to_bytes(*key), from_hex(seed));
    EXPECT_EQ(ed25519_public_key_to_bytes(key->public_key()), from_hex(pub));
    auto decoded = ed25519_public_key_from_bytes(from_hex(pub));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, key->public_key());
  }
}

TEST(KeyEncoding, PointDecompressionAgreesWithLibsodiumOnRandomInputs) {
  ASSERT_GE(sodium_init(), 0);
  // libsodium's point addition decodes its operands without the subgroup check; it accepts
  // exactly the inputs that decompress, except non-canonical y and x = 0 with the sign bit set,
  // which are too rare to meet at random.
  std::array<std::uint8_t, 32> base{};
  // The scalar is 1 in little-endian form, so the product is the base point itself, a valid second
  // operand that leaves the candidate as the only reason for the addition to fail. Clamping would
  // change the scalar, hence the noclamp variant.
  crypto_scalarmult_ed25519_base_noclamp(base.data(), std::array<std::uint8_t, 32>{1}.data());
  int accepted = 0;
  for (int i = 0; i < 2000; ++i) {
    std::array<std::uint8_t, 32> candidate;
    randombytes_buf(candidate.data(), candidate.size());
    std::array<std::uint8_t, 32> sum;
    // Only the return code matters, 0 meaning that both operands decoded; the sum itself is never
    // read.
    const bool sodium_ok = crypto_core_ed25519_add(sum.data(), candidate.data(), base.data()) == 0;
    EXPECT_EQ(ed25519_point_decompresses(candidate), sodium_ok) << i;
    accepted += sodium_ok;
  }
  // Guards against a comparison that agrees only because both sides refuse, or accept, everything.
  // With 2000 tries about 1000 are expected, with a standard deviation near 22, so bounds 200 away
  // do not fail by chance.
  EXPECT_GT(accepted, 800);  // about half of all y have a point
  EXPECT_LT(accepted, 1200);
}

TEST(KeyEncoding, DecompressionIsWeakerThanTheSubgroupCheck) {
  std::array<std::uint8_t, 32> identity{1};  // (0, 1): on the curve, of order 1
  EXPECT_TRUE(ed25519_point_decompresses(identity));
  // libsodium returns 0 for a refused point: the identity has small order, so it fails here
  // although it decompresses.
  EXPECT_EQ(crypto_core_ed25519_is_valid_point(identity.data()), 0);
  // x = 0 with the sign bit set, and y = p (not canonical), do not decode.
  auto negative_zero = identity;
  // The top bit of the last byte holds the sign of x, so this turns 0x00 into 0x80 and leaves y =
  // 1 unchanged. Zero has no negative, so the encoding names no point.
  negative_zero[31] |= 0x80;
  EXPECT_FALSE(ed25519_point_decompresses(negative_zero));
  std::array<std::uint8_t, 32> y_is_p;
  // p is 2^255 - 19, which in little-endian order is ed, thirty bytes of ff, then 7f. It reduces
  // to y = 0, which does have a point, so only the canonical-range check can refuse it.
  y_is_p.fill(0xff);
  y_is_p[0] = 0xed;
  y_is_p[31] = 0x7f;
  EXPECT_FALSE(ed25519_point_decompresses(y_is_p));
  auto key = ed25519_public_key_from_bytes(std::vector<std::uint8_t>(y_is_p.begin(), y_is_p.end()));
  ASSERT_FALSE(key);
  // The input has the right 32 bytes, so it passes the length check and the error must come from
  // the point check.
  EXPECT_EQ(key.error().kind(), Ed25519KeyError::Kind::PublicEd25519Format);
  EXPECT_EQ(key.error().display(), "Failed to deserialize public ed25519 key. Wrong key format?");
}

TEST(KeyEncoding, DilithiumKeysAreTheFirstBytesOfTheirInput) {
  // One byte longer than a private key, so the same buffer supplies the short, exact and overlong
  // inputs below; this relies on the private key being no smaller than the public one.
  const auto bytes = testing::random_bytes(kDilithiumPrivateKeySize + 1);
  EXPECT_FALSE(dilithium_public_key_from_bytes({bytes.begin(), bytes.begin() + kDilithiumPublicKeySize - 1}));
  auto pub = dilithium_public_key_from_bytes({bytes.begin(), bytes.begin() + kDilithiumPublicKeySize + 1});
  ASSERT_TRUE(pub);
  EXPECT_EQ(*dilithium_public_key_to_bytes(*pub),
            std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + kDilithiumPublicKeySize));
  EXPECT_FALSE(read_dilithium_private_key_array(std::span(bytes).first(kDilithiumPrivateKeySize - 1)));
  // Passes the whole buffer, one byte too long; decoding succeeds and the extra byte must be
  // absent from the encoded form.
  auto priv = dilithium_private_key_from_bytes(bytes);
  ASSERT_TRUE(priv);
  EXPECT_EQ(*dilithium_private_key_to_bytes(*priv),
            std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + kDilithiumPrivateKeySize));
}

}  // namespace
}  // namespace dropnote
