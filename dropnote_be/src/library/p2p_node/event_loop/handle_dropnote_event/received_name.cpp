/*
 * Pure string work on names, with no shared state and no file system access: an announced path is
 * cut to a bare name or refused, numbered candidates are built from a name, and such numbers are
 * stripped again to get a lock key.
 */
#include "library/p2p_node/event_loop/handle_dropnote_event/received_name.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace dropnote {

std::optional<std::string> received_file_name(std::string_view announced) {
  if (announced.find('\0') != std::string_view::npos) return std::nullopt;
  const auto slash = announced.rfind('/');
  std::string_view name = slash == std::string_view::npos ? announced : announced.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return std::string(name);
}

std::string alternative_name(std::string_view name, int n) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return fmt::format("{}_{}", name, n);
  const auto stem = name.substr(0, dot);
  const auto extension = name.substr(dot + 1);
  if (extension.empty()) return fmt::format("{}_{}", stem, n);
  return fmt::format("{}_{}.{}", stem, n, extension);
}

std::string name_lock_key(std::string_view name) {
  // Split as alternative_name does, then drop every numbered suffix of the stem.
  const auto dot = name.rfind('.');
  const bool has_extension = dot != std::string_view::npos && dot != 0;
  std::string_view stem = has_extension ? name.substr(0, dot) : name;
  const std::string_view extension = has_extension ? name.substr(dot + 1) : std::string_view{};
  // For scan_2024_3.pdf the stem shrinks to scan_2024 and then to scan, so the year goes too:
  // unrelated names can share a key.
  for (;;) {
    const auto underscore = stem.rfind('_');
    // _5 would leave an empty stem, and a_ has no digits after its underscore, which all_of would
    // accept because it is true for an empty range.
    if (underscore == std::string_view::npos || underscore == 0 || underscore + 1 == stem.size()) break;
    const auto digits = stem.substr(underscore + 1);
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) break;
    stem = stem.substr(0, underscore);
  }
  return extension.empty() ? std::string(stem) : fmt::format("{}.{}", stem, extension);
}

}  // namespace dropnote
