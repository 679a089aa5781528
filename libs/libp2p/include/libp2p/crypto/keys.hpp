// Peer identity keys in the libp2p peer-id encoding: the PublicKey/PrivateKey protobufs
// (field 1 = KeyType, field 2 = Data). Our own identities are Ed25519; RSA, ECDSA and secp256k1
// public keys of other peers are verified through OpenSSL. Printed forms never show private keys.
#pragma once

#include <array>
#include <ostream>

#include "libp2p/core/codec.hpp"

namespace libp2p {

enum class KeyType : uint8_t { Rsa = 0, Ed25519 = 1, Secp256k1 = 2, Ecdsa = 3 };
const char* key_type_name(KeyType t);

struct PublicKey {
  // Key data limits: far above real keys (an 8192-bit RSA SubjectPublicKeyInfo is about 1.1 KB).
  static constexpr size_t kMaxData = 2048;
  static constexpr size_t kMaxRsaBits = 8192;
  static constexpr size_t kMinRsaBits = 2048;

  KeyType type = KeyType::Ed25519;
  Bytes data;

  static Result<PublicKey> from_protobuf(BytesView in);
  Bytes to_protobuf() const;
  // Ok when `sig` is a valid signature of `msg` by this key; BadSignature or Unsupported otherwise.
  Result<void> verify(BytesView msg, BytesView sig) const;
  bool operator==(const PublicKey&) const = default;
};
std::ostream& operator<<(std::ostream& os, const PublicKey& k);

class Ed25519KeyPair {
 public:
  static Ed25519KeyPair generate();
  static Ed25519KeyPair from_seed(const std::array<uint8_t, 32>& seed);
  // PrivateKey protobuf with Data = seed || public key (64 bytes); the halves must agree.
  static Result<Ed25519KeyPair> from_protobuf(BytesView in);
  Bytes to_protobuf() const;

  PublicKey public_key() const;
  const std::array<uint8_t, 32>& public_bytes() const { return public_; }
  std::array<uint8_t, 64> sign(BytesView msg) const;

 private:
  std::array<uint8_t, 64> secret_{};  // libsodium form: seed || public
  std::array<uint8_t, 32> public_{};
};
std::ostream& operator<<(std::ostream& os, const Ed25519KeyPair& k);

void ensure_sodium();

}  // namespace libp2p
