/*
 * Implements wiping, seed expansion and printing of keys on top of libsodium; the printed forms
 * show only the Ed25519 public key.
 */
#include "core/domain_models/keys.hpp"

#include <sodium.h>

#include "library/debug_format/debug_format.hpp"

namespace dropnote {

// sodium_memzero is not optimised away, as a plain memset before a free may be.
void secure_wipe(void* data, std::size_t size) { sodium_memzero(data, size); }

Ed25519PrivateKey Ed25519PrivateKey::from_seed(std::span<const std::uint8_t, kEd25519KeySize> seed) {
  Ed25519PrivateKey key;
  std::copy(seed.begin(), seed.end(), key.seed_.begin());
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> expanded{};
  crypto_sign_seed_keypair(key.public_.bytes.data(), expanded.data(), key.seed_.data());
  // The expanded secret key contains the seed, so it is cleared; only seed and public key are
  // kept.
  sodium_memzero(expanded.data(), expanded.size());
  return key;
}

void debug_write(std::string& out, const ContactPublicKeys& v) {
  out += "ContactPublicKeys(dilithium: -dilithium-no-debug-, ed25519: ";
  debug_write(out, v.ed25519.bytes);
  out += ')';
}

void debug_write(std::string& out, const ContactPrivateKeys&) { out += "ContactPrivateKeys"; }

void debug_write(std::string& out, const ContactKeys& v) {
  DebugStruct(out, "ContactKeys").field("private", v.private_keys).field("public", v.public_keys).finish();
}

}  // namespace dropnote
