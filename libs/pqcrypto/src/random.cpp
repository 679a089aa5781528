#include "pqcrypto/random.hpp"
#include "pqcrypto/constant_time.hpp"

#include <sodium.h>

#include <cstdlib>
#include <cstdio>
#include <stdexcept>

namespace pqcrypto {
namespace {

class SodiumRandom final : public RandomSource {
public:
    SodiumRandom() {
        // sodium_init is idempotent and thread-safe; it fails only when no entropy source exists.
        if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
    }
    void fill(std::span<uint8_t> out) override { randombytes_buf(out.data(), out.size()); }
};

}  // namespace

RandomSource& system_random() {
    static SodiumRandom source;
    return source;
}

bool constant_time_equal(std::span<const uint8_t> a, std::span<const uint8_t> b) {
    if (a.size() != b.size()) return false;
    // Accumulate differences through a volatile so the loop cannot be cut short.
    volatile uint8_t diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff = diff | (a[i] ^ b[i]);
    return diff == 0;
}

void constant_time_select(std::span<uint8_t> dst, std::span<const uint8_t> src, bool select) {
    if (dst.size() != src.size()) throw std::invalid_argument("constant_time_select: size mismatch");
    volatile uint8_t flag = select;
    const uint8_t mask = static_cast<uint8_t>(-static_cast<int>(flag & 1));
    for (std::size_t i = 0; i < dst.size(); ++i) dst[i] = static_cast<uint8_t>(dst[i] ^ (mask & (dst[i] ^ src[i])));
}

void secure_wipe(void* data, std::size_t size) { sodium_memzero(data, size); }

}  // namespace pqcrypto
