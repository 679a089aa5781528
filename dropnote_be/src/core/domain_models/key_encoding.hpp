// The byte forms of contact keys and the decoders that check them when they come back from the
// database, a client or a peer.
//
// Ed25519 keys are 32 bytes; a public key must decompress to a curve point (RFC 8032 5.1.3), which
// is all that is checked here: small-order points decode and fail only at signature
// verification. Dilithium5 keys are read from the first 2592 (public) or 4896 (secret) bytes of
// their input; a shorter input fails, excess bytes are ignored.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "core/domain_models/keys.hpp"

namespace dropnote {

class Ed25519KeyError {
 public:
  enum class Kind { PublicEd25519Length, PublicEd25519Format };
  static Ed25519KeyError length(std::size_t got, std::size_t expected) {
    Ed25519KeyError e(Kind::PublicEd25519Length);
    e.got_ = got;
    e.expected_ = expected;
    return e;
  }
  static Ed25519KeyError format(std::string cause) {
    Ed25519KeyError e(Kind::PublicEd25519Format);
    e.cause_ = std::move(cause);
    return e;
  }
  Kind kind() const { return kind_; }
  std::size_t got() const { return got_; }
  std::size_t expected() const { return expected_; }
  const std::string& cause() const { return cause_; }
  std::string display() const;

 private:
  explicit Ed25519KeyError(Kind k) : kind_(k) {}
  Kind kind_;
  std::size_t got_ = 0;
  std::size_t expected_ = 0;
  std::string cause_;
};

// A Dilithium5 blob that ended before the key did.
struct DilithiumDecodeError {
  std::size_t got = 0;
  std::size_t expected = 0;
  std::string display() const;
};

// Exists for symmetry with the decoders; an in-memory key always encodes.
struct DilithiumEncodeError {
  std::string message;
  std::string display() const { return message; }
};

void debug_write(std::string& out, const Ed25519KeyError& e);
void debug_write(std::string& out, const DilithiumDecodeError& e);

// True when the 32 bytes are the canonical encoding of a point on edwards25519.
bool ed25519_point_decompresses(std::span<const std::uint8_t, kEd25519KeySize> bytes);

std::expected<Ed25519PublicKey, Ed25519KeyError> ed25519_public_key_from_bytes(std::vector<std::uint8_t> bytes);
std::expected<Ed25519PublicKey, Ed25519KeyError> ed25519_public_key_from_bytes(std::span<const std::uint8_t> bytes);
std::expected<Ed25519PrivateKey, Ed25519KeyError> ed25519_private_key_from_bytes(std::vector<std::uint8_t> bytes);
std::expected<Ed25519PrivateKey, Ed25519KeyError> ed25519_private_key_from_bytes(std::span<const std::uint8_t> bytes);
std::vector<std::uint8_t> ed25519_public_key_to_bytes(const Ed25519PublicKey& key);
std::vector<std::uint8_t> ed25519_private_key_to_bytes(const Ed25519PrivateKey& key);

std::expected<DilithiumPublicKey, DilithiumDecodeError> dilithium_public_key_from_bytes(std::vector<std::uint8_t> bytes);
std::expected<DilithiumPrivateKey, DilithiumDecodeError> dilithium_private_key_from_bytes(std::vector<std::uint8_t> bytes);
// The same reading on a borrowed slice.
std::expected<DilithiumPublicKey, DilithiumDecodeError> read_dilithium_public_key_array(std::span<const std::uint8_t> bytes);
std::expected<DilithiumPrivateKey, DilithiumDecodeError> read_dilithium_private_key_array(std::span<const std::uint8_t> bytes);
std::expected<std::vector<std::uint8_t>, DilithiumEncodeError> dilithium_public_key_to_bytes(const DilithiumPublicKey& key);
std::expected<std::vector<std::uint8_t>, DilithiumEncodeError> dilithium_private_key_to_bytes(const DilithiumPrivateKey& key);

}  // namespace dropnote
