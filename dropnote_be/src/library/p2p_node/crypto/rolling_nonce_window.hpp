// The receiver's record of which nonce positions of a session have been used.
//
// The window covers the positions base .. base + 99; position p lives in slot p mod 100, where
// 1 means free and 0 used. Invariants kept between calls:
//   1. every position below base is refused (it is either used or was skipped);
//   2. the slot of every position the base has moved past is free, so it can take the position
//      100 further on;
//   3. apart from the slot at base (used only right after a jump onto base), every slot is free:
//      accepted positions therefore strictly increase and a position is accepted at most once.
//
// `check` only looks; `accept` checks again and records the position. A receiver checks, then
// authenticates the message, then accepts: a message that fails authentication leaves the window
// exactly as it was, so a forged message can neither burn a genuine message's position nor move
// the base.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>

namespace dropnote {

class RollingNonceWindowError {
 public:
  enum class Kind { OutOfBoundsAccess, RepeatedAccess };
  static RollingNonceWindowError out_of_bounds() { return RollingNonceWindowError(Kind::OutOfBoundsAccess, 0); }
  static RollingNonceWindowError repeated(std::uint64_t position) { return RollingNonceWindowError(Kind::RepeatedAccess, position); }

  Kind kind() const { return kind_; }
  // The refused position of RepeatedAccess.
  std::uint64_t position() const { return position_; }
  std::string display() const;
  bool operator==(const RollingNonceWindowError&) const = default;

 private:
  RollingNonceWindowError(Kind k, std::uint64_t p) : kind_(k), position_(p) {}
  Kind kind_;
  std::uint64_t position_;
};

class RollingNonceWindow {
 public:
  static constexpr std::uint64_t kSize = 100;

  RollingNonceWindow() { slots_.fill(1); }

  // Whether position c may be taken now; changes nothing.
  std::expected<void, RollingNonceWindowError> check(std::uint64_t c) const;
  // Records c as used and moves the base, if check(c) allows it; otherwise changes nothing.
  std::expected<void, RollingNonceWindowError> accept(std::uint64_t c);

  std::uint64_t base() const { return base_; }
  bool slot_free(std::uint64_t position) const { return slots_[position % kSize] == 1; }
  bool all_slots_free() const;

 private:
  void record(std::uint64_t c);

  std::array<std::uint8_t, kSize> slots_{};
  std::uint64_t base_ = 0;
};

void debug_write(std::string& out, const RollingNonceWindowError& e);
void debug_write(std::string& out, const RollingNonceWindow& w);

}  // namespace dropnote
