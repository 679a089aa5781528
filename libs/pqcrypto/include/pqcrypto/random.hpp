// Where the key generators and encapsulation take their randomness from.
//
// Production code uses system_random(); tests pass their own source to replay known answers.
#pragma once

#include <cstdint>
#include <span>

namespace pqcrypto {

class RandomSource {
public:
    virtual ~RandomSource() = default;
    // Fills every byte of out; must not fail (a source that cannot deliver aborts or throws).
    virtual void fill(std::span<uint8_t> out) = 0;
};

// The operating system's generator through libsodium (getrandom on Linux). Thread-safe.
RandomSource& system_random();

}  // namespace pqcrypto
