// The OpenSSL-backed ChaCha20-Poly1305 against libsodium's, which the handshake uses.
#include <gtest/gtest.h>
#include <sodium.h>

#include <vector>

#include "primitives/aead.hpp"

namespace primitives {
namespace {

using Bytes = std::vector<uint8_t>;
using BytesView = std::span<const uint8_t>;

Bytes sodium_seal(const Bytes& key, const Bytes& nonce, const Bytes& ad, const Bytes& plain) {
  Bytes out(plain.size() + aead::kTagSize);
  unsigned long long len = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(out.data(), &len, plain.data(), plain.size(), ad.data(), ad.size(), nullptr,
                                            nonce.data(), key.data());
  return out;
}

TEST(Aead, SealsInPiecesAndOpensInPlaceLikeLibsodium) {
  ASSERT_GE(sodium_init(), 0);
  Bytes key(32), nonce(12), ad{1, 2, 3};
  randombytes_buf(key.data(), key.size());
  randombytes_buf(nonce.data(), nonce.size());
  aead::ChaCha20Poly1305 cipher(std::span<const uint8_t, 32>(key.data(), 32));
  // Sizes around the cipher's 64-byte blocks and a Noise frame's plaintext, split in uneven pieces.
  for (size_t size : {size_t{0}, size_t{1}, size_t{63}, size_t{64}, size_t{65}, size_t{4097}, size_t{65519}}) {
    Bytes plain(size);
    if (size > 0) randombytes_buf(plain.data(), plain.size());
    const Bytes expected = sodium_seal(key, nonce, ad, plain);
    const size_t cut1 = size / 3, cut2 = size - size / 5;
    const std::span<const uint8_t> pieces[] = {BytesView(plain).first(cut1), BytesView(plain).subspan(cut1, cut2 - cut1),
                                               BytesView(plain).subspan(cut2)};
    Bytes sealed(size + aead::kTagSize);
    ASSERT_TRUE(cipher.seal(std::span<const uint8_t, 12>(nonce.data(), 12), ad, pieces, sealed.data())) << size;
    EXPECT_EQ(sealed, expected) << size;
    ASSERT_TRUE(cipher.open(std::span<const uint8_t, 12>(nonce.data(), 12), ad, sealed.data(), sealed.size(), sealed.data()));
    EXPECT_TRUE(std::equal(plain.begin(), plain.end(), sealed.begin())) << size;
  }
}

TEST(Aead, AForgedMessageOpensToNothing) {
  Bytes key(32, 7), nonce(12, 9);
  aead::ChaCha20Poly1305 cipher(std::span<const uint8_t, 32>(key.data(), 32));
  const Bytes plain(1000, 0x41);
  Bytes sealed = sodium_seal(key, nonce, {}, plain);
  const std::span<const uint8_t, 12> n(nonce.data(), 12);
  struct Case {
    const char* name;
    size_t flip;  // the byte changed
  };
  for (const Case& c : {Case{"ciphertext", 10}, Case{"tag", 1000 + 3}}) {
    Bytes forged = sealed;
    forged[c.flip] ^= 1;
    Bytes out(plain.size(), 0x55);
    EXPECT_FALSE(cipher.open(n, {}, forged.data(), forged.size(), out.data())) << c.name;
    // No plaintext of an unauthentic message is left behind.
    EXPECT_EQ(out, Bytes(plain.size(), 0)) << c.name;
  }
  const Bytes other_ad{1};
  Bytes out(plain.size());
  EXPECT_FALSE(cipher.open(n, other_ad, sealed.data(), sealed.size(), out.data()));
  EXPECT_FALSE(cipher.open(n, {}, sealed.data(), aead::kTagSize - 1, out.data()));
}

}  // namespace
}  // namespace primitives
