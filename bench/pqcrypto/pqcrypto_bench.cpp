// Key pair, encapsulation, decapsulation, signing and verification times of Kyber1024 and
// Dilithium5, plus the Keccak permutation they spend most of their time in.
#include <benchmark/benchmark.h>

#include <array>
#include <cstring>
#include <vector>

#include "pqcrypto/dilithium5.hpp"
#include "pqcrypto/keccak.hpp"
#include "pqcrypto/kyber1024.hpp"

namespace {

using namespace pqcrypto;

// Fixed seeds, so that each start of the benchmark uses the same keys. Values wrap at 256: with
// tag 1, byte 20 is 261, stored as 5.
std::array<uint8_t, 64> seed64(uint8_t tag) {
    std::array<uint8_t, 64> s;
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<uint8_t>(i * 13 + tag);
    return s;
}

void KeccakF1600(benchmark::State& state) {
    std::array<uint64_t, 25> s{};
    for (auto _ : state) {
        // Each permutation works on the result of the one before, so the calls cannot overlap and
        // the figure is the latency of one.
        keccak_f1600(s);
        benchmark::DoNotOptimize(s);
    }
}
BENCHMARK(KeccakF1600);

void Shake256_1KiB(benchmark::State& state) {
    std::vector<uint8_t> in(1024, 7), out(32);
    for (auto _ : state) {
        // SHAKE256 takes in 136 bytes per permutation, so 1024 bytes with padding need 8, and the
        // 32 output bytes come from the last state.
        shake256(out, in);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * 1024);
}
BENCHMARK(Shake256_1KiB);

void Kyber1024Keypair(benchmark::State& state) {
    auto seed = seed64(1);
    for (auto _ : state) {
        auto kp = kyber1024::keypair_from_seed(seed);
        benchmark::DoNotOptimize(kp);
        // Another seed each time, so that the figure does not hang on one key's sampling; the byte
        // wraps, giving a cycle of 256 seeds.
        seed[0]++;
    }
}
BENCHMARK(Kyber1024Keypair);

void Kyber1024Encapsulate(benchmark::State& state) {
    auto kp = kyber1024::keypair_from_seed(seed64(2));
    std::array<uint8_t, 32> coins{};
    for (auto _ : state) {
        auto e = kyber1024::encapsulate_with_coins(kp.public_key, coins);
        benchmark::DoNotOptimize(e);
        // Varies the encapsulation while the key pair, made outside the timed loop, stays the
        // same.
        coins[0]++;
    }
}
BENCHMARK(Kyber1024Encapsulate);

void Kyber1024Decapsulate(benchmark::State& state) {
    auto kp = kyber1024::keypair_from_seed(seed64(3));
    std::array<uint8_t, 32> coins{};
    // Made once, for the matching key, so the loop times only the decapsulation of a valid
    // ciphertext.
    auto e = kyber1024::encapsulate_with_coins(kp.public_key, coins);
    for (auto _ : state) {
        auto ss = kyber1024::decapsulate(e.ciphertext, kp.secret_key);
        benchmark::DoNotOptimize(ss);
    }
}
BENCHMARK(Kyber1024Decapsulate);

void Dilithium5Keypair(benchmark::State& state) {
    std::array<uint8_t, 32> seed{};
    for (auto _ : state) {
        auto kp = dilithium5::keypair_from_seed(seed);
        benchmark::DoNotOptimize(kp);
        seed[0]++;
    }
}
BENCHMARK(Dilithium5Keypair);

// Signing time varies with the number of rejected attempts: each iteration signs a new message,
// and the median over repetitions is the figure to compare.
void Dilithium5Sign(benchmark::State& state) {
    std::array<uint8_t, 32> seed{};
    auto kp = dilithium5::keypair_from_seed(seed);
    std::array<uint8_t, 59> message{};
    uint32_t counter = 0;
    for (auto _ : state) {
        // The counter fills the first four bytes and the other 55 stay zero, which is enough to
        // make each message differ until the counter wraps at 2^32.
        std::memcpy(message.data(), &counter, sizeof counter);
        ++counter;
        auto sig = dilithium5::sign(message, kp.secret_key);
        benchmark::DoNotOptimize(sig);
    }
}
// Runs the whole benchmark five times and prints only the aggregates, the median among them.
BENCHMARK(Dilithium5Sign)->Repetitions(5)->ReportAggregatesOnly(true);

void Dilithium5Verify(benchmark::State& state) {
    std::array<uint8_t, 32> seed{};
    auto kp = dilithium5::keypair_from_seed(seed);
    std::array<uint8_t, 59> message{};
    // A genuine signature over this very message, so the loop times the accepting path.
    auto sig = dilithium5::sign(message, kp.secret_key);
    for (auto _ : state) {
        bool ok = dilithium5::verify(message, sig, kp.public_key);
        benchmark::DoNotOptimize(ok);
    }
}
BENCHMARK(Dilithium5Verify);

}  // namespace

// Defines main, so it has to stand outside the unnamed namespace.
BENCHMARK_MAIN();
