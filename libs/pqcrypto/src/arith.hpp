// Small arithmetic helpers shared by the lattice schemes.
#pragma once

#include <bit>
#include <cstdint>

namespace pqcrypto::detail {

// floor(x / D) for x < 2^24 by multiplication and shift, so that no division instruction
// (whose latency may depend on its operands) ever sees secret data. With k = 32 + bitlen(D)
// and M = floor(2^k / D) + 1 the error x(M - 2^k/D)/2^k stays below x / 2^k < 1/D, so the
// floor is exact; x * M < 2^58 cannot overflow.
template <uint32_t D>
constexpr uint32_t divide_by(uint32_t x) {
    constexpr int k = 32 + std::bit_width(D);
    constexpr uint64_t m = (uint64_t{1} << k) / D + 1;
    return static_cast<uint32_t>((uint64_t{x} * m) >> k);
}

// a^e mod m for the constant tables.
constexpr int64_t pow_mod(int64_t a, int64_t e, int64_t m) {
    int64_t result = 1;
    a %= m;
    if (a < 0) a += m;
    while (e > 0) {
        if (e & 1) result = result * a % m;
        a = a * a % m;
        e >>= 1;
    }
    return result;
}

constexpr unsigned bit_reverse(unsigned v, int bits) {
    unsigned r = 0;
    for (int i = 0; i < bits; ++i) r |= ((v >> i) & 1u) << (bits - 1 - i);
    return r;
}

// The representative of a mod m in (-m/2, m/2].
constexpr int64_t centered(int64_t a, int64_t m) {
    a %= m;
    if (a < 0) a += m;
    return a > m / 2 ? a - m : a;
}

}  // namespace pqcrypto::detail
