// Dilithium5: ML-DSA-87 as in the FIPS 204 initial public draft (August 2023).
//
// The draft differs from the final FIPS 204 in ways that change every key and signature:
// (rho, rho', K) = SHAKE256(xi) without the k || l bytes, mu = SHAKE256(tr || M) without a
// context prefix, and the challenge is sampled from the first 32 bytes of c~ only. Signing is the
// deterministic variant (rnd = 32 zero bytes). Signatures of the final standard do not verify.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "pqcrypto/random.hpp"

namespace pqcrypto::dilithium5 {

inline constexpr std::size_t public_key_bytes = 2592;
inline constexpr std::size_t secret_key_bytes = 4896;
inline constexpr std::size_t signature_bytes = 4627;
inline constexpr std::size_t seed_bytes = 32;

using PublicKey = std::array<uint8_t, public_key_bytes>;
using SecretKey = std::array<uint8_t, secret_key_bytes>;
using Signature = std::array<uint8_t, signature_bytes>;

struct KeyPair {
    PublicKey public_key;
    SecretKey secret_key;  // the caller wipes it when done (secure_wipe_object)
};

// Draws the seed xi (32 bytes) from random in one fill() call.
KeyPair keypair(RandomSource& random = system_random());
KeyPair keypair_from_seed(std::span<const uint8_t, seed_bytes> seed);

// Deterministic: the same key and message always give the same signature.
Signature sign(std::span<const uint8_t> message, std::span<const uint8_t, secret_key_bytes> secret_key);

// False for any signature that is not a valid one of message under public_key, including
// signatures of the wrong length and malformed encodings (hints out of order, too many hints,
// nonzero padding, z out of range).
bool verify(std::span<const uint8_t> message, std::span<const uint8_t> signature,
            std::span<const uint8_t, public_key_bytes> public_key);

}  // namespace pqcrypto::dilithium5
