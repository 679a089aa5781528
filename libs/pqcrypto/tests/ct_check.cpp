// Constant-time check, run under Valgrind memcheck: secret inputs are marked undefined, so any
// branch or memory index that depends on them is reported as a use of an uninitialised value
// (exit status of valgrind --error-exitcode). Values the algorithms may reveal are declassified
// inside the library; outputs are declassified here before they are used as public inputs.
//
// With the argument "leaky" it branches on a secret on purpose, to show that the check bites.
#include <valgrind/memcheck.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "pqcrypto/constant_time.hpp"
#include "pqcrypto/dilithium5.hpp"
#include "pqcrypto/kyber1024.hpp"

namespace {

using namespace pqcrypto;

template <class T>
void secret(T& object) {
    VALGRIND_MAKE_MEM_UNDEFINED(&object, sizeof object);
}
void secret(uint8_t* data, std::size_t size) { VALGRIND_MAKE_MEM_UNDEFINED(data, size); }
template <class T>
void make_public(T& object) {
    VALGRIND_MAKE_MEM_DEFINED(&object, sizeof object);
}

template <std::size_t N>
std::array<uint8_t, N> filled(uint8_t tag) {
    std::array<uint8_t, N> a;
    for (std::size_t i = 0; i < N; ++i) a[i] = static_cast<uint8_t>(i * 31 + tag);
    return a;
}

void check_kyber(uint8_t tag) {
    auto seed = filled<kyber1024::keypair_seed_bytes>(tag);
    secret(seed);
    auto kp = kyber1024::keypair_from_seed(seed);
    make_public(kp.public_key);

    auto coins = filled<kyber1024::encapsulation_coins_bytes>(tag);
    secret(coins);
    auto enc = kyber1024::encapsulate_with_coins(kp.public_key, coins);
    make_public(enc.ciphertext);

    // The secret key's public parts (pk and H(pk)) are defined; s and z are secret.
    auto sk = kp.secret_key;
    make_public(sk);
    secret(sk.data(), 1536);
    secret(sk.data() + kyber1024::secret_key_bytes - 32, 32);
    auto altered = enc.ciphertext;
    altered[tag * 389 % altered.size()] ^= 1;
    auto shared = kyber1024::decapsulate(enc.ciphertext, sk);
    auto rejected = kyber1024::decapsulate(altered, sk);
    make_public(shared);
    make_public(rejected);
    make_public(enc.shared_secret);
    if (shared != enc.shared_secret || rejected == enc.shared_secret) {
        std::puts("decapsulation gave the wrong secret");
        std::exit(1);
    }
}

void check_dilithium(uint8_t tag) {
    auto seed = filled<dilithium5::seed_bytes>(tag);
    auto kp = dilithium5::keypair_from_seed(seed);
    // rho and tr are public; K, s1, s2 and t0 are secret.
    auto sk = kp.secret_key;
    secret(sk.data() + 32, 32);
    secret(sk.data() + 128, dilithium5::secret_key_bytes - 128);
    auto message = filled<40>(tag);
    auto sig = dilithium5::sign(message, sk);
    make_public(sig);
    if (!dilithium5::verify(message, sig, kp.public_key)) {
        std::puts("signature did not verify");
        std::exit(1);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "leaky") {
        auto key = filled<32>(1);
        secret(key);
        volatile int branches = 0;
        for (uint8_t b : key) {
            if (b & 1) branches = branches + 1;
        }
        return 0;
    }
    for (uint8_t tag = 0; tag < 4; ++tag) {
        check_kyber(tag);
        check_dilithium(tag);
    }
    auto a = filled<64>(3), b = filled<64>(3);
    secret(a);
    bool equal = constant_time_equal(a, b);
    make_public(equal);
    std::puts(equal ? "ok" : "compare failed");
    return equal ? 0 : 1;
}
