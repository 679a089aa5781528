// Keccak-f[1600] and the sponge construction of FIPS 202.
#include "pqcrypto/keccak.hpp"

#include <bit>
#include <cstring>
#include <stdexcept>

namespace pqcrypto {
namespace {

// Round constants from the degree-8 LFSR rc(t) of FIPS 202, 3.2.5.
constexpr std::array<uint64_t, 24> make_round_constants() {
    // Bit 2^j - 1 of constant number round is rc(j + 7 round), so only bits 0, 1, 3, 7, 15, 31 and
    // 63 can ever be set. For round 1, t runs from 7 to 13 and rc is 1 at t = 8, 10 and 11, that
    // is j = 1, 3 and 4, which sets bits 1, 7 and 15: 0x8082.
    std::array<uint64_t, 24> constants{};
    for (int round = 0; round < 24; ++round) {
        for (int j = 0; j <= 6; ++j) {
            int t = j + 7 * round;
            // The register restarts from 1 for every t and is stepped t times. That is quadratic
            // work, but it happens only at compile time.
            unsigned r = 1;
            for (int i = 0; i < t % 255; ++i) {
                r <<= 1;
                // 0x171 includes bit 8, so the XOR both folds the overflow back in and returns r
                // to eight bits.
                if (r & 0x100) r ^= 0x171;
            }
            if (r & 1) constants[round] |= uint64_t{1} << ((1u << j) - 1);
        }
    }
    return constants;
}

constexpr auto round_constants = make_round_constants();
// Checking the first and last constants at compile time catches a wrong feedback mask, bit
// position or step count.
static_assert(round_constants[0] == 1 && round_constants[23] == 0x8000000080008008ULL);

inline uint64_t load_le64(const uint8_t* p) {
    uint64_t v;
    // Copying through memcpy lets p have any alignment; the swap afterwards keeps lanes
    // little-endian on every host, as FIPS 202 orders the bytes.
    std::memcpy(&v, p, 8);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
    return v;
}

inline void store_le64(uint8_t* p, uint64_t v) {
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
    std::memcpy(p, &v, 8);
}

// Byte i of the state seen as a byte string: i = 10 is lane 1, shifted right by 16. Shifts work on
// values, so no endian case is needed and the result agrees with store_le64.
inline uint8_t lane_byte(const std::array<uint64_t, 25>& s, std::size_t i) {
    return static_cast<uint8_t>(s[i / 8] >> (8 * (i % 8)));
}

inline void xor_lane_byte(std::array<uint64_t, 25>& s, std::size_t i, uint8_t b) {
    s[i / 8] ^= uint64_t{b} << (8 * (i % 8));
}

}  // namespace

void keccak_f1600(std::array<uint64_t, 25>& state) {
    // Lane (x, y) lives in a<x><y>; each pass applies two rounds, a -> e -> a. Within a round,
    // row y of the result is chi over B[x, y] = rot(A[x + 3y, x] ^ D[x + 3y], r[x + 3y, x]),
    // which is theta, rho and pi in one step; the offsets r are those of FIPS 202, 3.2.2.
    uint64_t a00 = state[0], a10 = state[1], a20 = state[2], a30 = state[3], a40 = state[4];
    // The flat index is x + 5y, so state[5] is lane (0, 1), named a01.
    uint64_t a01 = state[5], a11 = state[6], a21 = state[7], a31 = state[8], a41 = state[9];
    uint64_t a02 = state[10], a12 = state[11], a22 = state[12], a32 = state[13], a42 = state[14];
    uint64_t a03 = state[15], a13 = state[16], a23 = state[17], a33 = state[18], a43 = state[19];
    uint64_t a04 = state[20], a14 = state[21], a24 = state[22], a34 = state[23], a44 = state[24];
    // Left uninitialised because the first half of each pass writes all 25 lanes before the second
    // half reads them.
    uint64_t e00, e10, e20, e30, e40, e01, e11, e21, e31, e41, e02, e12, e22, e32, e42, e03, e13, e23, e33, e43, e04, e14, e24, e34, e44;
    // Even rounds write a into e and odd rounds write e back into a. The round count must
    // therefore stay even for the result to end up in a.
    for (int round = 0; round < 24; round += 2) {
        {
            // c<x> is the parity of column x, and d<x> combines the parities of columns x - 1 and
            // x + 1. Since the outputs go to e, every read of a in this half still sees the old
            // value.
            const uint64_t c0 = a00 ^ a01 ^ a02 ^ a03 ^ a04;
            const uint64_t c1 = a10 ^ a11 ^ a12 ^ a13 ^ a14;
            const uint64_t c2 = a20 ^ a21 ^ a22 ^ a23 ^ a24;
            const uint64_t c3 = a30 ^ a31 ^ a32 ^ a33 ^ a34;
            const uint64_t c4 = a40 ^ a41 ^ a42 ^ a43 ^ a44;
            const uint64_t d0 = c4 ^ std::rotl(c1, 1);
            const uint64_t d1 = c0 ^ std::rotl(c2, 1);
            const uint64_t d2 = c1 ^ std::rotl(c3, 1);
            const uint64_t d3 = c2 ^ std::rotl(c4, 1);
            const uint64_t d4 = c3 ^ std::rotl(c0, 1);
            // The b names put the row first, b<y><x>, the reverse of a and e. Lane (0, 0) has
            // offset 0, hence no rotation.
            const uint64_t b00 = a00 ^ d0;
            const uint64_t b01 = std::rotl(a11 ^ d1, 44);
            const uint64_t b02 = std::rotl(a22 ^ d2, 43);
            const uint64_t b03 = std::rotl(a33 ^ d3, 21);
            const uint64_t b04 = std::rotl(a44 ^ d4, 14);
            // Only lane (0, 0) takes the round constant; it is what makes the rounds differ from
            // each other.
            e00 = b00 ^ (~b01 & b02) ^ round_constants[round];
            e10 = b01 ^ (~b02 & b03);
            e20 = b02 ^ (~b03 & b04);
            e30 = b03 ^ (~b04 & b00);
            e40 = b04 ^ (~b00 & b01);
            const uint64_t b10 = std::rotl(a30 ^ d3, 28);
            const uint64_t b11 = std::rotl(a41 ^ d4, 20);
            // Row 1, x = 2: the source is A[2 + 3 mod 5, 2] = a02, with offset 3.
            const uint64_t b12 = std::rotl(a02 ^ d0, 3);
            const uint64_t b13 = std::rotl(a13 ^ d1, 45);
            const uint64_t b14 = std::rotl(a24 ^ d2, 61);
            e01 = b10 ^ (~b11 & b12);
            e11 = b11 ^ (~b12 & b13);
            e21 = b12 ^ (~b13 & b14);
            e31 = b13 ^ (~b14 & b10);
            e41 = b14 ^ (~b10 & b11);
            const uint64_t b20 = std::rotl(a10 ^ d1, 1);
            const uint64_t b21 = std::rotl(a21 ^ d2, 6);
            const uint64_t b22 = std::rotl(a32 ^ d3, 25);
            const uint64_t b23 = std::rotl(a43 ^ d4, 8);
            const uint64_t b24 = std::rotl(a04 ^ d0, 18);
            e02 = b20 ^ (~b21 & b22);
            e12 = b21 ^ (~b22 & b23);
            e22 = b22 ^ (~b23 & b24);
            e32 = b23 ^ (~b24 & b20);
            e42 = b24 ^ (~b20 & b21);
            const uint64_t b30 = std::rotl(a40 ^ d4, 27);
            const uint64_t b31 = std::rotl(a01 ^ d0, 36);
            const uint64_t b32 = std::rotl(a12 ^ d1, 10);
            const uint64_t b33 = std::rotl(a23 ^ d2, 15);
            const uint64_t b34 = std::rotl(a34 ^ d3, 56);
            e03 = b30 ^ (~b31 & b32);
            e13 = b31 ^ (~b32 & b33);
            e23 = b32 ^ (~b33 & b34);
            e33 = b33 ^ (~b34 & b30);
            e43 = b34 ^ (~b30 & b31);
            const uint64_t b40 = std::rotl(a20 ^ d2, 62);
            const uint64_t b41 = std::rotl(a31 ^ d3, 55);
            const uint64_t b42 = std::rotl(a42 ^ d4, 39);
            const uint64_t b43 = std::rotl(a03 ^ d0, 41);
            const uint64_t b44 = std::rotl(a14 ^ d1, 2);
            e04 = b40 ^ (~b41 & b42);
            e14 = b41 ^ (~b42 & b43);
            e24 = b42 ^ (~b43 & b44);
            e34 = b43 ^ (~b44 & b40);
            e44 = b44 ^ (~b40 & b41);
        }
        {
            // The same round with a and e exchanged; any change to the half above has to be
            // mirrored here.
            const uint64_t c0 = e00 ^ e01 ^ e02 ^ e03 ^ e04;
            const uint64_t c1 = e10 ^ e11 ^ e12 ^ e13 ^ e14;
            const uint64_t c2 = e20 ^ e21 ^ e22 ^ e23 ^ e24;
            const uint64_t c3 = e30 ^ e31 ^ e32 ^ e33 ^ e34;
            const uint64_t c4 = e40 ^ e41 ^ e42 ^ e43 ^ e44;
            const uint64_t d0 = c4 ^ std::rotl(c1, 1);
            const uint64_t d1 = c0 ^ std::rotl(c2, 1);
            const uint64_t d2 = c1 ^ std::rotl(c3, 1);
            const uint64_t d3 = c2 ^ std::rotl(c4, 1);
            const uint64_t d4 = c3 ^ std::rotl(c0, 1);
            const uint64_t b00 = e00 ^ d0;
            const uint64_t b01 = std::rotl(e11 ^ d1, 44);
            const uint64_t b02 = std::rotl(e22 ^ d2, 43);
            const uint64_t b03 = std::rotl(e33 ^ d3, 21);
            const uint64_t b04 = std::rotl(e44 ^ d4, 14);
            // round is at most 22, so the index round + 1 stops at 23.
            a00 = b00 ^ (~b01 & b02) ^ round_constants[round + 1];
            a10 = b01 ^ (~b02 & b03);
            a20 = b02 ^ (~b03 & b04);
            a30 = b03 ^ (~b04 & b00);
            a40 = b04 ^ (~b00 & b01);
            const uint64_t b10 = std::rotl(e30 ^ d3, 28);
            const uint64_t b11 = std::rotl(e41 ^ d4, 20);
            const uint64_t b12 = std::rotl(e02 ^ d0, 3);
            const uint64_t b13 = std::rotl(e13 ^ d1, 45);
            const uint64_t b14 = std::rotl(e24 ^ d2, 61);
            a01 = b10 ^ (~b11 & b12);
            a11 = b11 ^ (~b12 & b13);
            a21 = b12 ^ (~b13 & b14);
            a31 = b13 ^ (~b14 & b10);
            a41 = b14 ^ (~b10 & b11);
            const uint64_t b20 = std::rotl(e10 ^ d1, 1);
            const uint64_t b21 = std::rotl(e21 ^ d2, 6);
            const uint64_t b22 = std::rotl(e32 ^ d3, 25);
            const uint64_t b23 = std::rotl(e43 ^ d4, 8);
            const uint64_t b24 = std::rotl(e04 ^ d0, 18);
            a02 = b20 ^ (~b21 & b22);
            a12 = b21 ^ (~b22 & b23);
            a22 = b22 ^ (~b23 & b24);
            a32 = b23 ^ (~b24 & b20);
            a42 = b24 ^ (~b20 & b21);
            const uint64_t b30 = std::rotl(e40 ^ d4, 27);
            const uint64_t b31 = std::rotl(e01 ^ d0, 36);
            const uint64_t b32 = std::rotl(e12 ^ d1, 10);
            const uint64_t b33 = std::rotl(e23 ^ d2, 15);
            const uint64_t b34 = std::rotl(e34 ^ d3, 56);
            a03 = b30 ^ (~b31 & b32);
            a13 = b31 ^ (~b32 & b33);
            a23 = b32 ^ (~b33 & b34);
            a33 = b33 ^ (~b34 & b30);
            a43 = b34 ^ (~b30 & b31);
            const uint64_t b40 = std::rotl(e20 ^ d2, 62);
            const uint64_t b41 = std::rotl(e31 ^ d3, 55);
            const uint64_t b42 = std::rotl(e42 ^ d4, 39);
            const uint64_t b43 = std::rotl(e03 ^ d0, 41);
            const uint64_t b44 = std::rotl(e14 ^ d1, 2);
            a04 = b40 ^ (~b41 & b42);
            a14 = b41 ^ (~b42 & b43);
            a24 = b42 ^ (~b43 & b44);
            a34 = b43 ^ (~b44 & b40);
            a44 = b44 ^ (~b40 & b41);
        }
    }
    state[0] = a00; state[1] = a10; state[2] = a20; state[3] = a30; state[4] = a40;
    state[5] = a01; state[6] = a11; state[7] = a21; state[8] = a31; state[9] = a41;
    state[10] = a02; state[11] = a12; state[12] = a22; state[13] = a32; state[14] = a42;
    state[15] = a03; state[16] = a13; state[17] = a23; state[18] = a33; state[19] = a43;
    state[20] = a04; state[21] = a14; state[22] = a24; state[23] = a34; state[24] = a44;
}

KeccakSponge::KeccakSponge(std::size_t rate_bytes, uint8_t domain_suffix)
    : rate_(rate_bytes), domain_suffix_(domain_suffix) {
    // A multiple of 8 lets the lane-wise loops land exactly on rate_, which they test by equality.
    // A rate below 200 keeps at least one lane as capacity and all indices inside the state.
    if (rate_bytes == 0 || rate_bytes >= 200 || rate_bytes % 8 != 0) {
        throw std::invalid_argument("Keccak rate must be a positive multiple of 8 below 200 bytes");
    }
}

// The rate and suffix are kept, so the object can start a new message of the same function, even
// after squeezing.
void KeccakSponge::reset() {
    state_.fill(0);
    position_ = 0;
    squeezing_ = false;
}

void KeccakSponge::absorb(std::span<const uint8_t> data) {
    // Thrown even for empty data, since squeezing_ is tested before the length.
    if (squeezing_) throw std::logic_error("Keccak sponge cannot absorb after squeezing");
    const uint8_t* p = data.data();
    std::size_t left = data.size();
    // Input may arrive in pieces of any size, so an earlier call can stop in mid-lane. With
    // position_ = 3, up to five single bytes are taken to reach the next lane boundary.
    while (left > 0 && position_ % 8 != 0) {
        xor_lane_byte(state_, position_++, *p++);
        --left;
        if (position_ == rate_) {
            keccak_f1600(state_);
            position_ = 0;
        }
    }
    // If eight or more bytes remain, position_ is a multiple of 8 here, so whole lanes can be
    // XORed in.
    while (left >= 8) {
        state_[position_ / 8] ^= load_le64(p);
        position_ += 8;
        p += 8;
        left -= 8;
        // A full block is permuted at once, which keeps position_ below rate_ between calls and
        // leaves room for the padding.
        if (position_ == rate_) {
            keccak_f1600(state_);
            position_ = 0;
        }
    }
    // At most seven bytes remain, starting on a lane boundary no higher than rate_ - 8, so the
    // block cannot fill up and no permutation check is needed.
    while (left > 0) {
        xor_lane_byte(state_, position_++, *p++);
        --left;
    }
}

void KeccakSponge::finish_absorbing() {
    // pad10*1 with the function's suffix bits in front; position_ < rate_ always holds here.
    xor_lane_byte(state_, position_, domain_suffix_);
    // When position_ is rate_ - 1, suffix and final bit share one byte and XOR merges them: a
    // suffix of 0x06 gives 0x86.
    xor_lane_byte(state_, rate_ - 1, 0x80);
    keccak_f1600(state_);
    // From here on position_ counts output bytes already taken from the current block.
    position_ = 0;
    squeezing_ = true;
}

void KeccakSponge::squeeze(std::span<uint8_t> out) {
    // The first call pads and closes the input, even when out is empty; later calls continue the
    // same output stream.
    if (!squeezing_) finish_absorbing();
    uint8_t* p = out.data();
    std::size_t left = out.size();
    while (left > 0) {
        // The permutation waits until another byte is really wanted, so output ending exactly on a
        // block boundary costs no extra one.
        if (position_ == rate_) {
            keccak_f1600(state_);
            position_ = 0;
        }
        // An aligned position_ below rate_ has a whole lane ahead of it. After a 3-byte read, a
        // 16-byte read goes out as five bytes, one lane and three bytes, the same stream as a
        // single 19-byte read.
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

// The size of out sets the output length, and a shorter output is a prefix of a longer one for the
// same data. The output comes first; with two writable buffers, a call with them swapped still
// compiles.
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
