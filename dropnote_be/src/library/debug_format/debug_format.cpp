/*
 * Renders text as a double-quoted, escaped literal for debug output. quote_text decodes one
 * character at a time, and is_printable decides which characters are copied and which become hex
 * escapes.
 */
#include "library/debug_format/debug_format.hpp"

#include "library/text/utf8.hpp"

namespace dropnote {
namespace {

bool is_printable(char32_t cp) {
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp >= 0x80 && cp < 0xA0) return false;  // C1 controls
  if (cp == 0xAD || (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202E) ||
      (cp >= 0x2060 && cp <= 0x2064) || cp == 0xFEFF)
    return false;  // invisible format characters
  return true;
}

}  // namespace

std::string quote_text(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    auto [cp, len] = decode_utf8_char(text, i);
    // A zero length marks bytes that do not decode. Stepping one byte keeps the loop moving and
    // gives each bad byte its own escape, so two stray 0xFF bytes print two.
    if (len == 0) {
      out += "\\u{fffd}";
      ++i;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      default:
        if (is_printable(cp)) {
          out.append(text.substr(i, len));
        } else {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

}  // namespace dropnote
