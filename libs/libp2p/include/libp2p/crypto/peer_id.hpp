// Peer ids: the multihash of a public key protobuf, identity multihash when the encoding is at
// most 42 bytes (Ed25519), SHA-256 otherwise. Text form base58btc; the CIDv1 form (multibase
// base32, codec libp2p-key) is accepted on input.
#pragma once

#include <functional>
#include <optional>

#include "libp2p/crypto/keys.hpp"

namespace libp2p {

class PeerId {
 public:
  static constexpr size_t kMaxIdentityLength = 42;
  static constexpr size_t kMaxBytes = 128;

  static PeerId from_public_key(const PublicKey& key);
  static Result<PeerId> from_bytes(BytesView multihash);
  static Result<PeerId> from_string(std::string_view text);

  const Bytes& bytes() const { return bytes_; }
  std::string to_string() const;  // base58btc
  std::string to_cid_string() const;
  // The key itself for identity-multihash ids.
  std::optional<PublicKey> public_key() const;
  // True when `key` hashes to this id.
  bool matches(const PublicKey& key) const;

  auto operator<=>(const PeerId&) const = default;

 private:
  Bytes bytes_;
};
std::ostream& operator<<(std::ostream& os, const PeerId& p);

}  // namespace libp2p

template <>
struct std::hash<libp2p::PeerId> {
  size_t operator()(const libp2p::PeerId& p) const noexcept {
    return std::hash<std::string_view>{}(
        std::string_view(reinterpret_cast<const char*>(p.bytes().data()), p.bytes().size()));
  }
};
