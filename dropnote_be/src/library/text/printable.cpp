/*
 * Escapes a name byte by byte: byte 1b becomes \x1b, while bytes from 0x80 up pass unchanged.
 */
#include "library/text/printable.hpp"

#include <fmt/format.h>

namespace dropnote {

std::string printable_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (const char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    // Escaping the backslash too keeps a typed \n distinct from a real newline.
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\t') out += "\\t";
    else if (c < 0x20 || c == 0x7f) out += fmt::format("\\x{:02x}", c);
    else out += ch;
  }
  return out;
}

}  // namespace dropnote
