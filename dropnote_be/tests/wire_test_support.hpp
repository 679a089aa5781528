// Helpers of the wire codec tests: byte sequences written as hex, and splicing a valid encoding.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crypto_test_support.hpp"
#include "library/p2p_node/wire/cbor.hpp"

namespace dropnote::testing {

inline std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

inline std::vector<std::uint8_t> concat(std::initializer_list<std::vector<std::uint8_t>> parts) {
  std::vector<std::uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The CBOR text string of s (shortest head).
inline std::vector<std::uint8_t> cbor_text(std::string_view s) {
  std::vector<std::uint8_t> out;
  CborWriter(out).text(s);
  return out;
}

// `in` with the first occurrence of `from` replaced by `to`; fails the test when absent.
inline std::vector<std::uint8_t> splice(const std::vector<std::uint8_t>& in, const std::vector<std::uint8_t>& from,
                                        const std::vector<std::uint8_t>& to) {
  auto it = std::search(in.begin(), in.end(), from.begin(), from.end());
  if (it == in.end()) throw std::runtime_error("splice: pattern not found");
  std::vector<std::uint8_t> out(in.begin(), it);
  out.insert(out.end(), to.begin(), to.end());
  out.insert(out.end(), it + static_cast<std::ptrdiff_t>(from.size()), in.end());
  return out;
}

template <class T> std::string outcome_kind(const WireResult<T>& r) {
  return r ? "ok" : std::string(kind_name(r.error().kind()));
}

}  // namespace dropnote::testing
