// Kyber1024 as specified in "CRYSTALS-Kyber Algorithm Specifications and Supporting
// Documentation (version 3.02)": the CPA-secure public-key encryption (Algorithms 4-6) and the
// CCA-secure KEM around it (Algorithms 7-9).
//
// Arithmetic is in Z_3329 with 16-bit signed coefficients. Multiplication uses Montgomery
// reduction with R = 2^16; the NTT splits X^256 + 1 into 128 factors X^2 - gamma_i with the
// 256th root of unity 17. Everything touching s, m, r or the re-encryption runs without
// secret-dependent branches, table indices or divisions.
#include "pqcrypto/kyber1024.hpp"

#include <cstring>

#include "arith.hpp"
#include "declassify.hpp"
#include "pqcrypto/constant_time.hpp"
#include "pqcrypto/keccak.hpp"

namespace pqcrypto::kyber1024 {
namespace {

using detail::bit_reverse;
using detail::centered;
using detail::pow_mod;

constexpr int n = 256;
constexpr int k = 4;
constexpr int32_t q = 3329;
constexpr int du = 11;
constexpr int dv = 5;
constexpr std::size_t sym_bytes = 32;
constexpr std::size_t poly_bytes = 384;                  // 256 coefficients of 12 bits
constexpr std::size_t polyvec_bytes = k * poly_bytes;    // 1536
constexpr std::size_t polyvec_compressed_bytes = k * n * du / 8;  // 1408
constexpr std::size_t poly_compressed_bytes = n * dv / 8;         // 160
static_assert(polyvec_bytes + sym_bytes == public_key_bytes);
static_assert(polyvec_compressed_bytes + poly_compressed_bytes == ciphertext_bytes);
static_assert(polyvec_bytes + public_key_bytes + 2 * sym_bytes == secret_key_bytes);

constexpr int64_t montgomery_r = (int64_t{1} << 16) % q;
constexpr int16_t q_inverse = -3327;  // q^-1 mod 2^16
static_assert((q * int64_t{q_inverse}) % 65536 == 1 || (q * int64_t{q_inverse}) % 65536 == -65535);

struct Tables {
    int16_t zetas[128];        // 17^brv7(i) * R, for the forward NTT
    int16_t zetas_inverse[128];  // (17^brv7(i))^-1 * R, for the inverse NTT
    int16_t gammas[128];       // 17^(2 brv7(i) + 1) * R, the moduli of the base multiplication
    int16_t inverse_scale;     // R^2 / 128: undoes the butterflies' factor 128 and the R^-1 of base products
    int16_t r_squared;         // R^2, to bring a Montgomery product back to the plain domain
};

constexpr Tables make_tables() {
    Tables t{};
    for (unsigned i = 0; i < 128; ++i) {
        int64_t zeta = pow_mod(17, bit_reverse(i, 7), q);
        t.zetas[i] = static_cast<int16_t>(centered(zeta * montgomery_r, q));
        t.zetas_inverse[i] = static_cast<int16_t>(centered(pow_mod(zeta, q - 2, q) * montgomery_r, q));
        t.gammas[i] = static_cast<int16_t>(centered(pow_mod(17, 2 * bit_reverse(i, 7) + 1, q) * montgomery_r, q));
    }
    t.inverse_scale = static_cast<int16_t>(centered(montgomery_r * montgomery_r % q * pow_mod(128, q - 2, q), q));
    t.r_squared = static_cast<int16_t>(centered(montgomery_r * montgomery_r, q));
    return t;
}
constexpr Tables tables = make_tables();

// a * R^-1 mod q in (-q, q), for |a| < 2^15 q.
inline int16_t montgomery_reduce(int32_t a) {
    int16_t t = static_cast<int16_t>(static_cast<int16_t>(a) * q_inverse);
    return static_cast<int16_t>((a - int32_t{t} * q) >> 16);
}

inline int16_t fqmul(int16_t a, int16_t b) { return montgomery_reduce(int32_t{a} * b); }

// A representative of a mod q of magnitude at most about q/2.
inline int16_t barrett_reduce(int16_t a) {
    constexpr int32_t v = ((1 << 26) + q / 2) / q;
    int16_t t = static_cast<int16_t>((v * a + (1 << 25)) >> 26);
    return static_cast<int16_t>(a - t * q);
}

// Maps a representative in (-q, q) to [0, q).
inline int16_t to_positive(int16_t a) { return static_cast<int16_t>(a + ((a >> 15) & q)); }

struct Poly {
    int16_t c[n];
};
using PolyVec = Poly[k];

void poly_reduce(Poly& p) {
    for (auto& x : p.c) x = barrett_reduce(x);
}

void poly_add(Poly& r, const Poly& a) {
    for (int i = 0; i < n; ++i) r.c[i] = static_cast<int16_t>(r.c[i] + a.c[i]);
}

void poly_sub(Poly& r, const Poly& a, const Poly& b) {
    for (int i = 0; i < n; ++i) r.c[i] = static_cast<int16_t>(a.c[i] - b.c[i]);
}

// Forward NTT, output in bit-reversed order. Input coefficients of magnitude below q grow by at
// most q per layer, so they stay below 8q < 2^15.
void ntt(Poly& p) {
    int zi = 1;
    for (int len = 128; len >= 2; len >>= 1) {
        for (int start = 0; start < n; start += 2 * len) {
            const int16_t zeta = tables.zetas[zi++];
            for (int j = start; j < start + len; ++j) {
                int16_t t = fqmul(zeta, p.c[j + len]);
                p.c[j + len] = static_cast<int16_t>(p.c[j] - t);
                p.c[j] = static_cast<int16_t>(p.c[j] + t);
            }
        }
    }
    poly_reduce(p);
}

// Inverse NTT, multiplied by R (which cancels the R^-1 left by base multiplication).
void inverse_ntt(Poly& p) {
    for (int len = 2; len <= 128; len <<= 1) {
        int zi = 128 / len;
        for (int start = 0; start < n; start += 2 * len) {
            const int16_t zeta = tables.zetas_inverse[zi++];
            for (int j = start; j < start + len; ++j) {
                int16_t t = p.c[j];
                p.c[j] = barrett_reduce(static_cast<int16_t>(t + p.c[j + len]));
                p.c[j + len] = fqmul(zeta, static_cast<int16_t>(t - p.c[j + len]));
            }
        }
    }
    for (auto& x : p.c) x = fqmul(x, tables.inverse_scale);
}

// r += a * b in the NTT domain (times R^-1): products of degree-1 polynomials mod X^2 - gamma.
void poly_basemul_accumulate(Poly& r, const Poly& a, const Poly& b) {
    for (int i = 0; i < 128; ++i) {
        const int16_t a0 = a.c[2 * i], a1 = a.c[2 * i + 1];
        const int16_t b0 = b.c[2 * i], b1 = b.c[2 * i + 1];
        int16_t c0 = static_cast<int16_t>(fqmul(fqmul(a1, b1), tables.gammas[i]) + fqmul(a0, b0));
        int16_t c1 = static_cast<int16_t>(fqmul(a0, b1) + fqmul(a1, b0));
        r.c[2 * i] = static_cast<int16_t>(r.c[2 * i] + c0);
        r.c[2 * i + 1] = static_cast<int16_t>(r.c[2 * i + 1] + c1);
    }
}

// r = sum_j a[j] * b[j] in the NTT domain, reduced.
void polyvec_inner_product(Poly& r, const PolyVec& a, const PolyVec& b) {
    std::memset(&r, 0, sizeof r);
    for (int j = 0; j < k; ++j) poly_basemul_accumulate(r, a[j], b[j]);
    poly_reduce(r);
}

// Encode_12 of coefficients in [0, q) after reduction.
void poly_to_bytes(uint8_t* out, const Poly& p) {
    for (int i = 0; i < n / 2; ++i) {
        uint16_t t0 = static_cast<uint16_t>(to_positive(barrett_reduce(p.c[2 * i])));
        uint16_t t1 = static_cast<uint16_t>(to_positive(barrett_reduce(p.c[2 * i + 1])));
        out[3 * i] = static_cast<uint8_t>(t0);
        out[3 * i + 1] = static_cast<uint8_t>((t0 >> 8) | (t1 << 4));
        out[3 * i + 2] = static_cast<uint8_t>(t1 >> 4);
    }
}

// Decode_12; values up to 4095 are kept as they are (version 3.02 does not check them).
void poly_from_bytes(Poly& p, const uint8_t* in) {
    for (int i = 0; i < n / 2; ++i) {
        p.c[2 * i] = static_cast<int16_t>((in[3 * i] | (in[3 * i + 1] << 8)) & 0xFFF);
        p.c[2 * i + 1] = static_cast<int16_t>(((in[3 * i + 1] >> 4) | (in[3 * i + 2] << 4)) & 0xFFF);
    }
}

// Compress_q(x, d) = round(2^d x / q) mod 2^d for x in [0, q).
template <int d>
inline uint32_t compress(int16_t x) {
    uint32_t v = static_cast<uint32_t>(x);
    return detail::divide_by<q>((v << d) + q / 2) & ((1u << d) - 1);
}

// Decompress_q(y, d) = round(q y / 2^d).
template <int d>
inline int16_t decompress(uint32_t y) {
    return static_cast<int16_t>((y * q + (1u << (d - 1))) >> d);
}

template <int d>
void poly_compress(uint8_t* out, const Poly& p) {
    uint32_t values[n];
    for (int i = 0; i < n; ++i) values[i] = compress<d>(to_positive(barrett_reduce(p.c[i])));
    detail::pack<d>(out, values);
}

template <int d>
void poly_decompress(Poly& p, const uint8_t* in) {
    uint32_t values[n];
    detail::unpack<d>(values, in);
    for (int i = 0; i < n; ++i) p.c[i] = decompress<d>(values[i]);
}

// Decompress_q(Decode_1(m), 1) without branching on the message bits.
void poly_from_message(Poly& p, const uint8_t* m) {
    for (int i = 0; i < 32; ++i) {
        for (int j = 0; j < 8; ++j) {
            int16_t mask = static_cast<int16_t>(-static_cast<int16_t>((m[i] >> j) & 1));
            p.c[8 * i + j] = static_cast<int16_t>(mask & ((q + 1) / 2));
        }
    }
}

void poly_to_message(uint8_t* m, const Poly& p) {
    for (int i = 0; i < 32; ++i) {
        uint8_t byte = 0;
        for (int j = 0; j < 8; ++j) {
            byte = static_cast<uint8_t>(byte | (compress<1>(to_positive(barrett_reduce(p.c[8 * i + j]))) << j));
        }
        m[i] = byte;
    }
}

// CBD_2 over PRF(seed, nonce) = SHAKE256(seed || nonce), 128 bytes.
void poly_sample_noise(Poly& p, const uint8_t* seed, uint8_t nonce) {
    uint8_t buffer[128];
    Shake256 prf;
    prf.absorb({seed, sym_bytes});
    prf.absorb({&nonce, 1});
    prf.squeeze(buffer);
    for (int i = 0; i < 32; ++i) {
        uint32_t t = uint32_t{buffer[4 * i]} | (uint32_t{buffer[4 * i + 1]} << 8) |
                     (uint32_t{buffer[4 * i + 2]} << 16) | (uint32_t{buffer[4 * i + 3]} << 24);
        uint32_t d = (t & 0x55555555u) + ((t >> 1) & 0x55555555u);
        for (int j = 0; j < 8; ++j) {
            int16_t a = static_cast<int16_t>((d >> (4 * j)) & 3);
            int16_t b = static_cast<int16_t>((d >> (4 * j + 2)) & 3);
            p.c[8 * i + j] = static_cast<int16_t>(a - b);
        }
    }
    secure_wipe_object(buffer);
}

// Parse(XOF(rho || x || y)): uniform coefficients by rejection from 12-bit chunks (public data).
void poly_sample_uniform(Poly& p, const uint8_t* rho, uint8_t x, uint8_t y) {
    Shake128 xof;
    xof.absorb({rho, sym_bytes});
    const uint8_t indices[2] = {x, y};
    xof.absorb(indices);
    uint8_t block[Shake128::rate_bytes];
    int count = 0;
    while (count < n) {
        xof.squeeze(block);
        for (std::size_t i = 0; i + 3 <= sizeof block && count < n; i += 3) {
            uint16_t d1 = static_cast<uint16_t>((block[i] | (block[i + 1] << 8)) & 0xFFF);
            uint16_t d2 = static_cast<uint16_t>((block[i + 1] >> 4) | (block[i + 2] << 4));
            if (d1 < q) p.c[count++] = static_cast<int16_t>(d1);
            if (d2 < q && count < n) p.c[count++] = static_cast<int16_t>(d2);
        }
    }
}

// A[i][j] = Parse(XOF(rho, j, i)); the transpose swaps the two index bytes.
void generate_matrix(PolyVec* a, const uint8_t* rho, bool transposed) {
    for (int i = 0; i < k; ++i) {
        for (int j = 0; j < k; ++j) {
            if (transposed) {
                poly_sample_uniform(a[i][j], rho, static_cast<uint8_t>(i), static_cast<uint8_t>(j));
            } else {
                poly_sample_uniform(a[i][j], rho, static_cast<uint8_t>(j), static_cast<uint8_t>(i));
            }
        }
    }
}

// Kyber.CPAPKE.KeyGen from the 32-byte seed d: pk = Encode12(t) || rho, sk = Encode12(s).
void cpa_keypair(uint8_t* pk, uint8_t* sk, const uint8_t* d) {
    uint8_t rho_sigma[64];
    {
        Sha3_512 g;
        g.update({d, sym_bytes});
        auto digest = g.finish();
        std::memcpy(rho_sigma, digest.data(), 64);
        secure_wipe_object(digest);
    }
    const uint8_t* rho = rho_sigma;
    const uint8_t* sigma = rho_sigma + 32;
    detail::declassify(rho, sym_bytes);  // rho becomes part of the public key

    PolyVec a[k];
    generate_matrix(a, rho, false);

    PolyVec s, e;
    uint8_t nonce = 0;
    for (int i = 0; i < k; ++i) poly_sample_noise(s[i], sigma, nonce++);
    for (int i = 0; i < k; ++i) poly_sample_noise(e[i], sigma, nonce++);
    for (int i = 0; i < k; ++i) {
        ntt(s[i]);
        ntt(e[i]);
    }

    for (int i = 0; i < k; ++i) {
        Poly t;
        polyvec_inner_product(t, a[i], s);
        for (auto& x : t.c) x = fqmul(x, tables.r_squared);
        poly_add(t, e[i]);
        poly_reduce(t);
        poly_to_bytes(pk + i * poly_bytes, t);
    }
    std::memcpy(pk + polyvec_bytes, rho, sym_bytes);
    for (int i = 0; i < k; ++i) poly_to_bytes(sk + i * poly_bytes, s[i]);

    secure_wipe_object(s);
    secure_wipe_object(e);
    secure_wipe_object(rho_sigma);
}

// Kyber.CPAPKE.Enc(pk, m, coins).
void cpa_encrypt(uint8_t* ct, const uint8_t* pk, const uint8_t* m, const uint8_t* coins) {
    PolyVec t;
    for (int i = 0; i < k; ++i) poly_from_bytes(t[i], pk + i * poly_bytes);
    const uint8_t* rho = pk + polyvec_bytes;

    PolyVec at[k];
    generate_matrix(at, rho, true);

    PolyVec r, e1;
    Poly e2;
    uint8_t nonce = 0;
    for (int i = 0; i < k; ++i) poly_sample_noise(r[i], coins, nonce++);
    for (int i = 0; i < k; ++i) poly_sample_noise(e1[i], coins, nonce++);
    poly_sample_noise(e2, coins, nonce++);
    for (auto& ri : r) ntt(ri);

    PolyVec u;
    for (int i = 0; i < k; ++i) {
        polyvec_inner_product(u[i], at[i], r);
        inverse_ntt(u[i]);
        poly_add(u[i], e1[i]);
        poly_reduce(u[i]);
    }
    Poly v, message;
    polyvec_inner_product(v, t, r);
    inverse_ntt(v);
    poly_from_message(message, m);
    poly_add(v, e2);
    poly_add(v, message);
    poly_reduce(v);

    for (int i = 0; i < k; ++i) poly_compress<du>(ct + i * n * du / 8, u[i]);
    poly_compress<dv>(ct + polyvec_compressed_bytes, v);

    secure_wipe_object(r);
    secure_wipe_object(e1);
    secure_wipe_object(e2);
    secure_wipe_object(message);
    secure_wipe_object(u);
    secure_wipe_object(v);
}

// Kyber.CPAPKE.Dec(sk, ct) = Compress_1(v - InvNTT(s^T NTT(u))).
void cpa_decrypt(uint8_t* m, const uint8_t* ct, const uint8_t* sk) {
    PolyVec u, s;
    for (int i = 0; i < k; ++i) {
        poly_decompress<du>(u[i], ct + i * n * du / 8);
        ntt(u[i]);
        poly_from_bytes(s[i], sk + i * poly_bytes);
    }
    Poly v, w;
    poly_decompress<dv>(v, ct + polyvec_compressed_bytes);
    polyvec_inner_product(w, s, u);
    inverse_ntt(w);
    poly_sub(w, v, w);
    poly_reduce(w);
    poly_to_message(m, w);
    secure_wipe_object(s);
    secure_wipe_object(w);
}

void kdf(SharedSecret& out, const uint8_t* key, const uint8_t* ciphertext_hash) {
    Shake256 x;
    x.absorb({key, sym_bytes});
    x.absorb({ciphertext_hash, sym_bytes});
    x.squeeze(out);
}

}  // namespace

KeyPair keypair_from_seed(std::span<const uint8_t, keypair_seed_bytes> seed) {
    KeyPair kp;
    uint8_t* sk = kp.secret_key.data();
    cpa_keypair(kp.public_key.data(), sk, seed.data());
    std::memcpy(sk + polyvec_bytes, kp.public_key.data(), public_key_bytes);
    auto h = sha3_256(kp.public_key);
    std::memcpy(sk + polyvec_bytes + public_key_bytes, h.data(), sym_bytes);
    std::memcpy(sk + polyvec_bytes + public_key_bytes + sym_bytes, seed.data() + sym_bytes, sym_bytes);
    return kp;
}

KeyPair keypair(RandomSource& random) {
    std::array<uint8_t, keypair_seed_bytes> seed;
    random.fill(std::span(seed).first<sym_bytes>());
    random.fill(std::span(seed).last<sym_bytes>());
    KeyPair kp = keypair_from_seed(seed);
    secure_wipe_object(seed);
    return kp;
}

Encapsulation encapsulate_with_coins(std::span<const uint8_t, public_key_bytes> public_key,
                                     std::span<const uint8_t, encapsulation_coins_bytes> coins) {
    // m = H(coins), so that raw system randomness is never sent out directly.
    auto m = sha3_256(coins);
    auto pk_hash = sha3_256(public_key);
    Sha3_512 g;
    g.update(m);
    g.update(pk_hash);
    auto key_and_coins = g.finish();  // (K', r) = G(m || H(pk))

    Encapsulation result;
    cpa_encrypt(result.ciphertext.data(), public_key.data(), m.data(), key_and_coins.data() + sym_bytes);
    auto ct_hash = sha3_256(result.ciphertext);
    kdf(result.shared_secret, key_and_coins.data(), ct_hash.data());

    secure_wipe_object(m);
    secure_wipe_object(key_and_coins);
    return result;
}

Encapsulation encapsulate(std::span<const uint8_t, public_key_bytes> public_key, RandomSource& random) {
    std::array<uint8_t, encapsulation_coins_bytes> coins;
    random.fill(coins);
    Encapsulation result = encapsulate_with_coins(public_key, coins);
    secure_wipe_object(coins);
    return result;
}

SharedSecret decapsulate(std::span<const uint8_t, ciphertext_bytes> ciphertext,
                         std::span<const uint8_t, secret_key_bytes> secret_key) {
    const uint8_t* sk = secret_key.data();
    const uint8_t* pk = sk + polyvec_bytes;
    const uint8_t* pk_hash = pk + public_key_bytes;
    const uint8_t* z = pk_hash + sym_bytes;

    uint8_t m[sym_bytes];
    cpa_decrypt(m, ciphertext.data(), sk);

    Sha3_512 g;
    g.update(m);
    g.update({pk_hash, sym_bytes});
    auto key_and_coins = g.finish();  // (K', r') = G(m' || h)

    Ciphertext reencrypted;
    cpa_encrypt(reencrypted.data(), pk, m, key_and_coins.data() + sym_bytes);
    const bool valid = constant_time_equal(ciphertext, reencrypted);

    // Implicit rejection: K' when the ciphertext re-encrypts to itself, z otherwise.
    std::span<uint8_t> key = std::span(key_and_coins).first(sym_bytes);
    constant_time_select(key, {z, sym_bytes}, !valid);

    auto ct_hash = sha3_256(ciphertext);
    SharedSecret shared;
    kdf(shared, key.data(), ct_hash.data());

    secure_wipe_object(m);
    secure_wipe_object(key_and_coins);
    secure_wipe_object(reencrypted);
    return shared;
}

}  // namespace pqcrypto::kyber1024
