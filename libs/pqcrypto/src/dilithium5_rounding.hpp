// The rounding functions of ML-DSA-87 (FIPS 204 draft, section 8.4) in branch-free form.
#pragma once

#include <cstdint>

#include "arith.hpp"

namespace pqcrypto::dilithium5::rounding {

inline constexpr int32_t q = 8380417;
inline constexpr int power2round_bits = 13;
inline constexpr int32_t gamma2 = (q - 1) / 32;

// Power2Round: r = r1 2^13 + r0 with r0 in (-2^12, 2^12], for r in [0, q).
inline void power2round(int32_t r, int32_t& r1, int32_t& r0) {
    r1 = (r + (1 << (power2round_bits - 1)) - 1) >> power2round_bits;
    r0 = r - (r1 << power2round_bits);
}

// Decompose for 2 gamma2 = 523776, r in [0, q): r = r1 2 gamma2 + r0 with r0 in (-gamma2, gamma2],
// except that r - r0 = q - 1 gives r1 = 0 and r0 - 1.
inline void decompose(int32_t r, int32_t& r1, int32_t& r0) {
    int32_t high = static_cast<int32_t>(pqcrypto::detail::divide_by<2 * gamma2>(static_cast<uint32_t>(r + gamma2 - 1)));
    int32_t low = r - high * 2 * gamma2;
    int32_t wraps = (15 - high) >> 31;  // -1 exactly when high = 16
    r1 = high & 15;
    r0 = low + wraps;
}

}  // namespace pqcrypto::dilithium5::rounding
