// ML-DSA-87 as written in the FIPS 204 initial public draft (August 2023): KeyGen (Algorithm 1),
// Sign (Algorithm 2, deterministic) and Verify (Algorithm 3) with the encodings of section 8.
//
// Arithmetic is in Z_q, q = 8380417, with 32-bit signed coefficients and Montgomery reduction
// with R = 2^32; the NTT uses the 512th root of unity 1753. Secret-dependent values (s1, s2, t0,
// y, w0 and the products with c) are handled without branches, table indices or divisions on
// them; signing rejects and restarts on public-by-design conditions only.
#include "pqcrypto/dilithium5.hpp"

#include <cstring>

#include "arith.hpp"
#include "declassify.hpp"
#include "dilithium5_rounding.hpp"
#include "pqcrypto/constant_time.hpp"
#include "pqcrypto/keccak.hpp"

namespace pqcrypto::dilithium5 {
namespace {

using detail::bit_reverse;
using detail::centered;
using detail::pow_mod;

constexpr int n = 256;
constexpr int k = 8;
constexpr int l = 7;
constexpr int32_t q = 8380417;
constexpr int d = 13;
constexpr int eta = 2;
constexpr int tau = 60;
// The largest coefficient of c * s1 or c * s2: 60 terms of +-1 times values of at most 2 give 120.
// Both rejection bounds in sign subtract it.
constexpr int32_t beta = tau * eta;
constexpr int32_t gamma1 = 1 << 19;
constexpr int32_t gamma2 = (q - 1) / 32;
constexpr int omega = 75;
constexpr std::size_t c_tilde_bytes = 64;  // 2 lambda / 8 with lambda = 256
constexpr std::size_t tr_bytes = 64;

// The widths follow from the ranges: t1 is at most (q - 1) / 2^13 = 1023 and needs 10 bits, eta -
// s lies in 0..4 and needs 3, and w1 lies in 0..15 and needs 4.
constexpr std::size_t t1_poly_bytes = n * 10 / 8;   // 320
constexpr std::size_t eta_poly_bytes = n * 3 / 8;   // 96
constexpr std::size_t t0_poly_bytes = n * d / 8;    // 416
constexpr std::size_t z_poly_bytes = n * 20 / 8;    // 640
constexpr std::size_t w1_poly_bytes = n * 4 / 8;    // 128

// Ties the layouts to the public sizes: 32 + 2560 = 2592, then 128 + 1440 + 3328 = 4896, then 64 +
// 4480 + 83 = 4627.
static_assert(32 + k * t1_poly_bytes == public_key_bytes);
static_assert(32 + 32 + tr_bytes + (l + k) * eta_poly_bytes + k * t0_poly_bytes == secret_key_bytes);
static_assert(c_tilde_bytes + l * z_poly_bytes + omega + k == signature_bytes);

constexpr int64_t montgomery_r = (int64_t{1} << 32) % q;
constexpr uint32_t q_inverse = 58728449;  // q^-1 mod 2^32
static_assert(static_cast<uint32_t>(q) * q_inverse == 1u);

// The zetas carry a factor R so that fqmul, which divides by R, returns the plain product with the
// root.
struct Tables {
    int32_t zetas[256];          // 1753^brv8(i) * R
    int32_t zetas_inverse[256];  // (1753^brv8(i))^-1 * R
    int32_t inverse_scale;       // R^2 / 256
};

constexpr Tables make_tables() {
    Tables t{};
    for (unsigned i = 0; i < 256; ++i) {
        int64_t zeta = pow_mod(1753, bit_reverse(i, 8), q);
        t.zetas[i] = static_cast<int32_t>(centered(zeta * montgomery_r % q, q));
        // q is prime, so zeta^(q-2) is its inverse. Centring keeps the entries within q / 2 in
        // magnitude, which leaves more room in the products.
        t.zetas_inverse[i] = static_cast<int32_t>(centered(pow_mod(zeta, q - 2, q) * montgomery_r % q, q));
    }
    // One R of the R^2 is consumed by the fqmul that applies this value; the other is the factor
    // that inverse_ntt leaves in its output.
    t.inverse_scale = static_cast<int32_t>(centered(montgomery_r * montgomery_r % q * pow_mod(256, q - 2, q) % q, q));
    return t;
}
constexpr Tables tables = make_tables();
// A 256th power of -1 means that the order divides 512 but not 256, so it is exactly 512.
static_assert(pow_mod(1753, 256, q) == q - 1);  // a primitive 512th root of unity

// a * R^-1 mod q in (-q, q), for |a| < 2^31 q.
inline int32_t montgomery_reduce(int64_t a) {
    // t is chosen so that t * q equals a modulo 2^32; the difference then ends in 32 zero bits and
    // the shift is an exact division. The product is taken unsigned because signed overflow is
    // undefined.
    int32_t t = static_cast<int32_t>(static_cast<uint32_t>(a) * q_inverse);
    return static_cast<int32_t>((a - int64_t{t} * q) >> 32);
}

inline int32_t fqmul(int32_t a, int32_t b) { return montgomery_reduce(int64_t{a} * b); }

// A representative of a mod q in [-6283009, 6283007]; exact for true values of small magnitude.
inline int32_t reduce32(int32_t a) {
    // t is a / 2^23 rounded to nearest, and q = 2^23 - 8191, so t is close to a / q. For a = q it
    // is 1 and the result is 0. Inputs above 2^31 - 2^22 - 1 would overflow the addition.
    int32_t t = (a + (1 << 22)) >> 23;
    return a - t * q;
}

// The shift yields all ones for a negative a and zero otherwise, so q is added without a branch.
// It is added once, so a must not be below -q.
inline int32_t add_q_if_negative(int32_t a) { return a + ((a >> 31) & q); }

// The representative in [0, q).
inline int32_t freeze(int32_t a) { return add_q_if_negative(reduce32(a)); }

// |a| without a branch on its sign.
inline int32_t magnitude(int32_t a) {
    // sign is 0 or -1. For a = -5 the xor gives 4 and subtracting -1 gives 5.
    int32_t sign = a >> 31;
    return (a ^ sign) - sign;
}

// A PolyVec is a plain array of these, so sizeof, memcpy and secure_wipe_object cover the whole
// vector.
struct Poly {
    int32_t c[n];
};
template <int size>
using PolyVec = Poly[size];

// In-place forward transform without reductions between layers. Each of the 8 layers adds less
// than q to the magnitude, so inputs below q end below 9q, well inside 32 bits. The result is in
// bit-reversed order, which inverse_ntt expects.
void ntt(Poly& p) {
    int zi = 1;
    for (int len = 128; len >= 1; len >>= 1) {
        for (int start = 0; start < n; start += 2 * len) {
            // The layers use 1 + 2 + ... + 128 = 255 roots, so the index runs from 1 to 255 and
            // entry 0 is not read.
            const int32_t zeta = tables.zetas[zi++];
            for (int j = start; j < start + len; ++j) {
                int32_t t = fqmul(zeta, p.c[j + len]);
                p.c[j + len] = p.c[j] - t;
                p.c[j] = p.c[j] + t;
            }
        }
    }
}

// Inverse NTT times R (cancelling the R^-1 of a pointwise Montgomery product). Input |a| < q:
// the sums then grow to at most 256 (q - 1) < 2^31 by the last layer; output |a| < q.
void inverse_ntt(Poly& p) {
    for (int len = 1; len <= 128; len <<= 1) {
        // Selects the same roots that the forward layer of this length used: blocks of length 1
        // start at index 128, and length 128 uses index 1.
        int zi = 256 / (2 * len);
        for (int start = 0; start < n; start += 2 * len) {
            const int32_t zeta = tables.zetas_inverse[zi++];
            for (int j = start; j < start + len; ++j) {
                int32_t t = p.c[j];
                p.c[j] = t + p.c[j + len];
                // The difference is brought back below q by the multiplication, while the sum
                // above is left to double with each layer. That is why callers must reduce their
                // input first.
                p.c[j + len] = fqmul(zeta, t - p.c[j + len]);
            }
        }
    }
    for (auto& x : p.c) x = fqmul(x, tables.inverse_scale);
}

void poly_pointwise(Poly& r, const Poly& a, const Poly& b) {
    for (int i = 0; i < n; ++i) r.c[i] = fqmul(a.c[i], b.c[i]);
}

// r = sum_j a[j] * b[j] in the NTT domain.
template <int size>
void polyvec_inner_product(Poly& r, const PolyVec<size>& a, const PolyVec<size>& b) {
    // The sums hold at most 8 products below q each, so they fit. The closing reduce32 brings the
    // result below q in magnitude, as inverse_ntt requires.
    poly_pointwise(r, a[0], b[0]);
    for (int j = 1; j < size; ++j) {
        for (int i = 0; i < n; ++i) r.c[i] += fqmul(a[j].c[i], b[j].c[i]);
    }
    for (auto& x : r.c) x = reduce32(x);
}

// The product c * s of polynomials in the NTT domain, back in the normal domain, exact when small.
void product_from_ntt(Poly& r, const Poly& c_hat, const Poly& s_hat) {
    poly_pointwise(r, c_hat, s_hat);
    inverse_ntt(r);
    // inverse_ntt may return a small value shifted by q. For example -8380412 becomes 5 here. That
    // recovers the true integer for c * s1, c * s2 and c * t0, the last being at most 60 * 4096 =
    // 245760.
    for (auto& x : r.c) x = reduce32(x);
}

// Largest |coefficient|, computed over the whole vector without early exit.
template <int size>
int32_t infinity_norm(const PolyVec<size>& v) {
    int32_t max = 0;
    for (const auto& p : v) {
        for (int32_t x : p.c) {
            int32_t m = magnitude(x);
            // The shift gives all ones when m is larger. With max = 3 and m = 7 the line computes
            // 3 ^ (3 ^ 7) = 7; otherwise max is unchanged. Both are nonnegative, so the
            // subtraction cannot overflow.
            max ^= (max ^ m) & ((max - m) >> 31);  // max = m when m > max
        }
    }
    return max;
}

using rounding::decompose;
using rounding::power2round;

// Callers freeze r into [0, q) first.
inline int32_t high_bits(int32_t r) {
    int32_t r1, r0;
    decompose(r, r1, r0);
    return r1;
}

// UseHint (public data only).
inline int32_t use_hint(int32_t h, int32_t r) {
    int32_t r1, r0;
    decompose(r, r1, r0);
    if (h == 0) return r1;
    // The hint moves the high part one step towards the side on which r0 lies. There are 16 high
    // parts in a ring, so the mask wraps 15 + 1 to 0 and 0 - 1 to 15.
    return r0 > 0 ? (r1 + 1) & 15 : (r1 - 1) & 15;
}

// ExpandA: A[r][s] = RejNTTPoly(rho || s || r), coefficients in [0, q).
void expand_a(PolyVec<l>* a, const uint8_t* rho) {
    for (int r = 0; r < k; ++r) {
        for (int s = 0; s < l; ++s) {
            Shake128 xof;
            xof.absorb({rho, 32});
            // The column comes before the row; swapping them would give a different matrix and so
            // incompatible keys.
            const uint8_t indices[2] = {static_cast<uint8_t>(s), static_cast<uint8_t>(r)};
            xof.absorb(indices);
            uint8_t block[Shake128::rate_bytes];
            Poly& p = a[r][s];
            int count = 0;
            while (count < n) {
                xof.squeeze(block);
                for (std::size_t i = 0; i + 3 <= sizeof block && count < n; i += 3) {
                    // Three bytes with the top bit cleared give 23 bits, and values from q up are
                    // discarded to keep the result uniform. A block of 168 bytes holds exactly 56
                    // such triples, so none straddles two blocks. The polynomials count as already
                    // transformed and are never passed to ntt.
                    int32_t z = block[i] | (block[i + 1] << 8) | ((block[i + 2] & 0x7F) << 16);
                    if (z < q) p.c[count++] = z;
                }
            }
        }
    }
}

// RejBoundedPoly for eta = 2: each half-byte b < 15 gives 2 - (b mod 5).
void sample_bounded(Poly& p, const uint8_t* rho_prime, uint16_t index) {
    Shake256 h;
    h.absorb({rho_prime, 64});
    const uint8_t suffix[2] = {static_cast<uint8_t>(index), static_cast<uint8_t>(index >> 8)};
    h.absorb(suffix);
    uint8_t block[Shake256::rate_bytes];
    int count = 0;
    while (count < n) {
        h.squeeze(block);
        for (std::size_t i = 0; i < sizeof block && count < n; ++i) {
            uint32_t halves[2] = {block[i] & 15u, static_cast<uint32_t>(block[i] >> 4)};
            for (uint32_t b : halves) {
                // Dropping 15 leaves 15 values, three for each remainder mod 5. The count is
                // tested again because the first half of a byte may have filled the last place.
                if (b < 15 && count < n) {
                    // (205 * b) >> 10 is b / 5 in this range without a division. For b = 14 it is
                    // 2870 >> 10 = 2, so the remainder is 4 and the coefficient -2.
                    uint32_t mod5 = b - 5 * ((205 * b) >> 10);
                    p.c[count++] = 2 - static_cast<int32_t>(mod5);
                }
            }
        }
    }
    secure_wipe_object(block);
}

// ExpandMask: y[r] = gamma1 - (20-bit values of SHAKE256(rho'' || kappa + r)).
void expand_mask(PolyVec<l>& y, const uint8_t* rho_second, uint16_t kappa) {
    for (int r = 0; r < l; ++r) {
        const uint16_t index = static_cast<uint16_t>(kappa + r);
        Shake256 h;
        h.absorb({rho_second, 64});
        const uint8_t suffix[2] = {static_cast<uint8_t>(index), static_cast<uint8_t>(index >> 8)};
        h.absorb(suffix);
        uint8_t bytes[z_poly_bytes];
        h.squeeze(bytes);
        uint32_t values[n];
        detail::unpack<20>(values, bytes);
        // 20-bit values map to -524287..524288, the range that pack_poly<20> can encode with the
        // same offset.
        for (int i = 0; i < n; ++i) y[r].c[i] = gamma1 - static_cast<int32_t>(values[i]);
        secure_wipe_object(bytes);
        secure_wipe_object(values);
    }
}

// SampleInBall from the first 32 bytes of c~: tau coefficients of +-1 (c~ is public once output).
void sample_in_ball(Poly& c, const uint8_t* c_tilde) {
    Shake256 h;
    h.absorb({c_tilde, 32});
    uint8_t block[Shake256::rate_bytes];
    h.squeeze(block);
    uint64_t signs = 0;
    // The first 8 bytes supply 64 sign bits, of which tau = 60 are used; the positions are read
    // from byte 8 on.
    for (int i = 0; i < 8; ++i) signs |= uint64_t{block[i]} << (8 * i);
    std::size_t pos = 8;
    std::memset(&c, 0, sizeof c);
    for (int i = n - tau; i < n; ++i) {
        int j;
        do {
            if (pos == sizeof block) {
                h.squeeze(block);
                pos = 0;
            }
            j = block[pos++];
        } while (j > i);
        // An in-place shuffle: the old value at j moves to i and j takes the new sign. Each step
        // adds exactly one nonzero coefficient, also when j == i, since c[i] was still zero.
        // Redrawing while j > i keeps the choice uniform.
        c.c[i] = c.c[j];
        c.c[j] = 1 - 2 * static_cast<int32_t>(signs & 1);
        signs >>= 1;
    }
}

template <int bits>
void pack_poly(uint8_t* out, const Poly& p, int32_t offset) {
    uint32_t values[n];
    // Stores offset - c so that the packed value is nonnegative: s in -2..2 becomes 4..0, and t0
    // in -4095..4096 becomes 8191..0. A coefficient outside its range would spill into the
    // neighbouring fields.
    for (int i = 0; i < n; ++i) values[i] = static_cast<uint32_t>(offset - p.c[i]);
    detail::pack<bits>(out, values);
    secure_wipe_object(values);
}

template <int bits>
void unpack_poly(Poly& p, const uint8_t* in, int32_t offset) {
    uint32_t values[n];
    detail::unpack<bits>(values, in);
    for (int i = 0; i < n; ++i) p.c[i] = offset - static_cast<int32_t>(values[i]);
    secure_wipe_object(values);
}

void pack_w1(uint8_t* out, const PolyVec<k>& w1) {
    for (int i = 0; i < k; ++i) {
        uint32_t values[n];
        for (int j = 0; j < n; ++j) values[j] = static_cast<uint32_t>(w1[i].c[j]);
        detail::pack<4>(out + i * w1_poly_bytes, values);
    }
}

// c~ = H(mu || w1Encode(w1), 2 lambda).
void commitment_hash(uint8_t* c_tilde, const uint8_t* mu, const PolyVec<k>& w1) {
    uint8_t packed[k * w1_poly_bytes];
    pack_w1(packed, w1);
    Shake256 h;
    h.absorb({mu, 64});
    h.absorb(packed);
    h.squeeze({c_tilde, c_tilde_bytes});
}

// Binds the message to the public key through its hash tr. sign takes tr from the secret key and
// verify recomputes it, so the two must agree for a signature to hold.
void message_representative(uint8_t* mu, const uint8_t* tr, std::span<const uint8_t> message) {
    Shake256 h;
    h.absorb({tr, tr_bytes});
    h.absorb(message);
    h.squeeze({mu, 64});
}

// HintBitUnpack with the ordering check that keeps signatures unique; false means malformed.
bool unpack_hints(PolyVec<k>& h, const uint8_t* y) {
    std::memset(&h, 0, sizeof h);
    int index = 0;
    for (int i = 0; i < k; ++i) {
        // The last k bytes hold running totals. Totals of 2, 5, 5 mean that the first polynomial
        // owns positions y[0..1], the second y[2..4] and the third none. Checking end against
        // omega before the inner loop keeps its reads within the position bytes.
        const int end = y[omega + i];
        if (end < index || end > omega) return false;
        for (int j = index; j < end; ++j) {
            if (j > index && y[j] <= y[j - 1]) return false;
            h[i].c[y[j]] = 1;
        }
        index = end;
    }
    // Unused position bytes must be zero, or one set of hints would have many encodings.
    for (int j = index; j < omega; ++j) {
        if (y[j] != 0) return false;
    }
    return true;
}

// Needs at most omega hints in total, or the positions would run into the totals; sign checks
// hint_count before calling.
void pack_hints(uint8_t* y, const PolyVec<k>& h) {
    std::memset(y, 0, omega + k);
    int index = 0;
    for (int i = 0; i < k; ++i) {
        for (int j = 0; j < n; ++j) {
            if (h[i].c[j] != 0) y[index++] = static_cast<uint8_t>(j);
        }
        y[omega + i] = static_cast<uint8_t>(index);
    }
}

// Secret key layout: rho || K || tr || s1 || s2 || t0.
constexpr std::size_t sk_key_offset = 32;
// With the sizes above, s1 starts at 128, s2 at 800 and t0 at 1568, and t0 ends at 4896, the size
// of the key.
constexpr std::size_t sk_tr_offset = 64;
constexpr std::size_t sk_s1_offset = sk_tr_offset + tr_bytes;
constexpr std::size_t sk_s2_offset = sk_s1_offset + l * eta_poly_bytes;
constexpr std::size_t sk_t0_offset = sk_s2_offset + k * eta_poly_bytes;

}  // namespace

KeyPair keypair_from_seed(std::span<const uint8_t, seed_bytes> seed) {
    uint8_t expanded[128];  // rho || rho' || K
    shake256(expanded, seed);
    const uint8_t* rho = expanded;
    const uint8_t* rho_prime = expanded + 32;
    const uint8_t* key = expanded + 96;

    PolyVec<l> a[k];
    expand_a(a, rho);
    PolyVec<l> s1, s1_hat;
    PolyVec<k> s2;
    for (int i = 0; i < l; ++i) sample_bounded(s1[i], rho_prime, static_cast<uint16_t>(i));
    // s2 continues the index where s1 stopped, 7 to 14 after 0 to 6, so no two polynomials come
    // from the same stream.
    for (int i = 0; i < k; ++i) sample_bounded(s2[i], rho_prime, static_cast<uint16_t>(l + i));
    // s1 itself is kept untransformed because the secret key stores it that way.
    std::memcpy(&s1_hat, &s1, sizeof s1);
    for (auto& p : s1_hat) ntt(p);

    KeyPair kp;
    uint8_t* pk = kp.public_key.data();
    uint8_t* sk = kp.secret_key.data();
    std::memcpy(pk, rho, 32);
    PolyVec<k> t0;
    for (int i = 0; i < k; ++i) {
        Poly t;
        polyvec_inner_product<l>(t, a[i], s1_hat);
        inverse_ntt(t);
        Poly t1;
        // t = A s1 + s2 is split into t1 * 2^13 + t0. The high part goes into the public key and
        // the low part into the secret key, where sign needs it to compute hints.
        for (int j = 0; j < n; ++j) power2round(freeze(t.c[j] + s2[i].c[j]), t1.c[j], t0[i].c[j]);
        // SimpleBitPack: t1 itself, no offset.
        uint32_t values[n];
        for (int j = 0; j < n; ++j) values[j] = static_cast<uint32_t>(t1.c[j]);
        detail::pack<10>(pk + 32 + i * t1_poly_bytes, values);
        secure_wipe_object(t);
    }

    std::memcpy(sk, rho, 32);
    std::memcpy(sk + sk_key_offset, key, 32);
    // Hashes the finished public key, so it must come after the loop that packs t1.
    shake256({sk + sk_tr_offset, tr_bytes}, kp.public_key);
    for (int i = 0; i < l; ++i) pack_poly<3>(sk + sk_s1_offset + i * eta_poly_bytes, s1[i], eta);
    for (int i = 0; i < k; ++i) pack_poly<3>(sk + sk_s2_offset + i * eta_poly_bytes, s2[i], eta);
    for (int i = 0; i < k; ++i) pack_poly<13>(sk + sk_t0_offset + i * t0_poly_bytes, t0[i], 1 << (d - 1));

    secure_wipe_object(expanded);
    secure_wipe_object(s1);
    secure_wipe_object(s1_hat);
    secure_wipe_object(s2);
    secure_wipe_object(t0);
    return kp;
}

KeyPair keypair(RandomSource& random) {
    std::array<uint8_t, seed_bytes> seed;
    random.fill(seed);
    KeyPair kp = keypair_from_seed(seed);
    secure_wipe_object(seed);
    return kp;
}

Signature sign(std::span<const uint8_t> message, std::span<const uint8_t, secret_key_bytes> secret_key) {
    const uint8_t* sk = secret_key.data();

    PolyVec<l> s1_hat;
    PolyVec<k> s2_hat, t0_hat;
    // The secret vectors are unpacked and transformed once, ahead of the loop, since each attempt
    // reuses them.
    for (int i = 0; i < l; ++i) {
        unpack_poly<3>(s1_hat[i], sk + sk_s1_offset + i * eta_poly_bytes, eta);
        ntt(s1_hat[i]);
    }
    for (int i = 0; i < k; ++i) {
        unpack_poly<3>(s2_hat[i], sk + sk_s2_offset + i * eta_poly_bytes, eta);
        ntt(s2_hat[i]);
        unpack_poly<13>(t0_hat[i], sk + sk_t0_offset + i * t0_poly_bytes, 1 << (d - 1));
        ntt(t0_hat[i]);
    }
    PolyVec<l> a[k];
    expand_a(a, sk);

    uint8_t mu[64];
    message_representative(mu, sk + sk_tr_offset, message);
    // rho'' = H(K || rnd || mu) with rnd = 0^32: the deterministic variant.
    uint8_t rho_second[64];
    {
        const uint8_t rnd[32] = {};
        Shake256 h;
        h.absorb({sk + sk_key_offset, 32});
        h.absorb(rnd);
        h.absorb(mu);
        h.squeeze(rho_second);
    }

    Signature signature;
    // c~ is written straight into the signature. A rejected attempt leaves its value there, and
    // the next one overwrites it.
    uint8_t* c_tilde = signature.data();
    PolyVec<l> y, z;
    PolyVec<k> w, w1, r, hints;
    Poly c_hat, product;
    // Each attempt uses l indices for its mask, so stepping kappa by l gives the next attempt a
    // fresh y and not the same rejected one.
    for (uint16_t kappa = 0;; kappa = static_cast<uint16_t>(kappa + l)) {
        expand_mask(y, rho_second, kappa);
        PolyVec<l> y_hat;
        std::memcpy(&y_hat, &y, sizeof y);
        for (auto& p : y_hat) ntt(p);
        for (int i = 0; i < k; ++i) {
            polyvec_inner_product<l>(w[i], a[i], y_hat);
            inverse_ntt(w[i]);
            for (int j = 0; j < n; ++j) {
                w[i].c[j] = freeze(w[i].c[j]);
                w1[i].c[j] = high_bits(w[i].c[j]);
            }
        }
        secure_wipe_object(y_hat);
        commitment_hash(c_tilde, mu, w1);
        // c~ is published with the signature; SampleInBall may take time that depends on it.
        detail::declassify(c_tilde, c_tilde_bytes);
        sample_in_ball(c_hat, c_tilde);
        ntt(c_hat);

        for (int i = 0; i < l; ++i) {
            product_from_ntt(product, c_hat, s1_hat[i]);
            // No reduction is needed: the sum is at most gamma1 + beta in magnitude, and the norm
            // test below needs its true size.
            for (int j = 0; j < n; ++j) z[i].c[j] = y[i].c[j] + product.c[j];
        }
        // r = w - c s2, and its low bits must stay clear of the rounding boundary.
        int32_t r0_norm = 0;
        for (int i = 0; i < k; ++i) {
            product_from_ntt(product, c_hat, s2_hat[i]);
            for (int j = 0; j < n; ++j) {
                r[i].c[j] = freeze(w[i].c[j] - product.c[j]);
                int32_t r1, r0;
                decompose(r[i].c[j], r1, r0);
                int32_t m = magnitude(r0);
                r0_norm ^= (r0_norm ^ m) & ((r0_norm - m) >> 31);
            }
        }
        // Whether an attempt is rejected reveals nothing about the key: it may be branched on.
        bool reject = (infinity_norm<l>(z) >= gamma1 - beta) | (r0_norm >= gamma2 - beta);
        detail::declassify(&reject, sizeof reject);
        if (reject) continue;

        // h = MakeHint(-c t0, w - c s2 + c t0): where adding c t0 changes the high bits.
        int32_t ct0_norm = 0;
        int hint_count = 0;
        for (int i = 0; i < k; ++i) {
            product_from_ntt(product, c_hat, t0_hat[i]);
            for (int j = 0; j < n; ++j) {
                int32_t m = magnitude(product.c[j]);
                ct0_norm ^= (ct0_norm ^ m) & ((ct0_norm - m) >> 31);
                // The verifier can compute only r + c t0, because t0 is not in the public key. The
                // hint marks where that has other high bits than r.
                int32_t differs = high_bits(freeze(r[i].c[j] + product.c[j])) ^ high_bits(r[i].c[j]);
                // For a nonzero x either x or -x has its top bit set, so the shift gives 1, and
                // for 0 it gives 0.
                hints[i].c[j] = static_cast<int32_t>(static_cast<uint32_t>(differs | -differs) >> 31);
                hint_count += hints[i].c[j];
            }
        }
        // Too large a c t0 would move the high part by more than the one step a hint can correct,
        // and more than omega hints do not fit the encoding.
        reject = (ct0_norm >= gamma2) | (hint_count > omega);
        detail::declassify(&reject, sizeof reject);
        if (reject) continue;
        detail::declassify(&hints, sizeof hints);  // part of the signature from here on

        uint8_t* out = signature.data() + c_tilde_bytes;
        for (int i = 0; i < l; ++i) pack_poly<20>(out + i * z_poly_bytes, z[i], gamma1);
        pack_hints(out + l * z_poly_bytes, hints);
        break;
    }

    secure_wipe_object(s1_hat);
    secure_wipe_object(s2_hat);
    secure_wipe_object(t0_hat);
    secure_wipe_object(mu);
    secure_wipe_object(rho_second);
    secure_wipe_object(y);
    secure_wipe_object(z);
    secure_wipe_object(w);
    secure_wipe_object(r);
    secure_wipe_object(product);
    return signature;
}

bool verify(std::span<const uint8_t> message, std::span<const uint8_t> signature,
            std::span<const uint8_t, public_key_bytes> public_key) {
    // The fixed offsets used below depend on this length.
    if (signature.size() != signature_bytes) return false;
    const uint8_t* c_tilde = signature.data();
    const uint8_t* z_bytes = c_tilde + c_tilde_bytes;

    PolyVec<k> hints;
    if (!unpack_hints(hints, z_bytes + l * z_poly_bytes)) return false;
    PolyVec<l> z;
    for (int i = 0; i < l; ++i) unpack_poly<20>(z[i], z_bytes + i * z_poly_bytes, gamma1);
    // The same bound that sign enforces; without it an oversized z would be accepted.
    if (infinity_norm<l>(z) >= gamma1 - beta) return false;

    const uint8_t* pk = public_key.data();
    uint8_t tr[tr_bytes], mu[64];
    shake256(tr, public_key);
    message_representative(mu, tr, message);

    Poly c_hat;
    sample_in_ball(c_hat, c_tilde);
    ntt(c_hat);
    for (auto& p : z) ntt(p);

    PolyVec<l> a[k];
    expand_a(a, pk);
    PolyVec<k> w1;
    for (int i = 0; i < k; ++i) {
        Poly t1;
        uint32_t values[n];
        detail::unpack<10>(values, pk + 32 + i * t1_poly_bytes);
        // Restores the scale that power2round removed. The largest value, 1023 << 13 = 8380416, is
        // q - 1, so it meets the bound for ntt.
        for (int j = 0; j < n; ++j) t1.c[j] = static_cast<int32_t>(values[j] << d);
        ntt(t1);
        Poly w;
        polyvec_inner_product<l>(w, a[i], z);
        // A z - c t1 2^d equals w - c s2 + c t0 for a genuine signature. Both terms carry the same
        // R^-1, which inverse_ntt cancels, and reduce32 brings the difference back below q for it.
        for (int j = 0; j < n; ++j) w.c[j] = reduce32(w.c[j] - fqmul(c_hat.c[j], t1.c[j]));
        inverse_ntt(w);
        // With the hints applied this yields the signer's w1, so hashing it again must reproduce
        // c~.
        for (int j = 0; j < n; ++j) w1[i].c[j] = use_hint(hints[i].c[j], freeze(w.c[j]));
    }
    uint8_t expected[c_tilde_bytes];
    commitment_hash(expected, mu, w1);
    return constant_time_equal({expected, c_tilde_bytes}, {c_tilde, c_tilde_bytes});
}

}  // namespace pqcrypto::dilithium5
