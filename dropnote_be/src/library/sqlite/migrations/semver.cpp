/*
 * Parses version strings into SemVer values, writes them back as text and gives them one total
 * order. parse peels the build and pre-release parts off the end, then reads the three numbers;
 * the helpers refuse bad input with a message instead of repairing it. A parsed version therefore
 * prints back exactly as it was read. The ordering reuses one identifier-list comparison for both
 * the pre-release and the build part.
 */
#include "library/sqlite/migrations/semver.hpp"

#include "library/expected/try.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

namespace dropnote {
namespace {

bool all_digits(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }); }

// Checks the digits first, so an empty string or a sign is refused as invalid and the later
// from_chars failure can only mean overflow, above 18446744073709551615. `what` only names the
// part in the message.
std::expected<std::uint64_t, std::string> parse_number(std::string_view s, std::string_view what) {
  if (!all_digits(s)) return std::unexpected(fmt::format("invalid {} number \"{}\"", what, s));
  if (s.size() > 1 && s[0] == '0') return std::unexpected(fmt::format("leading zero in {} number \"{}\"", what, s));
  std::uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::unexpected(fmt::format("{} number \"{}\" is too large", what, s));
  return v;
}

// Splits on dots and keeps each identifier as written. An empty `s` or a trailing dot leaves an
// empty last identifier, so "1.0.0-" and "1.0.0-rc." are both errors. Only pre-release identifiers
// refuse leading zeros: "01" passes as build metadata.
std::expected<std::vector<std::string>, std::string> parse_identifiers(std::string_view s, bool pre) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const auto dot = s.find('.', start);
    const auto id = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (id.empty()) return std::unexpected(std::string(pre ? "empty pre-release identifier" : "empty build identifier"));
    for (char c : id) {
      const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
      if (!ok) return std::unexpected(fmt::format("invalid character '{}' in identifier \"{}\"", c, id));
    }
    if (pre && all_digits(id) && id.size() > 1 && id[0] == '0') {
      return std::unexpected(fmt::format("leading zero in pre-release identifier \"{}\"", id));
    }
    out.emplace_back(id);
    if (dot == std::string_view::npos) return out;
    start = dot + 1;
  }
}

// Comparing digits as text avoids a conversion, so identifiers too long for 64 bits still work:
// "9" sorts before "10" by length, "10" before "11" by text.
std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
  const bool an = all_digits(a), bn = all_digits(b);
  if (an && bn) {
    // Numeric identifiers compare numerically; without leading zeros, length decides first.
    if (a.size() != b.size()) return a.size() <=> b.size();
    return a <=> b;
  }
  // A numeric identifier sorts before one with letters or hyphens: "1" before "alpha".
  if (an != bn) return an ? std::strong_ordering::less : std::strong_ordering::greater;
  return a <=> b;
}

std::strong_ordering compare_identifiers(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (auto c = compare_identifier(a[i], b[i]); c != 0) return c;
  }
  // With all shared positions equal, the shorter list comes first: "alpha" before "alpha.1".
  return a.size() <=> b.size();
}

}  // namespace

std::expected<SemVer, std::string> SemVer::parse(std::string_view text) {
  SemVer v;
  std::string_view core = text;
  // The build part must go first, since it may contain '-': "1.2.0+a-b" would otherwise be cut
  // inside its build metadata.
  if (auto plus = core.find('+'); plus != std::string_view::npos) {
    DROPNOTE_TRY_ASSIGN(auto build, parse_identifiers(core.substr(plus + 1), false));
    v.build = std::move(build);
    core = core.substr(0, plus);
  }
  if (auto dash = core.find('-'); dash != std::string_view::npos) {
    DROPNOTE_TRY_ASSIGN(auto pre, parse_identifiers(core.substr(dash + 1), true));
    v.pre = std::move(pre);
    core = core.substr(0, dash);
  }
  const auto d1 = core.find('.');
  const auto d2 = d1 == std::string_view::npos ? d1 : core.find('.', d1 + 1);
  if (d1 == std::string_view::npos || d2 == std::string_view::npos || core.find('.', d2 + 1) != std::string_view::npos) {
    return std::unexpected(fmt::format("\"{}\" is not of the form major.minor.patch", text));
  }
  DROPNOTE_TRY_ASSIGN(auto major, parse_number(core.substr(0, d1), "major"));
  DROPNOTE_TRY_ASSIGN(auto minor, parse_number(core.substr(d1 + 1, d2 - d1 - 1), "minor"));
  DROPNOTE_TRY_ASSIGN(auto patch, parse_number(core.substr(d2 + 1), "patch"));
  v.major = major;
  v.minor = minor;
  v.patch = patch;
  return v;
}

std::string SemVer::text() const {
  std::string out = fmt::format("{}.{}.{}", major, minor, patch);
  for (std::size_t i = 0; i < pre.size(); ++i) out += (i ? "." : "-") + pre[i];
  for (std::size_t i = 0; i < build.size(); ++i) out += (i ? "." : "+") + build[i];
  return out;
}

std::strong_ordering SemVer::operator<=>(const SemVer& o) const {
  if (auto c = major <=> o.major; c != 0) return c;
  if (auto c = minor <=> o.minor; c != 0) return c;
  if (auto c = patch <=> o.patch; c != 0) return c;
  // Needed before the list comparison, which would put the empty list, and so the release, first.
  if (pre.empty() != o.pre.empty()) return pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  if (auto c = compare_identifiers(pre, o.pre); c != 0) return c;
  return compare_identifiers(build, o.build);
}

}  // namespace dropnote
