// Semantic versions (SemVer 2.0.0) of the database schema, with their precedence order: major,
// minor, patch numerically; a pre-release sorts before the release; then build metadata (empty
// first, otherwise identifier by identifier like pre-release identifiers).
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace dropnote {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;    // dot-separated identifiers after '-'
  std::vector<std::string> build;  // dot-separated identifiers after '+'

  static std::expected<SemVer, std::string> parse(std::string_view text);
  std::string text() const;
  std::strong_ordering operator<=>(const SemVer& other) const;
  bool operator==(const SemVer& other) const { return (*this <=> other) == 0; }
};

}  // namespace dropnote
