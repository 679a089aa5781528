// Helpers shared by the session cryptography tests: hex, a wall clock the test moves, and a
// deterministic random source.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <sodium.h>

#include "library/p2p_node/crypto/session.hpp"
#include "core/domain_models/keys.hpp"
#include "pqcrypto/constant_time.hpp"
#include "pqcrypto/dilithium5.hpp"
#include "pqcrypto/random.hpp"

namespace dropnote::testing {

// Reads digit pairs from the left: "4a" becomes 4 << 4 | 10 = 74. A space is skipped where a pair
// would start, and a lone last digit is dropped.
inline std::vector<std::uint8_t> from_hex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  // OR with 0x20 folds upper case to lower, so 'F' and 'f' both give 15. Characters are not
  // checked: the caller must pass hex digits.
  auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    if (hex[i] == ' ') {
      // Takes back one of the loop's two steps, so the next pass starts right after the space. At
      // i = 0 the unsigned index wraps and the step brings it to 1.
      --i;
      continue;
    }
    out.push_back(static_cast<std::uint8_t>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
  }
  return out;
}

inline std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

class ManualClock final : public WallClock {
 public:
  explicit ManualClock(WallTime t) : now_(t) {}
  WallTime now() const override { return now_; }
  void set(WallTime t) { now_ = t; }

 private:
  WallTime now_;
};

// A ChaCha20 stream from a fixed seed: the same sequence of fill() calls gets the same bytes.
class SeededRandom final : public pqcrypto::RandomSource {
 public:
  explicit SeededRandom(std::uint8_t seed) { seed_.fill(seed); }
  void fill(std::span<std::uint8_t> out) override {
    seed_[0] ^= static_cast<std::uint8_t>(++calls_);
    seed_[1] ^= static_cast<std::uint8_t>(calls_ >> 8);
    randombytes_buf_deterministic(out.data(), out.size(), seed_.data());
  }

 private:
  std::array<std::uint8_t, randombytes_SEEDBYTES> seed_{};
  std::uint32_t calls_ = 0;
};

// Throws on each fill() and writes nothing, which drives code that draws randomness into its
// failure path.
class FailingRandom final : public pqcrypto::RandomSource {
 public:
  void fill(std::span<std::uint8_t>) override { throw std::runtime_error("entropy source unavailable"); }
};

// An identity (both key pairs) made from a seed.
inline ContactKeys identity(std::uint8_t seed) {
  ContactKeys keys;
  std::array<std::uint8_t, 32> s{};
  // Both key pairs grow from these same 32 bytes, so equal seeds give equal identities.
  s.fill(seed);
  auto dilithium = pqcrypto::dilithium5::keypair_from_seed(s);
  keys.private_keys.dilithium = DilithiumPrivateKey(dilithium.secret_key);
  keys.public_keys.dilithium = DilithiumPublicKey(dilithium.public_key);
  // The private key above is built from this buffer, so the wipe has to come after it.
  pqcrypto::secure_wipe_object(dilithium.secret_key);
  keys.private_keys.ed25519 = Ed25519PrivateKey::from_seed(s);
  keys.public_keys.ed25519 = keys.private_keys.ed25519.public_key();
  return keys;
}

}  // namespace dropnote::testing
