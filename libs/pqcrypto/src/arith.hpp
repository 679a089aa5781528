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

// Little-endian bit packing of the 256 coefficients of a polynomial, `bits` bits each (FIPS 204
// SimpleBitPack; Kyber's Encode_l). Values must already fit in `bits` bits.
template <int bits>
void pack(uint8_t* out, const uint32_t* values) {
    uint64_t acc = 0;
    int filled = 0;
    for (int i = 0; i < 256; ++i) {
        acc |= uint64_t{values[i]} << filled;
        filled += bits;
        while (filled >= 8) {
            *out++ = static_cast<uint8_t>(acc);
            acc >>= 8;
            filled -= 8;
        }
    }
}

template <int bits>
void unpack(uint32_t* values, const uint8_t* in) {
    uint64_t acc = 0;
    int filled = 0;
    for (int i = 0; i < 256; ++i) {
        while (filled < bits) {
            acc |= uint64_t{*in++} << filled;
            filled += 8;
        }
        values[i] = static_cast<uint32_t>(acc & ((uint64_t{1} << bits) - 1));
        acc >>= bits;
        filled -= bits;
    }
}

}  // namespace pqcrypto::detail
