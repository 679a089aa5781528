// CRYSTALS-Kyber1024, version 3.02 (NIST round 3): the CCA-secure KEM whose shared secret is
// KDF(K' || H(c)). This is not ML-KEM-1024 (FIPS 203), whose keys and secrets differ.
//
// Decapsulation never fails: a ciphertext that does not re-encrypt to itself yields the
// implicit-rejection secret KDF(z || H(c)), chosen without secret-dependent branches.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "pqcrypto/random.hpp"

namespace pqcrypto::kyber1024 {

inline constexpr std::size_t public_key_bytes = 1568;
inline constexpr std::size_t secret_key_bytes = 3168;
inline constexpr std::size_t ciphertext_bytes = 1568;
inline constexpr std::size_t shared_secret_bytes = 32;
// d (the CPA key seed) followed by z (the implicit-rejection secret).
inline constexpr std::size_t keypair_seed_bytes = 64;
// The 32 random bytes m that encapsulation hashes before use.
inline constexpr std::size_t encapsulation_coins_bytes = 32;

using PublicKey = std::array<uint8_t, public_key_bytes>;
using SecretKey = std::array<uint8_t, secret_key_bytes>;
using Ciphertext = std::array<uint8_t, ciphertext_bytes>;
using SharedSecret = std::array<uint8_t, shared_secret_bytes>;

struct KeyPair {
    PublicKey public_key;
    SecretKey secret_key;  // the caller wipes it when done (secure_wipe_object)
};

struct Encapsulation {
    Ciphertext ciphertext;
    SharedSecret shared_secret;
};

// Draws d (32 bytes) and then z (32 bytes) from random, in two fill() calls, as the reference
// implementation does.
KeyPair keypair(RandomSource& random = system_random());
KeyPair keypair_from_seed(std::span<const uint8_t, keypair_seed_bytes> seed);

// Draws m (32 bytes) from random in one fill() call.
Encapsulation encapsulate(std::span<const uint8_t, public_key_bytes> public_key,
                          RandomSource& random = system_random());
Encapsulation encapsulate_with_coins(std::span<const uint8_t, public_key_bytes> public_key,
                                     std::span<const uint8_t, encapsulation_coins_bytes> coins);

SharedSecret decapsulate(std::span<const uint8_t, ciphertext_bytes> ciphertext,
                         std::span<const uint8_t, secret_key_bytes> secret_key);

}  // namespace pqcrypto::kyber1024
