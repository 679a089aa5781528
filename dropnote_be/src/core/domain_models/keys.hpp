// Key material of contacts and of the node's own identity.
//
// Dilithium5 keys live in heap blocks of their own so that moving a record does not copy them;
// copying any key copies its bytes. Private keys are wiped when they are destroyed and never
// appear in a printed form.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace dropnote {

inline constexpr std::size_t kDilithiumPublicKeySize = 2592;
inline constexpr std::size_t kDilithiumPrivateKeySize = 4896;
inline constexpr std::size_t kEd25519KeySize = 32;

void secure_wipe(void* data, std::size_t size);

// A fixed-size byte block on the heap with value semantics.
template <std::size_t N, bool Secret> class HeapBytes {
 public:
  HeapBytes() : bytes_(std::make_unique<std::array<std::uint8_t, N>>()) { bytes_->fill(0); }
  explicit HeapBytes(std::span<const std::uint8_t, N> b) : HeapBytes() { std::copy(b.begin(), b.end(), bytes_->begin()); }
  HeapBytes(const HeapBytes& o) : HeapBytes(std::span<const std::uint8_t, N>(*o.bytes_)) {}
  HeapBytes(HeapBytes&&) noexcept = default;
  HeapBytes& operator=(const HeapBytes& o) {
    if (this != &o) *bytes_ = *o.bytes_;
    return *this;
  }
  HeapBytes& operator=(HeapBytes&& o) noexcept {
    wipe();
    bytes_ = std::move(o.bytes_);
    return *this;
  }
  ~HeapBytes() { wipe(); }

  std::span<const std::uint8_t, N> bytes() const { return std::span<const std::uint8_t, N>(*bytes_); }
  std::span<std::uint8_t, N> mutable_bytes() { return std::span<std::uint8_t, N>(*bytes_); }
  bool operator==(const HeapBytes& o) const { return *bytes_ == *o.bytes_; }

 private:
  void wipe() {
    if constexpr (Secret) {
      if (bytes_) secure_wipe(bytes_->data(), N);
    }
  }
  std::unique_ptr<std::array<std::uint8_t, N>> bytes_;
};

using DilithiumPublicKey = HeapBytes<kDilithiumPublicKeySize, false>;
using DilithiumPrivateKey = HeapBytes<kDilithiumPrivateKeySize, true>;

struct Ed25519PublicKey {
  std::array<std::uint8_t, kEd25519KeySize> bytes{};
  bool operator==(const Ed25519PublicKey&) const = default;
};

// The RFC 8032 secret seed with the public key derived from it.
class Ed25519PrivateKey {
 public:
  Ed25519PrivateKey() = default;
  static Ed25519PrivateKey from_seed(std::span<const std::uint8_t, kEd25519KeySize> seed);
  Ed25519PrivateKey(const Ed25519PrivateKey&) = default;
  Ed25519PrivateKey& operator=(const Ed25519PrivateKey&) = default;
  ~Ed25519PrivateKey() { secure_wipe(seed_.data(), seed_.size()); }

  std::span<const std::uint8_t, kEd25519KeySize> seed() const { return seed_; }
  const Ed25519PublicKey& public_key() const { return public_; }
  bool operator==(const Ed25519PrivateKey& o) const { return seed_ == o.seed_; }

 private:
  std::array<std::uint8_t, kEd25519KeySize> seed_{};
  Ed25519PublicKey public_{};
};

struct ContactPublicKeys {
  DilithiumPublicKey dilithium;
  Ed25519PublicKey ed25519;
  bool operator==(const ContactPublicKeys&) const = default;
};

struct ContactPrivateKeys {
  DilithiumPrivateKey dilithium;
  Ed25519PrivateKey ed25519;
  bool operator==(const ContactPrivateKeys&) const = default;
};

struct ContactKeys {
  ContactPrivateKeys private_keys;  // `private` in the printed form
  ContactPublicKeys public_keys;    // `public` in the printed form
  bool operator==(const ContactKeys&) const = default;
};

inline ContactKeys clone_contact_keys(const ContactKeys& keys) { return keys; }

void debug_write(std::string& out, const ContactPublicKeys& v);
void debug_write(std::string& out, const ContactPrivateKeys& v);
void debug_write(std::string& out, const ContactKeys& v);

}  // namespace dropnote
