// The AES-256 CTR_DRBG (no derivation function, no prediction resistance) with which NIST's
// known-answer files were generated, as a RandomSource.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "pqcrypto/random.hpp"

namespace pqcrypto::test {

class NistDrbg final : public RandomSource {
public:
    explicit NistDrbg(std::span<const uint8_t, 48> entropy);
    // Each call is one generate request followed by the state update, like the reference randombytes().
    void fill(std::span<uint8_t> out) override;

private:
    void update(const uint8_t* provided);  // provided: 48 bytes or nullptr
    std::array<uint8_t, 32> key_{};
    std::array<uint8_t, 16> v_{};
};

}  // namespace pqcrypto::test
