#include "library/p2p_node/crypto/rolling_nonce_window.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "library/debug_format/debug_format.hpp"

namespace dropnote {

std::string RollingNonceWindowError::display() const {
  switch (kind_) {
    case Kind::OutOfBoundsAccess:
      return "Nonce outside of the rolling window";
    case Kind::RepeatedAccess:
      return fmt::format("Nonce position {} was already used", position_);
  }
  return {};
}

std::expected<void, RollingNonceWindowError> RollingNonceWindow::check(std::uint64_t c) const {
  // c - base_ cannot wrap once c >= base_, so this also holds for a base near 2^64.
  if (c < base_ || c - base_ >= kSize) return std::unexpected(RollingNonceWindowError::out_of_bounds());
  if (!slot_free(c)) return std::unexpected(RollingNonceWindowError::repeated(c));
  return {};
}

void RollingNonceWindow::record(std::uint64_t c) {
  slots_[c % kSize] = 0;
  if (c == base_) {
    // Frees c itself, then any used run after it; the base ends on the first free position.
    do {
      slots_[base_ % kSize] = 1;
      ++base_;
    } while (slots_[base_ % kSize] == 0);
  } else {
    // A jump: every position skipped over is given up, and its slot freed for the position
    // 100 further on. c stays used while the base sits on it.
    for (std::uint64_t p = base_; p < c; ++p) slots_[p % kSize] = 1;
    base_ = c;
  }
}

std::expected<void, RollingNonceWindowError> RollingNonceWindow::accept(std::uint64_t c) {
  auto allowed = check(c);
  if (allowed) record(c);
  return allowed;
}

bool RollingNonceWindow::all_slots_free() const {
  return std::all_of(slots_.begin(), slots_.end(), [](std::uint8_t s) { return s == 1; });
}

void debug_write(std::string& out, const RollingNonceWindowError& e) {
  switch (e.kind()) {
    case RollingNonceWindowError::Kind::OutOfBoundsAccess:
      out += "OutOfBoundsAccess";
      return;
    case RollingNonceWindowError::Kind::RepeatedAccess:
      DebugTuple(out, "RepeatedAccess").item(e.position()).finish();
      return;
  }
}

void debug_write(std::string& out, const RollingNonceWindow& w) {
  std::string slots;
  slots.reserve(RollingNonceWindow::kSize);
  // Slot i in order, 1 for free and 0 for used.
  for (std::uint64_t i = 0; i < RollingNonceWindow::kSize; ++i) {
    slots += w.slot_free(i) ? '1' : '0';
  }
  DebugStruct(out, "RollingNonceWindow").raw_field("slots", slots).field("base", w.base()).finish();
}

}  // namespace dropnote
