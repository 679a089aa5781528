/*
 * Turns raw bytes into checked contact keys and back. The first half is arithmetic on field
 * elements, which ed25519_point_decompresses uses to decide whether 32 bytes name a curve point.
 * The decoders in the second half check the length, run that test for Ed25519 public keys only,
 * and return either the key or an error value. Overloads taking a vector forward to the span
 * versions, and those for private keys wipe their own copy afterwards.
 */
#include "core/domain_models/key_encoding.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "library/debug_format/debug_format.hpp"

namespace dropnote {
namespace {

// Arithmetic modulo p = 2^255 - 19 in five 51-bit limbs, just enough to decompress a point.
// Nothing secret passes through it (public keys only), so it need not run in constant time.
struct Fe {
  // Limb i has weight 2^(51*i), which leaves 13 spare bits in each word for sums to grow into
  // before carry() runs.
  std::uint64_t v[5]{};
};
constexpr std::uint64_t kMask = (std::uint64_t{1} << 51) - 1;
using u128 = unsigned __int128;

// Leaves every limb below 2^51 (the value below 2^255, not necessarily below p).
void carry(Fe& a) {
  // Folding the top carry into limb 0 can push that limb past 51 bits again, so passes repeat
  // until nothing leaves the top. For 2^255 the first pass gives top = 1 and limb 0 = 19, and the
  // second pass ends the loop.
  for (;;) {
    for (int i = 0; i < 4; ++i) {
      a.v[i + 1] += a.v[i] >> 51;
      a.v[i] &= kMask;
    }
    const std::uint64_t top = a.v[4] >> 51;
    a.v[4] &= kMask;
    if (top == 0) return;
    a.v[0] += 19 * top;  // 2^255 = 19 (mod p)
  }
}

Fe from_bytes(std::span<const std::uint8_t, 32> s) {
  std::uint64_t w[4];
  for (int i = 0; i < 4; ++i) {
    w[i] = 0;
    for (int b = 7; b >= 0; --b) w[i] = (w[i] << 8) | s[8 * i + b];
  }
  Fe r;
  r.v[0] = w[0] & kMask;
  // Limb 1 begins at bit 51: 13 bits remain in w[0] and 38 come from w[1], so the next limb starts
  // at w[1] >> 38. The remaining limbs follow the same pattern.
  r.v[1] = ((w[0] >> 51) | (w[1] << 13)) & kMask;
  r.v[2] = ((w[1] >> 38) | (w[2] << 26)) & kMask;
  r.v[3] = ((w[2] >> 25) | (w[3] << 39)) & kMask;
  r.v[4] = (w[3] >> 12) & kMask;  // drops bit 255, the sign of x
  return r;
}

// The canonical (fully reduced) little-endian encoding.
std::array<std::uint8_t, 32> to_bytes(Fe a) {
  carry(a);
  // a < 2^255 now; subtract p once when a >= p, that is when a + 19 reaches 2^255.
  Fe t = a;
  t.v[0] += 19;
  for (int i = 0; i < 4; ++i) {
    t.v[i + 1] += t.v[i] >> 51;
    t.v[i] &= kMask;
  }
  // For a = p the sum is exactly 2^255, so the bit is set and masking leaves 0. For a = p - 1 it
  // stays clear and a is already canonical.
  if (t.v[4] >> 51) {
    t.v[4] &= kMask;
    a = t;
  }
  // Reverses the shifts of from_bytes. The parts joined by | do not overlap only because carry()
  // has left each limb below 2^51.
  const std::uint64_t w[4] = {a.v[0] | (a.v[1] << 51), (a.v[1] >> 13) | (a.v[2] << 38),
                              (a.v[2] >> 26) | (a.v[3] << 25), (a.v[3] >> 39) | (a.v[4] << 12)};
  std::array<std::uint8_t, 32> out{};
  for (int i = 0; i < 4; ++i) {
    for (int b = 0; b < 8; ++b) out[8 * i + b] = static_cast<std::uint8_t>(w[i] >> (8 * b));
  }
  return out;
}

Fe fe_small(std::uint64_t n) {
  Fe r;
  r.v[0] = n;
  return r;
}

Fe add(const Fe& a, const Fe& b) {
  Fe r;
  for (int i = 0; i < 5; ++i) r.v[i] = a.v[i] + b.v[i];
  carry(r);
  return r;
}

Fe sub(Fe a, Fe b) {
  // Both inputs are carried first so that each limb of b is below 2^51 and thus smaller than the
  // matching limb of 2p; otherwise the unsigned subtraction could wrap.
  carry(a);
  carry(b);
  // a + 2p - b keeps every limb non-negative.
  constexpr std::uint64_t two_p0 = 2 * (kMask - 18), two_pi = 2 * kMask;
  Fe r;
  r.v[0] = a.v[0] + two_p0 - b.v[0];
  for (int i = 1; i < 5; ++i) r.v[i] = a.v[i] + two_pi - b.v[i];
  carry(r);
  return r;
}

Fe mul(const Fe& a, const Fe& b) {
  const std::uint64_t* x = a.v;
  const std::uint64_t* y = b.v;
  // Products whose limb indexes add up to 5 or more weigh at least 2^255 and fold back times 19:
  // x[1]*y[4] has weight 2^255 and lands in r0 as 19*x[1]*y[4]. With carried inputs the five-term
  // sums fit easily in 128 bits.
  const std::uint64_t y1 = 19 * y[1], y2 = 19 * y[2], y3 = 19 * y[3], y4 = 19 * y[4];
  u128 r0 = (u128)x[0] * y[0] + (u128)x[1] * y4 + (u128)x[2] * y3 + (u128)x[3] * y2 + (u128)x[4] * y1;
  u128 r1 = (u128)x[0] * y[1] + (u128)x[1] * y[0] + (u128)x[2] * y4 + (u128)x[3] * y3 + (u128)x[4] * y2;
  u128 r2 = (u128)x[0] * y[2] + (u128)x[1] * y[1] + (u128)x[2] * y[0] + (u128)x[3] * y4 + (u128)x[4] * y3;
  u128 r3 = (u128)x[0] * y[3] + (u128)x[1] * y[2] + (u128)x[2] * y[1] + (u128)x[3] * y[0] + (u128)x[4] * y4;
  u128 r4 = (u128)x[0] * y[4] + (u128)x[1] * y[3] + (u128)x[2] * y[2] + (u128)x[3] * y[1] + (u128)x[4] * y[0];
  r1 += r0 >> 51;
  r2 += r1 >> 51;
  r3 += r2 >> 51;
  r4 += r3 >> 51;
  Fe r;
  r.v[0] = (std::uint64_t)r0 & kMask;
  r.v[1] = (std::uint64_t)r1 & kMask;
  r.v[2] = (std::uint64_t)r2 & kMask;
  r.v[3] = (std::uint64_t)r3 & kMask;
  r.v[4] = (std::uint64_t)r4 & kMask;
  r.v[0] += 19 * (std::uint64_t)(r4 >> 51);
  carry(r);
  return r;
}

// a^e for an exponent given little-endian.
Fe power(const Fe& a, const std::array<std::uint8_t, 32>& e) {
  Fe r = fe_small(1);
  // Square-and-multiply from the highest bit; leading zero bits merely square 1. For exponent 5
  // (binary 101) r goes a, a^2, then a^4 * a = a^5.
  for (int bit = 255; bit >= 0; --bit) {
    r = mul(r, r);
    if ((e[bit / 8] >> (bit % 8)) & 1) r = mul(r, a);
  }
  return r;
}

// Builds exponents of the form 2^k minus a small number, whose middle bytes are all 0xff. For p -
// 2 = 2^255 - 21 the low byte is 256 - 21 = 0xeb and the high byte 0x7f.
std::array<std::uint8_t, 32> exponent(std::uint8_t low, std::uint8_t high) {
  std::array<std::uint8_t, 32> e;
  e.fill(0xff);
  e[0] = low;
  e[31] = high;
  return e;
}

// Limbs cannot be compared directly, because 0 and p are the same element with different limbs;
// the canonical bytes are unique.
bool equal(const Fe& a, const Fe& b) { return to_bytes(a) == to_bytes(b); }
bool is_zero(const Fe& a) { return to_bytes(a) == std::array<std::uint8_t, 32>{}; }

struct Constants {
  Fe d;        // -121665/121666
  Fe sqrt_m1;  // 2^((p-1)/4)
};

const Constants& constants() {
  static const Constants c = [] {
    Constants k;
    // Raising to p - 2 gives the inverse, by Fermat's little theorem.
    const Fe inv = power(fe_small(121666), exponent(0xeb, 0x7f));  // p - 2
    k.d = mul(sub(fe_small(0), fe_small(121665)), inv);
    // 2 is not a square modulo p, so 2^((p-1)/2) is -1 and this value, squared, gives -1.
    k.sqrt_m1 = power(fe_small(2), exponent(0xfb, 0x1f));  // (p - 1) / 4
    return k;
  }();
  return c;
}

}  // namespace

// Solves the curve equation for x^2 = u/v with u = y^2 - 1 and v = d*y^2 + 1, and accepts when a
// root exists that agrees with the sign bit.
bool ed25519_point_decompresses(std::span<const std::uint8_t, kEd25519KeySize> bytes) {
  std::array<std::uint8_t, 32> y_bytes;
  std::copy(bytes.begin(), bytes.end(), y_bytes.begin());
  const bool x_sign = (y_bytes[31] >> 7) != 0;
  // The sign bit must go before the round trip below, since to_bytes never sets it and a valid key
  // with the bit set would be refused.
  y_bytes[31] &= 0x7f;
  const Fe y = from_bytes(y_bytes);
  if (to_bytes(y) != y_bytes) return false;  // y >= p is not a canonical encoding
  const auto& k = constants();
  const Fe one = fe_small(1);
  const Fe y2 = mul(y, y);
  const Fe u = sub(y2, one);
  const Fe v = add(mul(k.d, y2), one);
  const Fe v3 = mul(mul(v, v), v);
  const Fe v7 = mul(mul(v3, v3), v);
  // Yields a candidate root of u/v with one exponentiation and no separate inversion.
  Fe x = mul(mul(u, v3), power(mul(u, v7), exponent(0xfd, 0x0f)));  // (p - 5) / 8
  const Fe vx2 = mul(v, mul(x, x));
  // v*x^2 is u when x is the root, or -u when x is off by a factor of sqrt(-1), which the
  // multiplication then corrects.
  if (!equal(vx2, u)) {
    if (!equal(vx2, sub(fe_small(0), u))) return false;  // u/v has no square root
    x = mul(x, k.sqrt_m1);
  }
  // Zero has no negative form. With y = 1, u is 0 and x is 0, so the encoding passes with the sign
  // bit clear and fails with it set.
  if (is_zero(x) && x_sign) return false;
  return true;
}

std::string Ed25519KeyError::display() const {
  switch (kind_) {
    case Kind::PublicEd25519Length:
      return fmt::format("Failed to deserialize public ed25519 key. Wrong length. Expected {} bytes, got {}", expected_,
                         got_);
    // The cause is left out of this text; debug_write prints it.
    case Kind::PublicEd25519Format: return "Failed to deserialize public ed25519 key. Wrong key format?";
  }
  return {};
}

std::string DilithiumDecodeError::display() const {
  return fmt::format("Dilithium key input ended early: expected {} bytes, got {}", expected, got);
}

void debug_write(std::string& out, const Ed25519KeyError& e) {
  if (e.kind() == Ed25519KeyError::Kind::PublicEd25519Length) {
    DebugStruct(out, "PublicEd25519Length").field("got", e.got()).field("expected", e.expected()).finish();
  } else {
    DebugTuple(out, "PublicEd25519Format").item(e.cause()).finish();
  }
}

void debug_write(std::string& out, const DilithiumDecodeError& e) {
  DebugStruct(out, "DilithiumDecodeError").field("got", e.got).field("expected", e.expected).finish();
}

std::expected<Ed25519PublicKey, Ed25519KeyError> ed25519_public_key_from_bytes(std::span<const std::uint8_t> bytes) {
  // The length must match exactly, unlike for Dilithium input, and the check also keeps the copy
  // below inside the 32-byte array.
  if (bytes.size() != kEd25519KeySize) return std::unexpected(Ed25519KeyError::length(bytes.size(), kEd25519KeySize));
  Ed25519PublicKey key;
  std::copy(bytes.begin(), bytes.end(), key.bytes.begin());
  if (!ed25519_point_decompresses(key.bytes)) {
    return std::unexpected(Ed25519KeyError::format("the bytes do not decompress to a point of edwards25519"));
  }
  return key;
}

std::expected<Ed25519PublicKey, Ed25519KeyError> ed25519_public_key_from_bytes(std::vector<std::uint8_t> bytes) {
  // The explicit span selects the other overload; passing the vector itself would call this
  // function again without end.
  return ed25519_public_key_from_bytes(std::span<const std::uint8_t>(bytes));
}

// Any 32 bytes serve as a seed, so length is the only possible failure; from_seed derives the
// public key.
std::expected<Ed25519PrivateKey, Ed25519KeyError> ed25519_private_key_from_bytes(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != kEd25519KeySize) return std::unexpected(Ed25519KeyError::length(bytes.size(), kEd25519KeySize));
  return Ed25519PrivateKey::from_seed(bytes.first<kEd25519KeySize>());
}

std::expected<Ed25519PrivateKey, Ed25519KeyError> ed25519_private_key_from_bytes(std::vector<std::uint8_t> bytes) {
  auto key = ed25519_private_key_from_bytes(std::span<const std::uint8_t>(bytes));
  // Wipes the parameter after the key has taken its copy, on failure too. A caller that passed a
  // copy still owns its own buffer and has to wipe that.
  secure_wipe(bytes.data(), bytes.size());
  return key;
}

std::vector<std::uint8_t> ed25519_public_key_to_bytes(const Ed25519PublicKey& key) {
  return {key.bytes.begin(), key.bytes.end()};
}

std::vector<std::uint8_t> ed25519_private_key_to_bytes(const Ed25519PrivateKey& key) {
  return {key.seed().begin(), key.seed().end()};
}

std::expected<DilithiumPublicKey, DilithiumDecodeError> read_dilithium_public_key_array(std::span<const std::uint8_t> bytes) {
  // Must come before first<>(), which is undefined on a span shorter than the requested count.
  if (bytes.size() < kDilithiumPublicKeySize) {
    return std::unexpected(DilithiumDecodeError{bytes.size(), kDilithiumPublicKeySize});
  }
  return DilithiumPublicKey(bytes.first<kDilithiumPublicKeySize>());
}

std::expected<DilithiumPrivateKey, DilithiumDecodeError> read_dilithium_private_key_array(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kDilithiumPrivateKeySize) {
    return std::unexpected(DilithiumDecodeError{bytes.size(), kDilithiumPrivateKeySize});
  }
  return DilithiumPrivateKey(bytes.first<kDilithiumPrivateKeySize>());
}

std::expected<DilithiumPublicKey, DilithiumDecodeError> dilithium_public_key_from_bytes(std::vector<std::uint8_t> bytes) {
  return read_dilithium_public_key_array(bytes);
}

std::expected<DilithiumPrivateKey, DilithiumDecodeError> dilithium_private_key_from_bytes(std::vector<std::uint8_t> bytes) {
  auto key = read_dilithium_private_key_array(bytes);
  secure_wipe(bytes.data(), bytes.size());
  return key;
}

std::expected<std::vector<std::uint8_t>, DilithiumEncodeError> dilithium_public_key_to_bytes(const DilithiumPublicKey& key) {
  return std::vector<std::uint8_t>(key.bytes().begin(), key.bytes().end());
}

std::expected<std::vector<std::uint8_t>, DilithiumEncodeError> dilithium_private_key_to_bytes(const DilithiumPrivateKey& key) {
  return std::vector<std::uint8_t>(key.bytes().begin(), key.bytes().end());
}

}  // namespace dropnote
