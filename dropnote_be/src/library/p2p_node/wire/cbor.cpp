#include "library/p2p_node/wire/cbor.hpp"

#include "library/expected/try.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>

#if defined(__x86_64__) && !defined(DROPNOTE_WIRE_PORTABLE)  // the latter to build the portable code alone
#include <immintrin.h>
#define DROPNOTE_WIRE_X86 1
#endif

namespace dropnote {

namespace {

using Kind = WireDecodeError::Kind;

constexpr std::uint8_t kBreak = 0xff;

#if defined(DROPNOTE_WIRE_X86)
// Shuffles for 8 bytes at a time, indexed by the byte mask of interest, with the byte counts.
struct CompactTable {
  // The indices of the kept bytes of 8, packed to the front.
  std::uint8_t shuffle[256][8];
  std::uint8_t count[256];
};
constexpr CompactTable make_compact_table() {
  CompactTable t{};
  for (int m = 0; m < 256; ++m) {
    int k = 0;
    for (int j = 0; j < 8; ++j)
      if (m >> j & 1) t.shuffle[m][k++] = static_cast<std::uint8_t>(j);
    for (; k < 8; ++k) t.shuffle[m][k] = 0x80;
    t.count[m] = 0;
    for (int j = 0; j < 8; ++j) t.count[m] = static_cast<std::uint8_t>(t.count[m] + (m >> j & 1));
  }
  return t;
}
constexpr CompactTable kCompact = make_compact_table();

// For 8 input bytes whose mask says which take two octets: where each output byte comes from
// (index 8 holds the 0x18 that introduces a two-octet byte), and the output length.
struct ExpandTable {
  std::uint8_t shuffle[256][16];
  std::uint8_t length[256];
};
constexpr ExpandTable make_expand_table() {
  ExpandTable t{};
  for (int m = 0; m < 256; ++m) {
    int k = 0;
    for (int j = 0; j < 8; ++j) {
      if (m >> j & 1) t.shuffle[m][k++] = 8;
      t.shuffle[m][k++] = static_cast<std::uint8_t>(j);
    }
    t.length[m] = static_cast<std::uint8_t>(k);
    for (; k < 16; ++k) t.shuffle[m][k] = 0x80;
  }
  return t;
}
constexpr ExpandTable kExpand = make_expand_table();

std::atomic<WireSimd> simd_allowed{WireSimd::avx512};

bool have_ssse3() {
  static const bool supported = [] {
    __builtin_cpu_init();  // may run before the library's own initialisation
    return __builtin_cpu_supports("ssse3") != 0;
  }();
  return supported && simd_allowed.load(std::memory_order_relaxed) >= WireSimd::ssse3;
}

bool have_avx512() {
  static const bool supported = [] {
    __builtin_cpu_init();
    // The encoder's pdep is BMI2's: a processor could in principle have the one without the other.
    return __builtin_cpu_supports("avx512bw") != 0 && __builtin_cpu_supports("avx512vbmi2") != 0 &&
           __builtin_cpu_supports("bmi2") != 0;
  }();
  return supported && simd_allowed.load(std::memory_order_relaxed) >= WireSimd::avx512;
}

// Writes the bytes of the 64 at p whose bit in keep is set, packed, at out; returns how many.
// out must have room for 64 bytes.
__attribute__((target("ssse3"))) std::size_t compact64_ssse3(const std::uint8_t* p, std::uint64_t keep, std::uint8_t* out) {
  std::size_t n = 0;
  for (int g = 0; g < 8; ++g) {
    const unsigned m = static_cast<unsigned>(keep >> (8 * g)) & 0xff;
    const __m128i src = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + 8 * g));
    const __m128i shuffle = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(kCompact.shuffle[m]));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + n), _mm_shuffle_epi8(src, shuffle));
    n += kCompact.count[m];
  }
  return n;
}

// Encodes the n bytes at in (n a multiple of 8) as byte values at out, which must have room for
// 2 * n bytes; returns the end of what was written.
__attribute__((target("ssse3"))) std::uint8_t* expand_ssse3(const std::uint8_t* in, std::size_t n, std::uint8_t* out) {
  const __m128i threshold = _mm_set1_epi8(24);
  const __m128i marker = _mm_insert_epi16(_mm_setzero_si128(), 0x18, 4);  // byte 8 = 0x18
  for (std::size_t j = 0; j < n; j += 8) {
    const __m128i x = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(in + j));
    const unsigned m = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(x, threshold), x))) & 0xff;
    const __m128i shuffle = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kExpand.shuffle[m]));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_shuffle_epi8(_mm_or_si128(x, marker), shuffle));
    out += kExpand.length[m];
  }
  return out;
}

// The same for n a multiple of 32, 32 bytes at a time: each byte becomes the pair (0x18 or the
// byte, the byte) and one compress keeps the second of a pair only where the byte takes two
// octets. Stores 64 bytes per 32 read: within the 2 * n bytes reserved.
__attribute__((target("avx512f,avx512bw,avx512vbmi2,bmi2"))) std::uint8_t* expand_avx512(const std::uint8_t* in,
                                                                                         std::size_t n,
                                                                                         std::uint8_t* out) {
  const __m512i threshold = _mm512_set1_epi16(24);
  const __m512i marker = _mm512_set1_epi16(0x18);
  constexpr std::uint64_t kFirsts = 0x5555555555555555ull;
  for (std::size_t j = 0; j < n; j += 32) {
    const __m512i x = _mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + j)));
    const __mmask32 two = _mm512_cmpge_epu16_mask(x, threshold);
    const __m512i pairs = _mm512_or_si512(_mm512_mask_blend_epi16(two, x, marker), _mm512_slli_epi16(x, 8));
    const std::uint64_t keep = kFirsts | _pdep_u64(two, ~kFirsts);
    _mm512_storeu_si512(out, _mm512_maskz_compress_epi8(keep, pairs));
    out += __builtin_popcountll(keep);
  }
  return out;
}
#endif

}  // namespace

void set_wire_simd_for_testing([[maybe_unused]] WireSimd most) {
#if defined(DROPNOTE_WIRE_X86)
  simd_allowed.store(most, std::memory_order_relaxed);
#endif
}

std::string_view kind_name(WireDecodeError::Kind k) {
  switch (k) {
    case Kind::UnexpectedEnd: return "UnexpectedEnd";
    case Kind::TrailingData: return "TrailingData";
    case Kind::TooLarge: return "TooLarge";
    case Kind::InvalidHead: return "InvalidHead";
    case Kind::WrongType: return "WrongType";
    case Kind::WrongLength: return "WrongLength";
    case Kind::InvalidUtf8: return "InvalidUtf8";
    case Kind::InvalidValue: return "InvalidValue";
    case Kind::TooDeep: return "TooDeep";
    case Kind::DuplicateField: return "DuplicateField";
    case Kind::MissingField: return "MissingField";
    case Kind::UnknownVariant: return "UnknownVariant";
  }
  return "Unknown";
}

std::string WireDecodeError::display() const {
  std::string text;
  switch (kind_) {
    case Kind::UnexpectedEnd: text = "unexpected end of input"; break;
    case Kind::TrailingData: text = "trailing data after the message"; break;
    case Kind::TooLarge: text = "message larger than its size limit"; break;
    case Kind::InvalidHead: text = "malformed data item"; break;
    case Kind::WrongType: text = "wrong type"; break;
    case Kind::WrongLength: text = "wrong length"; break;
    case Kind::InvalidUtf8: text = "invalid UTF-8"; break;
    case Kind::InvalidValue: text = "invalid value"; break;
    case Kind::TooDeep: text = "nesting too deep"; break;
    case Kind::DuplicateField: text = "duplicate field"; break;
    case Kind::MissingField: text = "missing field"; break;
    case Kind::UnknownVariant: text = "unknown variant"; break;
  }
  if (!detail_.empty()) {
    text += ": ";
    text += detail_;
  }
  text += " (at byte ";
  text += std::to_string(offset_);
  text += ')';
  return text;
}

// ---- writer ----

void CborWriter::head(std::uint8_t major, std::uint64_t v) {
  const std::uint8_t m = static_cast<std::uint8_t>(major << 5);
  if (v < 24) {
    out_.push_back(static_cast<std::uint8_t>(m | v));
  } else if (v <= 0xff) {
    out_.push_back(m | 24);
    out_.push_back(static_cast<std::uint8_t>(v));
  } else if (v <= 0xffff) {
    const std::uint8_t b[] = {static_cast<std::uint8_t>(m | 25), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
    out_.insert(out_.end(), b, b + 3);
  } else if (v <= 0xffffffff) {
    const std::uint8_t b[] = {static_cast<std::uint8_t>(m | 26), static_cast<std::uint8_t>(v >> 24),
                              static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
                              static_cast<std::uint8_t>(v)};
    out_.insert(out_.end(), b, b + 5);
  } else {
    std::uint8_t b[9];
    b[0] = static_cast<std::uint8_t>(m | 27);
    for (int i = 0; i < 8; ++i) b[1 + i] = static_cast<std::uint8_t>(v >> (56 - 8 * i));
    out_.insert(out_.end(), b, b + 9);
  }
}

void CborWriter::text(std::string_view v) {
  head(3, v.size());
  out_.insert(out_.end(), v.begin(), v.end());
}

void CborWriter::byte_string(std::span<const std::uint8_t> v) {
  head(2, v.size());
  out_.insert(out_.end(), v.begin(), v.end());
}

void CborWriter::byte_array(std::span<const std::uint8_t> v) {
  head(4, v.size());
  const std::size_t start = out_.size();
  out_.resize(start + 2 * v.size());
  std::uint8_t* p = out_.data() + start;
  const std::uint8_t* in = v.data();
  std::size_t i = 0;
#if defined(DROPNOTE_WIRE_X86)
  if (have_avx512()) {
    const std::size_t whole = v.size() / 32 * 32;
    p = expand_avx512(in, whole, p);
    i = whole;
  }
  if (have_ssse3()) {
    // A group of 8 stores 16 bytes where it may need only 8: within the 2 * n bytes reserved.
    const std::size_t whole = (v.size() - i) / 8 * 8;
    p = expand_ssse3(in + i, whole, p);
    i += whole;
  }
#endif
  for (std::size_t n = v.size(); i < n; ++i) {
    const std::uint8_t b = in[i];
    const std::uint8_t two = b >= 24;
    p[0] = two ? std::uint8_t{0x18} : b;
    p[1] = b;
    p += 1 + two;
  }
  out_.resize(static_cast<std::size_t>(p - out_.data()));
}

// ---- reader ----

WireResult<void> CborReader::finish() const {
  if (p_ != end_) return std::unexpected(error(Kind::TrailingData, std::to_string(remaining()) + " bytes"));
  return {};
}

WireResult<CborReader::Head> CborReader::read_head() {
  if (p_ == end_) return std::unexpected(error(Kind::UnexpectedEnd, "expected a data item"));
  const std::size_t at = offset();
  const std::uint8_t ib = *p_;
  Head h{static_cast<std::uint8_t>(ib >> 5), static_cast<std::uint8_t>(ib & 31), 0, false};
  if (h.info < 24) {
    ++p_;
    h.argument = h.info;
    return h;
  }
  if (h.info <= 27) {
    const std::size_t width = std::size_t{1} << (h.info - 24);
    if (remaining() < 1 + width) return std::unexpected(error(Kind::UnexpectedEnd, "head argument"));
    std::uint64_t v = 0;
    for (std::size_t i = 1; i <= width; ++i) v = v << 8 | p_[i];
    p_ += 1 + width;
    h.argument = v;
    // Simple values below 32 have only the one-byte form (RFC 8949 3.3).
    if (h.major == 7 && h.info == 24 && v < 32)
      return std::unexpected(WireDecodeError(Kind::InvalidHead, at, "two-byte simple value below 32"));
    return h;
  }
  if (h.info < 31) return std::unexpected(WireDecodeError(Kind::InvalidHead, at, "reserved additional information"));
  if (h.major == 0 || h.major == 1 || h.major == 6)
    return std::unexpected(WireDecodeError(Kind::InvalidHead, at, "indefinite length on a type that has none"));
  ++p_;
  h.indefinite = true;
  return h;
}

WireResult<CborReader::Head> CborReader::read_head_of(std::uint8_t major, const char* what) {
  const std::size_t at = offset();
  auto h = read_head();
  if (!h) return h;
  if (h->major != major) {
    p_ = begin_ + at;
    return std::unexpected(error(Kind::WrongType, std::string("expected ") + what));
  }
  return h;
}

WireResult<std::uint64_t> CborReader::read_uint() {
  DROPNOTE_TRY_ASSIGN(auto h, read_head_of(0, "an unsigned integer"));
  return h.argument;
}

WireResult<bool> CborReader::read_bool() {
  if (p_ == end_) return std::unexpected(error(Kind::UnexpectedEnd, "expected a boolean"));
  if (*p_ == 0xf4 || *p_ == 0xf5) return *p_++ == 0xf5;
  return std::unexpected(error(Kind::WrongType, "expected a boolean"));
}

WireResult<std::string> CborReader::read_text() { return read_text_as("a text"); }

WireResult<std::string> CborReader::read_text_as(const char* what) {
  DROPNOTE_TRY_ASSIGN(auto h, read_head_of(3, what));
  std::string out;
  auto take_chunk = [&](std::uint64_t len) -> WireResult<void> {
    if (len > remaining()) return std::unexpected(error(Kind::UnexpectedEnd, "text runs past the end"));
    const std::span<const std::uint8_t> bytes(p_, static_cast<std::size_t>(len));
    if (!is_valid_utf8(bytes)) return std::unexpected(error(Kind::InvalidUtf8, what));
    out.append(reinterpret_cast<const char*>(p_), bytes.size());
    p_ += bytes.size();
    return {};
  };
  if (!h.indefinite) {
    DROPNOTE_TRY(take_chunk(h.argument));
    return out;
  }
  for (;;) {
    if (p_ == end_) return std::unexpected(error(Kind::UnexpectedEnd, "indefinite text without its break"));
    if (*p_ == kBreak) {
      ++p_;
      return out;
    }
    const std::size_t at = offset();
    DROPNOTE_TRY_ASSIGN(auto c, read_head());
    if (c.major != 3 || c.indefinite)
      return std::unexpected(WireDecodeError(Kind::InvalidHead, at, "chunk of an indefinite text is not a definite text"));
    DROPNOTE_TRY(take_chunk(c.argument));
  }
}

WireResult<void> CborReader::read_byte_string_exact(std::span<std::uint8_t> out) {
  const std::size_t at = offset();
  DROPNOTE_TRY_ASSIGN(auto h, read_head_of(2, "a byte string"));
  const std::string expected = std::to_string(out.size()) + " bytes";
  if (!h.indefinite) {
    if (h.argument != out.size())
      return std::unexpected(WireDecodeError(Kind::WrongLength, at, "expected " + expected + ", got " + std::to_string(h.argument)));
    if (h.argument > remaining()) return std::unexpected(error(Kind::UnexpectedEnd, "byte string runs past the end"));
    std::memcpy(out.data(), p_, out.size());
    p_ += out.size();
    return {};
  }
  std::size_t total = 0;
  for (;;) {
    if (p_ == end_) return std::unexpected(error(Kind::UnexpectedEnd, "indefinite byte string without its break"));
    if (*p_ == kBreak) {
      ++p_;
      break;
    }
    const std::size_t chunk_at = offset();
    DROPNOTE_TRY_ASSIGN(auto c, read_head());
    if (c.major != 2 || c.indefinite)
      return std::unexpected(WireDecodeError(Kind::InvalidHead, chunk_at, "chunk of an indefinite byte string is not a definite byte string"));
    if (c.argument > out.size() - total)
      return std::unexpected(WireDecodeError(Kind::WrongLength, at, "more than " + expected));
    if (c.argument > remaining()) return std::unexpected(error(Kind::UnexpectedEnd, "byte string runs past the end"));
    if (c.argument) std::memcpy(out.data() + total, p_, static_cast<std::size_t>(c.argument));
    p_ += c.argument;
    total += static_cast<std::size_t>(c.argument);
  }
  if (total != out.size())
    return std::unexpected(WireDecodeError(Kind::WrongLength, at, "expected " + expected + ", got " + std::to_string(total)));
  return {};
}

namespace {

struct ByteValueFault {
  const std::uint8_t* at;
  bool ended;
};

// Masks of the 64 bytes at p: bit j of `marker` when byte j is 0x18, of `above` when it is
// greater than 0x18.
inline void classify64(const std::uint8_t* p, std::uint64_t& marker, std::uint64_t& above) {
#if defined(DROPNOTE_WIRE_X86)
  const __m128i m18 = _mm_set1_epi8(0x18);
  const __m128i m19 = _mm_set1_epi8(0x19);
  marker = 0;
  above = 0;
  for (int k = 0; k < 4; ++k) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    const auto eq = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, m18)));
    const auto gt = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(x, m19), x)));
    marker |= std::uint64_t{eq} << (16 * k);
    above |= std::uint64_t{gt} << (16 * k);
  }
#else
  marker = 0;
  above = 0;
  for (int j = 0; j < 64; ++j) {
    marker |= std::uint64_t{p[j] == 0x18} << j;
    above |= std::uint64_t{p[j] > 0x18} << j;
  }
#endif
}

// Which of a block's 64 bytes are values that follow a 0x18 beginning an element, from the
// block's 0x18 bytes and whether its first byte is such a value (`pending`); `next_pending` tells
// the same of the next block's first byte. In a run of 0x18 that begins an element, the bytes at
// odd offsets are values, and so is the byte after a run of odd length. Adding a run's first bit
// to the run carries to the bit after it, which finds the runs of each start parity.
inline std::uint64_t value_bytes(std::uint64_t marker_bytes, std::uint64_t pending, bool& next_pending) {
  // Mostly no 0x18 follows another one or the pending value: each then begins an element and the
  // byte after it is the value. This leaves the next block's start independent of this one's,
  // where the carry through the runs below chains every block to the last (3x slower).
  if ((marker_bytes & ((marker_bytes << 1) | pending)) == 0) {
    next_pending = (marker_bytes >> 63) != 0;
    return (marker_bytes << 1) | pending;
  }
  constexpr std::uint64_t kEvenBits = 0x5555555555555555ULL;
  constexpr std::uint64_t kOddBits = ~kEvenBits;
  const std::uint64_t runs = marker_bytes & ~pending;
  const std::uint64_t starts = runs & ~(runs << 1);
  const std::uint64_t through_even = runs + (starts & kEvenBits);
  std::uint64_t through_odd;
  next_pending = __builtin_add_overflow(runs, starts & kOddBits, &through_odd);
  return pending | ((runs ^ through_even) & kOddBits) | ((runs ^ through_odd) & kEvenBits);
}

#if defined(DROPNOTE_WIRE_X86)
// The block loop of decode_byte_values with AVX-512: one compare per mask and one compress per
// block. Stops before a block it cannot decode whole, or with fewer than 64 bytes or values left;
// returns the values written.
__attribute__((target("avx512f,avx512bw,avx512vbmi2"))) std::size_t decode_blocks_avx512(const std::uint8_t*& p,
                                                                                        const std::uint8_t* end,
                                                                                        std::uint8_t* out, std::size_t n,
                                                                                        std::uint64_t& pending) {
  const __m512i m18 = _mm512_set1_epi8(0x18);
  std::size_t i = 0;
  while (n - i >= 64 && end - p >= 64) {
    const __m512i x = _mm512_loadu_si512(p);
    const std::uint64_t marker_bytes = _mm512_cmpeq_epi8_mask(x, m18);
    const std::uint64_t above = _mm512_cmpgt_epu8_mask(x, m18);
    bool next_pending;
    const std::uint64_t values = value_bytes(marker_bytes, pending, next_pending);
    if (above & ~values) break;
    const std::uint64_t keep = ~(marker_bytes & ~values);
    // Compressing into a register and storing all 64 bytes: `out` has room for 64 more.
    _mm512_storeu_si512(out + i, _mm512_maskz_compress_epi8(keep, x));
    i += static_cast<std::size_t>(__builtin_popcountll(keep));
    p += 64;
    pending = next_pending;
  }
  return i;
}
#endif

}  // namespace

// Reading element by element chains every load to the previous one, so whole blocks of 64
// bytes are decoded at once from two masks (value_bytes); whether the last byte of a block
// leaves a value pending carries into the next.
ByteValuesDecoded decode_available_byte_values(const std::uint8_t*& p, const std::uint8_t* end, std::uint8_t* out,
                                               std::size_t n) {
  std::size_t i = 0;
  std::uint64_t pending = 0;  // 1 when the byte at p is the value of a 0x18 already read
#if defined(DROPNOTE_WIRE_X86)
  if (have_avx512()) i = decode_blocks_avx512(p, end, out, n, pending);
#endif
  // A block yields at most 64 values, so it never overruns out.
  while (n - i >= 64 && end - p >= 64) {
    std::uint64_t marker_bytes, above;
    classify64(p, marker_bytes, above);
    bool next_pending;
    const std::uint64_t values = value_bytes(marker_bytes, pending, next_pending);
    // An element that begins with a byte above 0x18: let the exact loop below find it.
    if (above & ~values) break;
    const std::uint64_t keep = ~(marker_bytes & ~values);
#if defined(DROPNOTE_WIRE_X86)
    if (have_ssse3()) {
      i += compact64_ssse3(p, keep, out + i);
    } else
#endif
    {
      for (int j = 0; j < 64; ++j) {
        out[i] = p[j];
        i += (keep >> j) & 1;
      }
    }
    p += 64;
    pending = next_pending;
  }
  if (pending) {
    // The block's last byte began an element whose value is not here: leave that 0x18 unread.
    if (p == end) return {i, false, --p};
    out[i++] = *p++;
  }
  for (; i < n; ++i) {
    if (p == end) return {i, false, p};
    if (*p < 0x18) {
      out[i] = *p++;
    } else if (*p == 0x18) {
      if (end - p < 2) return {i, false, p};
      out[i] = p[1];
      p += 2;
    } else {
      return {i, true, p};
    }
  }
  return {i, false, p};
}

namespace {
// Decodes n byte values, each 0x00-0x17 or 0x18 then the value, from p (advanced past them).
std::optional<ByteValueFault> decode_byte_values(const std::uint8_t*& p, const std::uint8_t* end, std::uint8_t* out,
                                                 std::size_t n) {
  const auto decoded = decode_available_byte_values(p, end, out, n);
  if (decoded.count == n) return std::nullopt;
  return ByteValueFault{decoded.stop, !decoded.invalid};
}

}  // namespace

WireResult<void> CborReader::read_byte_array_exact(std::span<std::uint8_t> out) {
  const std::size_t at = offset();
  DROPNOTE_TRY_ASSIGN(auto h, read_head_of(4, "an array of byte values"));
  if (h.indefinite) return std::unexpected(WireDecodeError(Kind::WrongType, at, "expected a definite array of byte values"));
  if (h.argument != out.size())
    return std::unexpected(WireDecodeError(Kind::WrongLength, at, "expected " + std::to_string(out.size()) + " byte values, got " +
                                                                      std::to_string(h.argument)));
  if (out.size() > remaining()) return std::unexpected(error(Kind::UnexpectedEnd, "array runs past the end"));
  if (auto fault = decode_byte_values(p_, end_, out.data(), out.size())) {
    p_ = fault->at;
    if (fault->ended) return std::unexpected(error(Kind::UnexpectedEnd, "array runs past the end"));
    return std::unexpected(error(Kind::WrongType, "byte value must be an unsigned integer of one or two octets"));
  }
  return {};
}

WireResult<std::vector<std::uint8_t>> CborReader::read_byte_array() {
  DROPNOTE_TRY_ASSIGN(auto h, read_head_of(4, "an array of byte values"));
  std::vector<std::uint8_t> out;
  if (!h.indefinite) {
    if (h.argument > remaining()) return std::unexpected(error(Kind::UnexpectedEnd, "array runs past the end"));
    out.resize(static_cast<std::size_t>(h.argument));
    if (auto fault = decode_byte_values(p_, end_, out.data(), out.size())) {
      p_ = fault->at;
      if (fault->ended) return std::unexpected(error(Kind::UnexpectedEnd, "array runs past the end"));
      return std::unexpected(error(Kind::WrongType, "byte value must be an unsigned integer of one or two octets"));
    }
    return out;
  }
  // Indefinite: count and check the elements up to the break, then allocate once.
  std::size_t count = 0;
  const std::uint8_t* q = p_;
  while (q != end_ && *q != kBreak) {
    if (*q < 0x18) {
      ++q;
    } else if (*q == 0x18) {
      if (end_ - q < 2) break;
      q += 2;
    } else {
      p_ = q;
      return std::unexpected(error(Kind::WrongType, "byte value must be an unsigned integer of one or two octets"));
    }
    ++count;
  }
  if (q == end_ || *q != kBreak) {
    p_ = q;
    return std::unexpected(error(Kind::UnexpectedEnd, "indefinite array without its break"));
  }
  out.resize(count);
  decode_byte_values(p_, end_, out.data(), count);
  ++p_;  // the break
  return out;
}

WireResult<void> CborReader::read_empty_array() {
  if (p_ == end_) return std::unexpected(error(Kind::UnexpectedEnd, "expected an empty array"));
  if (*p_ != 0x80) return std::unexpected(error(Kind::WrongType, "expected the empty array 0x80"));
  ++p_;
  return {};
}

WireResult<CborReader::Container> CborReader::begin_map() {
  DROPNOTE_TRY_ASSIGN(auto h, read_head_of(5, "a map"));
  if (h.indefinite) return Container{std::nullopt};
  // A key and a value take at least one byte each.
  if (h.argument > remaining() / 2) return std::unexpected(error(Kind::UnexpectedEnd, "map has more entries than bytes left"));
  return Container{h.argument};
}

WireResult<CborReader::Container> CborReader::read_array_head() {
  DROPNOTE_TRY_ASSIGN(auto h, read_head_of(4, "an array"));
  if (h.indefinite) return Container{std::nullopt};
  return Container{h.argument};
}

WireResult<CborReader::Container> CborReader::begin_array() {
  DROPNOTE_TRY_ASSIGN(auto h, read_head_of(4, "an array"));
  if (h.indefinite) return Container{std::nullopt};
  if (h.argument > remaining()) return std::unexpected(error(Kind::UnexpectedEnd, "array has more elements than bytes left"));
  return Container{h.argument};
}

WireResult<bool> CborReader::next(Container& c) {
  if (c.remaining) {
    if (*c.remaining == 0) return false;
    --*c.remaining;
    return true;
  }
  if (p_ == end_) return std::unexpected(error(Kind::UnexpectedEnd, "indefinite container without its break"));
  if (*p_ == kBreak) {
    ++p_;
    return false;
  }
  return true;
}

WireResult<CborReader::Variant> CborReader::read_variant() {
  const std::size_t at = offset();
  if (p_ == end_) return std::unexpected(error(Kind::UnexpectedEnd, "expected an enumeration value"));
  if ((*p_ >> 5) == 3) {
    DROPNOTE_TRY_ASSIGN(auto name, read_text_as("a variant name"));
    return Variant{std::move(name), false, at};
  }
  if (*p_ == 0xa1) {
    ++p_;
    DROPNOTE_TRY_ASSIGN(auto name, read_text_as("a variant name"));
    return Variant{std::move(name), true, at};
  }
  return std::unexpected(error(Kind::WrongType, "expected an enumeration value: a text or a map of one entry"));
}

WireResult<void> CborReader::skip() { return skip_at(0); }

WireResult<void> CborReader::skip_string(const Head& h) {
  auto take = [&](std::uint64_t len) -> WireResult<void> {
    if (len > remaining()) return std::unexpected(error(Kind::UnexpectedEnd, "string runs past the end"));
    if (h.major == 3 && !is_valid_utf8(std::span<const std::uint8_t>(p_, static_cast<std::size_t>(len))))
      return std::unexpected(error(Kind::InvalidUtf8, "skipped text"));
    p_ += len;
    return {};
  };
  if (!h.indefinite) return take(h.argument);
  for (;;) {
    if (p_ == end_) return std::unexpected(error(Kind::UnexpectedEnd, "indefinite string without its break"));
    if (*p_ == kBreak) {
      ++p_;
      return {};
    }
    const std::size_t at = offset();
    DROPNOTE_TRY_ASSIGN(auto c, read_head());
    if (c.major != h.major || c.indefinite)
      return std::unexpected(WireDecodeError(Kind::InvalidHead, at, "chunk of an indefinite string has another type"));
    auto r = take(c.argument);
    if (!r) return r;
  }
}

WireResult<void> CborReader::skip_at(std::size_t depth) {
  const std::size_t at = offset();
  DROPNOTE_TRY_ASSIGN(auto h, read_head());
  switch (h.major) {
    case 0:
    case 1:
      return {};
    case 2:
    case 3:
      return skip_string(h);
    case 4:
    case 5: {
      if (depth >= kMaxSkipDepth) return std::unexpected(WireDecodeError(Kind::TooDeep, at, "skipped value"));
      const std::uint64_t per_entry = h.major == 5 ? 2 : 1;
      if (!h.indefinite) {
        if (h.argument > remaining() / per_entry)
          return std::unexpected(WireDecodeError(Kind::UnexpectedEnd, at, "container has more elements than bytes left"));
        for (std::uint64_t i = 0; i < h.argument * per_entry; ++i) {
          auto r = skip_at(depth + 1);
          if (!r) return r;
        }
        return {};
      }
      for (;;) {
        if (p_ == end_) return std::unexpected(error(Kind::UnexpectedEnd, "indefinite container without its break"));
        if (*p_ == kBreak) {
          ++p_;
          return {};
        }
        for (std::uint64_t k = 0; k < per_entry; ++k) {
          auto r = skip_at(depth + 1);
          if (!r) return r;
        }
      }
    }
    case 6: {
      if (depth >= kMaxSkipDepth) return std::unexpected(WireDecodeError(Kind::TooDeep, at, "skipped value"));
      return skip_at(depth + 1);
    }
    default:  // 7: simple values and floats; their bytes are the head's argument
      if (h.indefinite) return std::unexpected(WireDecodeError(Kind::InvalidHead, at, "break outside an indefinite item"));
      return {};
  }
}

}  // namespace dropnote
