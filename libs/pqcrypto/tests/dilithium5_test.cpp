// Dilithium5: verification of malformed signatures, the rounding helpers against their
// definitions, and the random-source contract. Byte equality with an independent implementation
// is checked by the interop test (tests/interop/pqcrypto).
#include "pqcrypto/dilithium5.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "arith.hpp"
#include "dilithium5_rounding.hpp"

namespace pqcrypto {
namespace {

namespace dsa = dilithium5;

constexpr std::size_t omega = 75;
constexpr std::size_t k = 8;
constexpr std::size_t hints_offset = dsa::signature_bytes - omega - k;
constexpr std::size_t z_offset = 64;

std::vector<uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

struct Signed {
    dsa::KeyPair keys;
    std::vector<uint8_t> message;
    dsa::Signature signature;
    std::size_t total_hints;  // hint positions used over all polynomials
};

// A signature whose last polynomial carries at least one hint and that leaves padding free, so
// that every encoding fault below can be made without changing the decoded hint vector.
Signed signed_fixture() {
    std::array<uint8_t, 32> seed{};
    seed[0] = 42;
    Signed s{dsa::keypair_from_seed(seed), {}, {}, 0};
    for (int attempt = 0;; ++attempt) {
        s.message = bytes("fixture message " + std::to_string(attempt));
        s.signature = dsa::sign(s.message, s.keys.secret_key);
        const uint8_t* counts = s.signature.data() + hints_offset + omega;
        s.total_hints = counts[k - 1];
        if (counts[k - 1] > counts[k - 2] && s.total_hints < omega) return s;
    }
}

TEST(Dilithium5, SigningIsDeterministicAndVerifies) {
    auto s = signed_fixture();
    EXPECT_EQ(dsa::sign(s.message, s.keys.secret_key), s.signature);
    EXPECT_TRUE(dsa::verify(s.message, s.signature, s.keys.public_key));
    EXPECT_NE(dsa::sign(bytes("another"), s.keys.secret_key), s.signature);
}

TEST(Dilithium5, RejectsMalformedAndAlteredSignatures) {
    const auto s = signed_fixture();
    using Edit = std::function<void(std::vector<uint8_t>&)>;
    const std::size_t t = s.total_hints;
    auto hint = [](std::vector<uint8_t>& sig, std::size_t i) -> uint8_t& { return sig[hints_offset + i]; };
    auto count = [](std::vector<uint8_t>& sig, std::size_t poly) -> uint8_t& {
        return sig[hints_offset + omega + poly];
    };
    const std::vector<std::pair<std::string, Edit>> cases = {
        {"empty", [](auto& sig) { sig.clear(); }},
        {"one byte short", [](auto& sig) { sig.pop_back(); }},
        {"one byte long", [](auto& sig) { sig.push_back(0); }},
        {"all zero", [](auto& sig) { std::fill(sig.begin(), sig.end(), 0); }},
        {"all ones", [](auto& sig) { std::fill(sig.begin(), sig.end(), 0xFF); }},
        {"c~ altered", [](auto& sig) { sig[0] ^= 1; }},
        {"second half of c~ altered", [](auto& sig) { sig[63] ^= 0x80; }},
        {"z altered", [](auto& sig) { sig[z_offset + 100] ^= 4; }},
        // z = gamma1 - packed value: 0 encodes +gamma1 and 2^20 - 1 encodes -gamma1 + 1.
        {"z = gamma1", [](auto& sig) { sig[z_offset] = 0; sig[z_offset + 1] = 0; sig[z_offset + 2] &= 0xF0; }},
        {"z = -gamma1 + 1", [](auto& sig) { sig[z_offset] = 0xFF; sig[z_offset + 1] = 0xFF; sig[z_offset + 2] |= 0x0F; }},
        {"hint count above omega", [&](auto& sig) { count(sig, k - 1) = omega + 1; }},
        {"hint counts decreasing", [&](auto& sig) { count(sig, 0) = static_cast<uint8_t>(count(sig, 1) + 1); }},
        // The next two decode to the same hint vector under a lenient decoder: only the encoding
        // rules catch them, which keeps signatures unique.
        {"repeated hint position", [&](auto& sig) { hint(sig, t) = hint(sig, t - 1); count(sig, k - 1) = static_cast<uint8_t>(t + 1); }},
        {"nonzero padding after the hints", [&](auto& sig) { hint(sig, t) = 1; }},
        {"hint positions out of order", [&](auto& sig) {
             std::size_t first = count(sig, k - 2);
             if (t - first >= 2) std::swap(hint(sig, first), hint(sig, first + 1));
             else hint(sig, first) = static_cast<uint8_t>(hint(sig, first) ^ 1);
         }},
    };
    for (const auto& [name, edit] : cases) {
        std::vector<uint8_t> sig(s.signature.begin(), s.signature.end());
        edit(sig);
        EXPECT_FALSE(dsa::verify(s.message, sig, s.keys.public_key)) << name;
    }

    auto other_message = s.message;
    other_message.back() ^= 1;
    EXPECT_FALSE(dsa::verify(other_message, s.signature, s.keys.public_key));
    auto other_key = s.keys.public_key;
    other_key[40] ^= 1;
    EXPECT_FALSE(dsa::verify(s.message, s.signature, other_key));
}

// FIPS 204 draft, Algorithms 29-30, written with branches and true division.
void decompose_by_definition(int32_t r, int32_t& r1, int32_t& r0) {
    constexpr int32_t q = dsa::rounding::q, alpha = 2 * dsa::rounding::gamma2;
    int32_t rp = ((r % q) + q) % q;
    r0 = rp % alpha;
    if (r0 > alpha / 2) r0 -= alpha;
    if (rp - r0 == q - 1) {
        r1 = 0;
        r0 -= 1;
    } else {
        r1 = (rp - r0) / alpha;
    }
}

TEST(Dilithium5, RoundingMatchesItsDefinitionOverAllOfZq) {
    for (int32_t r = 0; r < dsa::rounding::q; ++r) {
        int32_t r1, r0, e1, e0;
        dsa::rounding::decompose(r, r1, r0);
        decompose_by_definition(r, e1, e0);
        ASSERT_EQ(r1, e1) << r;
        ASSERT_EQ(r0, e0) << r;
        dsa::rounding::power2round(r, r1, r0);
        int32_t want0 = r % 8192;
        if (want0 > 4096) want0 -= 8192;
        ASSERT_EQ(r0, want0) << r;
        ASSERT_EQ(r1, (r - want0) / 8192) << r;
    }
}

TEST(Arithmetic, DivisionByMultiplicationIsExactOverTheRangesUsed) {
    // Kyber compresses (x << 11) + q/2 for x < 3329; Dilithium decomposes r + gamma2 - 1 for r < q.
    for (uint32_t x = 0; x < (3329u << 11) + 1665; ++x) ASSERT_EQ(detail::divide_by<3329>(x), x / 3329) << x;
    for (uint32_t x = 0; x < 8380417u + 261888; ++x) ASSERT_EQ(detail::divide_by<523776>(x), x / 523776) << x;
    ASSERT_EQ(detail::divide_by<3329>((1u << 24) - 1), ((1u << 24) - 1) / 3329);
}

class RecordingRandom final : public RandomSource {
public:
    void fill(std::span<uint8_t> out) override {
        for (auto& b : out) b = static_cast<uint8_t>(next_++ * 29 + 5);
        requests.push_back(out.size());
    }
    std::vector<std::size_t> requests;

private:
    unsigned next_ = 0;
};

TEST(Dilithium5, KeypairDrawsOneSeedFromTheRandomSource) {
    RecordingRandom random;
    auto kp = dsa::keypair(random);
    ASSERT_EQ(random.requests, std::vector<std::size_t>{32});
    std::array<uint8_t, 32> seed;
    for (unsigned i = 0; i < 32; ++i) seed[i] = static_cast<uint8_t>(i * 29 + 5);
    auto expected = dsa::keypair_from_seed(seed);
    EXPECT_EQ(kp.public_key, expected.public_key);
    EXPECT_EQ(kp.secret_key, expected.secret_key);
}

}  // namespace
}  // namespace pqcrypto
