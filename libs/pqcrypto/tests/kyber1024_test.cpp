// Kyber1024 against NIST's known answers, and the implicit-rejection path the answers do not cover.
#include "pqcrypto/kyber1024.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <map>
#include <sstream>

#include "hex.hpp"
#include "nist_drbg.hpp"
#include "pqcrypto/keccak.hpp"

namespace pqcrypto {
namespace {

using test::from_hex;
using test::NistDrbg;
using test::to_hex;

struct KatEntry {
    std::map<std::string, std::string> fields;
};

std::vector<KatEntry> read_kat(const std::string& path) {
    std::ifstream in(path);
    std::vector<KatEntry> entries;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        auto eq = line.find(" = ");
        if (eq == std::string::npos) continue;
        std::string name = line.substr(0, eq);
        if (name == "count") entries.emplace_back();
        if (!entries.empty()) entries.back().fields[name] = line.substr(eq + 3);
    }
    return entries;
}

template <std::size_t N>
std::string hex_upper(const std::array<uint8_t, N>& bytes) {
    std::string s = to_hex(bytes);
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

TEST(Kyber1024, MatchesAllNistKnownAnswers) {
    auto entries = read_kat(PQCRYPTO_KYBER_KAT_FILE);
    ASSERT_EQ(entries.size(), 100u) << "known-answer file missing or short (run tools/install-deps.sh): "
                                    << PQCRYPTO_KYBER_KAT_FILE;

    // The file's seeds come from a DRBG seeded with the bytes 0..47: checks the DRBG itself.
    std::array<uint8_t, 48> entropy;
    for (int i = 0; i < 48; ++i) entropy[i] = static_cast<uint8_t>(i);
    NistDrbg seeds(entropy);

    for (const auto& e : entries) {
        const auto& f = e.fields;
        SCOPED_TRACE("count = " + f.at("count"));
        std::array<uint8_t, 48> seed;
        seeds.fill(seed);
        ASSERT_EQ(hex_upper(seed), f.at("seed"));

        NistDrbg drbg(seed);
        auto kp = kyber1024::keypair(drbg);
        EXPECT_EQ(hex_upper(kp.public_key), f.at("pk"));
        EXPECT_EQ(hex_upper(kp.secret_key), f.at("sk"));
        auto enc = kyber1024::encapsulate(kp.public_key, drbg);
        EXPECT_EQ(hex_upper(enc.ciphertext), f.at("ct"));
        EXPECT_EQ(hex_upper(enc.shared_secret), f.at("ss"));
        auto ss = kyber1024::decapsulate(enc.ciphertext, kp.secret_key);
        EXPECT_EQ(hex_upper(ss), f.at("ss"));
    }
}

TEST(Kyber1024, AlteredCiphertextYieldsTheImplicitRejectionSecret) {
    std::array<uint8_t, 64> seed{};
    seed[0] = 1;
    auto kp = kyber1024::keypair_from_seed(seed);
    std::array<uint8_t, 32> coins{};
    coins[31] = 7;
    auto enc = kyber1024::encapsulate_with_coins(kp.public_key, coins);
    ASSERT_EQ(kyber1024::decapsulate(enc.ciphertext, kp.secret_key), enc.shared_secret);

    // A flipped bit in u, in v, and a ciphertext of all zeros and all ones.
    std::vector<kyber1024::Ciphertext> altered(4, enc.ciphertext);
    altered[0][0] ^= 1;
    altered[1][kyber1024::ciphertext_bytes - 1] ^= 0x80;
    altered[2].fill(0);
    altered[3].fill(0xFF);
    const auto z = std::span(kp.secret_key).last<32>();
    for (const auto& ct : altered) {
        auto ct_hash = sha3_256(ct);
        Shake256 kdf;
        kdf.absorb(z);
        kdf.absorb(ct_hash);
        kyber1024::SharedSecret expected;
        kdf.squeeze(expected);
        auto got = kyber1024::decapsulate(ct, kp.secret_key);
        EXPECT_EQ(got, expected);
        EXPECT_NE(got, enc.shared_secret);
    }
}

TEST(Kyber1024, SystemRandomRoundTripsAndDiffersEachTime) {
    auto a = kyber1024::keypair();
    auto b = kyber1024::keypair();
    EXPECT_NE(a.public_key, b.public_key);
    auto e1 = kyber1024::encapsulate(a.public_key);
    auto e2 = kyber1024::encapsulate(a.public_key);
    EXPECT_NE(e1.ciphertext, e2.ciphertext);
    EXPECT_EQ(kyber1024::decapsulate(e1.ciphertext, a.secret_key), e1.shared_secret);
    EXPECT_EQ(kyber1024::decapsulate(e2.ciphertext, a.secret_key), e2.shared_secret);
    // The other key pair's secret key only gets the rejection secret.
    EXPECT_NE(kyber1024::decapsulate(e1.ciphertext, b.secret_key), e1.shared_secret);
}

}  // namespace
}  // namespace pqcrypto
