// UTF-8 text: the node's one strict validator, one decoder of single characters and one lossy
// converter. Strict means well-formed as RFC 3629 defines it: no overlong forms, no surrogates
// (U+D800 to U+DFFF), nothing above U+10FFFF, no sequence cut off by the end of the input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace dropnote {

bool is_valid_utf8(std::span<const std::uint8_t> bytes);
inline bool is_valid_utf8(std::string_view text) {
  return is_valid_utf8(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// The character that starts at `text[at]` (which must be inside `text`); `length` is 0 when no
// well-formed character starts there.
struct Utf8Char {
  char32_t code_point = 0;
  std::size_t length = 0;
};
Utf8Char decode_utf8_char(std::string_view text, std::size_t at);

// `bytes` with every ill-formed part replaced by U+FFFD: one replacement for each maximal part of
// a sequence that cannot be completed (Unicode's recommended practice), so a cut-off four-byte
// character becomes one U+FFFD and a stray continuation byte another.
std::string utf8_lossy(std::string_view bytes);

// The longest prefix of at most `max_bytes` bytes that does not cut a character of valid text in
// two (invalid text is cut at `max_bytes`).
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes);

}  // namespace dropnote
