// Signatures of foreign peer key types, made with OpenSSL and verified through PublicKey.
#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "libp2p/crypto/peer_id.hpp"

using namespace libp2p;

namespace {

struct Signer {
  EVP_PKEY* key = nullptr;
  ~Signer() { EVP_PKEY_free(key); }
  Bytes sign(BytesView msg) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key);
    size_t len = 0;
    EVP_DigestSign(ctx, nullptr, &len, msg.data(), msg.size());
    Bytes sig(len);
    EVP_DigestSign(ctx, sig.data(), &len, msg.data(), msg.size());
    sig.resize(len);
    EVP_MD_CTX_free(ctx);
    return sig;
  }
  Bytes spki() const {
    unsigned char* der = nullptr;
    int n = i2d_PUBKEY(key, &der);
    Bytes out(der, der + n);
    OPENSSL_free(der);
    return out;
  }
  Bytes compressed_point() const {
    size_t len = 0;
    EVP_PKEY_get_octet_string_param(key, "encoded-pub-key", nullptr, 0, &len);
    Bytes out(len);
    EVP_PKEY_get_octet_string_param(key, "encoded-pub-key", out.data(), out.size(), &len);
    // 04 || X || Y  ->  (02 | 03 by the parity of Y) || X, the form libp2p uses.
    Bytes c(out.begin(), out.begin() + 33);
    c[0] = static_cast<uint8_t>(0x02 | (out.back() & 1));
    return c;
  }
};

}  // namespace

TEST(ForeignKeys, RsaEcdsaAndSecp256k1SignaturesVerify) {
  Signer rsa{EVP_RSA_gen(2048)};
  Signer p256{EVP_EC_gen("P-256")};
  Signer k1{EVP_EC_gen("secp256k1")};
  ASSERT_TRUE(rsa.key && p256.key && k1.key);

  struct Case {
    const char* name;
    PublicKey key;
    const Signer* signer;
  };
  const Case cases[] = {
      {"rsa", {KeyType::Rsa, rsa.spki()}, &rsa},
      {"ecdsa", {KeyType::Ecdsa, p256.spki()}, &p256},
      {"secp256k1", {KeyType::Secp256k1, k1.compressed_point()}, &k1},
  };
  Bytes msg(100, 7), other(100, 8);
  for (auto& c : cases) {
    auto decoded = PublicKey::from_protobuf(c.key.to_protobuf());
    ASSERT_TRUE(decoded) << c.name << " " << decoded.error();
    Bytes sig = c.signer->sign(msg);
    EXPECT_TRUE(decoded->verify(msg, sig)) << c.name;
    EXPECT_FALSE(decoded->verify(other, sig)) << c.name;
    Bytes bad = sig;
    bad[bad.size() / 2] ^= 1;
    EXPECT_FALSE(decoded->verify(msg, bad)) << c.name;
    // Keys longer than 42 bytes get SHA-256 peer ids; secp256k1 (33 bytes) stays identity.
    auto id = PeerId::from_public_key(*decoded);
    EXPECT_EQ(id.bytes()[0], c.key.type == KeyType::Secp256k1 ? 0x00 : 0x12) << c.name;
  }
  // An RSA key of the wrong type tag, and a secp256k1 point off the curve, are refused.
  EXPECT_FALSE((PublicKey{KeyType::Ecdsa, rsa.spki()}.verify(msg, rsa.sign(msg))));
  Bytes off_curve(33, 0xff);
  off_curve[0] = 0x02;
  EXPECT_FALSE((PublicKey{KeyType::Secp256k1, off_curve}.verify(msg, k1.sign(msg))));
}
