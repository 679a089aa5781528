#include "library/text/utf8.hpp"

#include <cstring>

namespace dropnote {
namespace {

// What starts at p[0] (n > 0 bytes left): a well-formed character of `length` bytes, or an
// ill-formed part of `length` bytes, the longest that could still have begun a character.
struct Scanned {
  std::size_t length;
  bool valid;
};

Scanned scan(const std::uint8_t* p, std::size_t n) {
  const std::uint8_t c = p[0];
  if (c < 0x80) return {1, true};
  std::size_t need;
  std::uint8_t lo = 0x80, hi = 0xbf;  // the range of the second byte
  if (c >= 0xc2 && c <= 0xdf) {
    need = 1;
  } else if (c >= 0xe0 && c <= 0xef) {
    need = 2;
    if (c == 0xe0) lo = 0xa0;  // overlong
    if (c == 0xed) hi = 0x9f;  // surrogates
  } else if (c >= 0xf0 && c <= 0xf4) {
    need = 3;
    if (c == 0xf0) lo = 0x90;  // overlong
    if (c == 0xf4) hi = 0x8f;  // above U+10FFFF
  } else {
    return {1, false};  // a continuation byte, an overlong lead (C0, C1) or F5..FF
  }
  std::size_t k = 0;
  for (; k < need && 1 + k < n; ++k) {
    const std::uint8_t b = p[1 + k];
    if (b < (k == 0 ? lo : 0x80) || b > (k == 0 ? hi : 0xbf)) break;
  }
  return {1 + k, k == need};
}

}  // namespace

bool is_valid_utf8(std::span<const std::uint8_t> bytes) {
  const std::uint8_t* p = bytes.data();
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    // Eight ASCII bytes at a time: names and ids are mostly ASCII.
    if (n - i >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p + i, 8);
      if ((word & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    const Scanned s = scan(p + i, n - i);
    if (!s.valid) return false;
    i += s.length;
  }
  return true;
}

Utf8Char decode_utf8_char(std::string_view text, std::size_t at) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data()) + at;
  const Scanned s = scan(p, text.size() - at);
  if (!s.valid) return {};
  static constexpr std::uint8_t kLeadBits[] = {0, 0x7f, 0x1f, 0x0f, 0x07};
  char32_t cp = p[0] & kLeadBits[s.length];
  for (std::size_t k = 1; k < s.length; ++k) cp = (cp << 6) | (p[k] & 0x3f);
  return {cp, s.length};
}

std::string utf8_lossy(std::string_view bytes) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const Scanned s = scan(p + i, bytes.size() - i);
    if (s.valid) {
      out.append(bytes.substr(i, s.length));
    } else {
      out += "\xef\xbf\xbd";
    }
    i += s.length;
  }
  return out;
}

std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  const auto continuation = [&](std::size_t i) { return (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80; };
  // The byte at `end` is the first one left out; a character is at most four bytes long.
  std::size_t end = max_bytes;
  for (int back = 0; back < 3 && end > 0 && continuation(end); ++back) --end;
  if (continuation(end)) return text.substr(0, max_bytes);
  return text.substr(0, end);
}

}  // namespace dropnote
