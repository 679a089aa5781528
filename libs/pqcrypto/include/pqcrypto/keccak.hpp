// Keccak-f[1600] and the FIPS 202 functions built on it: SHA3-256, SHA3-512, SHAKE128, SHAKE256.
//
// The sponges absorb and squeeze incrementally: any sequence of absorb() calls followed by any
// sequence of squeeze() calls yields exactly the bytes of the one-shot function over the
// concatenated input. Absorbing after the first squeeze is a programming error and throws.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace pqcrypto {

// One application of the 24-round permutation to the state (lane (x, y) at index x + 5y).
void keccak_f1600(std::array<uint64_t, 25>& state);

// A Keccak[c] sponge with the rate and domain-separation suffix of one FIPS 202 function.
class KeccakSponge {
public:
    KeccakSponge(std::size_t rate_bytes, uint8_t domain_suffix);

    void absorb(std::span<const uint8_t> data);
    void squeeze(std::span<uint8_t> out);
    // Back to the empty state, ready to absorb again.
    void reset();

    std::size_t rate() const { return rate_; }

private:
    void finish_absorbing();

    std::array<uint64_t, 25> state_{};
    std::size_t rate_;
    std::size_t position_ = 0;  // byte offset inside the current block
    uint8_t domain_suffix_;
    bool squeezing_ = false;
};

class Shake128 : public KeccakSponge {
public:
    static constexpr std::size_t rate_bytes = 168;
    Shake128() : KeccakSponge(rate_bytes, 0x1F) {}
};

class Shake256 : public KeccakSponge {
public:
    static constexpr std::size_t rate_bytes = 136;
    Shake256() : KeccakSponge(rate_bytes, 0x1F) {}
};

// A fixed-length SHA-3 hash with incremental input.
template <std::size_t DigestBytes>
class Sha3 {
public:
    static constexpr std::size_t digest_bytes = DigestBytes;
    Sha3() : sponge_(200 - 2 * DigestBytes, 0x06) {}

    void update(std::span<const uint8_t> data) { sponge_.absorb(data); }
    // The digest; the object is reset afterwards and may hash a new input.
    std::array<uint8_t, DigestBytes> finish() {
        std::array<uint8_t, DigestBytes> digest;
        sponge_.squeeze(digest);
        sponge_.reset();
        return digest;
    }

private:
    KeccakSponge sponge_;
};

using Sha3_256 = Sha3<32>;
using Sha3_512 = Sha3<64>;

std::array<uint8_t, 32> sha3_256(std::span<const uint8_t> data);
std::array<uint8_t, 64> sha3_512(std::span<const uint8_t> data);
void shake128(std::span<uint8_t> out, std::span<const uint8_t> data);
void shake256(std::span<uint8_t> out, std::span<const uint8_t> data);

}  // namespace pqcrypto
