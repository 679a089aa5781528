// Keccak-f[1600] and the sponge construction of FIPS 202.
#include "pqcrypto/keccak.hpp"

#include <bit>
#include <cstring>
#include <stdexcept>

namespace pqcrypto {
namespace {

// Round constants from the degree-8 LFSR rc(t) of FIPS 202, 3.2.5.
constexpr std::array<uint64_t, 24> make_round_constants() {
    std::array<uint64_t, 24> constants{};
    for (int round = 0; round < 24; ++round) {
        for (int j = 0; j <= 6; ++j) {
            int t = j + 7 * round;
            unsigned r = 1;
            for (int i = 0; i < t % 255; ++i) {
                r <<= 1;
                if (r & 0x100) r ^= 0x171;
            }
            if (r & 1) constants[round] |= uint64_t{1} << ((1u << j) - 1);
        }
    }
    return constants;
}

// Rotation offsets of rho, FIPS 202, 3.2.2.
constexpr std::array<int, 25> make_rotations() {
    std::array<int, 25> offsets{};
    int x = 1, y = 0;
    for (int t = 0; t < 24; ++t) {
        offsets[x + 5 * y] = ((t + 1) * (t + 2) / 2) % 64;
        int next_y = (2 * x + 3 * y) % 5;
        x = y;
        y = next_y;
    }
    return offsets;
}

constexpr auto round_constants = make_round_constants();
constexpr auto rotations = make_rotations();
static_assert(round_constants[0] == 1 && round_constants[23] == 0x8000000080008008ULL);

constexpr uint64_t rotl(uint64_t v, int n) { return n == 0 ? v : std::rotl(v, n); }

inline uint64_t load_le64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
    return v;
}

inline void store_le64(uint8_t* p, uint64_t v) {
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
    std::memcpy(p, &v, 8);
}

inline uint8_t lane_byte(const std::array<uint64_t, 25>& s, std::size_t i) {
    return static_cast<uint8_t>(s[i / 8] >> (8 * (i % 8)));
}

inline void xor_lane_byte(std::array<uint64_t, 25>& s, std::size_t i, uint8_t b) {
    s[i / 8] ^= uint64_t{b} << (8 * (i % 8));
}

}  // namespace

void keccak_f1600(std::array<uint64_t, 25>& state) {
    uint64_t a[25];
    for (int i = 0; i < 25; ++i) a[i] = state[i];
    for (int round = 0; round < 24; ++round) {
        uint64_t c[5], d[5], b[25];
#pragma GCC unroll 5
        for (int x = 0; x < 5; ++x) c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
#pragma GCC unroll 5
        for (int x = 0; x < 5; ++x) d[x] = c[(x + 4) % 5] ^ rotl(c[(x + 1) % 5], 1);
        // theta, then rho and pi together: B[x, y] = rot(A[x + 3y, x], r[x + 3y, x]).
#pragma GCC unroll 5
        for (int y = 0; y < 5; ++y) {
#pragma GCC unroll 5
            for (int x = 0; x < 5; ++x) {
                int src = (x + 3 * y) % 5 + 5 * x;
                b[x + 5 * y] = rotl(a[src] ^ d[src % 5], rotations[src]);
            }
        }
#pragma GCC unroll 5
        for (int y = 0; y < 5; ++y) {
#pragma GCC unroll 5
            for (int x = 0; x < 5; ++x) {
                a[x + 5 * y] = b[x + 5 * y] ^ (~b[(x + 1) % 5 + 5 * y] & b[(x + 2) % 5 + 5 * y]);
            }
        }
        a[0] ^= round_constants[round];
    }
    for (int i = 0; i < 25; ++i) state[i] = a[i];
}

KeccakSponge::KeccakSponge(std::size_t rate_bytes, uint8_t domain_suffix)
    : rate_(rate_bytes), domain_suffix_(domain_suffix) {
    if (rate_bytes == 0 || rate_bytes >= 200 || rate_bytes % 8 != 0) {
        throw std::invalid_argument("Keccak rate must be a positive multiple of 8 below 200 bytes");
    }
}

void KeccakSponge::reset() {
    state_.fill(0);
    position_ = 0;
    squeezing_ = false;
}

void KeccakSponge::absorb(std::span<const uint8_t> data) {
    if (squeezing_) throw std::logic_error("Keccak sponge cannot absorb after squeezing");
    const uint8_t* p = data.data();
    std::size_t left = data.size();
    while (left > 0 && position_ % 8 != 0) {
        xor_lane_byte(state_, position_++, *p++);
        --left;
        if (position_ == rate_) {
            keccak_f1600(state_);
            position_ = 0;
        }
    }
    while (left >= 8) {
        state_[position_ / 8] ^= load_le64(p);
        position_ += 8;
        p += 8;
        left -= 8;
        if (position_ == rate_) {
            keccak_f1600(state_);
            position_ = 0;
        }
    }
    while (left > 0) {
        xor_lane_byte(state_, position_++, *p++);
        --left;
    }
}

void KeccakSponge::finish_absorbing() {
    // pad10*1 with the function's suffix bits in front; position_ < rate_ always holds here.
    xor_lane_byte(state_, position_, domain_suffix_);
    xor_lane_byte(state_, rate_ - 1, 0x80);
    keccak_f1600(state_);
    position_ = 0;
    squeezing_ = true;
}

void KeccakSponge::squeeze(std::span<uint8_t> out) {
    if (!squeezing_) finish_absorbing();
    uint8_t* p = out.data();
    std::size_t left = out.size();
    while (left > 0) {
        if (position_ == rate_) {
            keccak_f1600(state_);
            position_ = 0;
        }
        if (position_ % 8 == 0 && left >= 8) {
            store_le64(p, state_[position_ / 8]);
            position_ += 8;
            p += 8;
            left -= 8;
        } else {
            *p++ = lane_byte(state_, position_++);
            --left;
        }
    }
}

std::array<uint8_t, 32> sha3_256(std::span<const uint8_t> data) {
    Sha3_256 h;
    h.update(data);
    return h.finish();
}

std::array<uint8_t, 64> sha3_512(std::span<const uint8_t> data) {
    Sha3_512 h;
    h.update(data);
    return h.finish();
}

void shake128(std::span<uint8_t> out, std::span<const uint8_t> data) {
    Shake128 x;
    x.absorb(data);
    x.squeeze(out);
}

void shake256(std::span<uint8_t> out, std::span<const uint8_t> data) {
    Shake256 x;
    x.absorb(data);
    x.squeeze(out);
}

}  // namespace pqcrypto
