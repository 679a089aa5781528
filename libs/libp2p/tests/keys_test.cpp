// Signatures of foreign peer key types, made with OpenSSL and verified through PublicKey.
#include <gtest/gtest.h>
#include "foreign_keys.hpp"

using namespace libp2p;
using libp2p::test::Signer;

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
