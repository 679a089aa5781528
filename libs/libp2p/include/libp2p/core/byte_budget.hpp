// A budget of bytes that many holders draw on at once, up to a fixed total. A budget may draw on
// a parent as well (a connection's budget on the node's), so that a reservation holds only when
// both have room: one peer cannot take more than its connection's share, and all peers together
// no more than the node's. Thread-safe; reservations give their bytes back when they end.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>

namespace libp2p {

class ByteBudget {
 public:
  explicit ByteBudget(size_t limit, std::shared_ptr<ByteBudget> parent = nullptr)
      : limit_(limit), parent_(std::move(parent)) {}
  ByteBudget(const ByteBudget&) = delete;
  ByteBudget& operator=(const ByteBudget&) = delete;

  // Takes `n` bytes from this budget and every parent, or nothing when one of them lacks room.
  bool try_reserve(size_t n);
  void release(size_t n);
  size_t used() const { return used_.load(); }
  size_t limit() const { return limit_; }

 private:
  const size_t limit_;
  std::shared_ptr<ByteBudget> parent_;
  std::atomic<size_t> used_{0};
};

// Bytes held from one budget by one holder; released when it is destroyed.
class BudgetReservation {
 public:
  BudgetReservation() = default;
  explicit BudgetReservation(std::shared_ptr<ByteBudget> budget) : budget_(std::move(budget)) {}
  BudgetReservation(BudgetReservation&& o) noexcept : budget_(std::move(o.budget_)), bytes_(o.bytes_) { o.bytes_ = 0; }
  BudgetReservation& operator=(BudgetReservation&& o) noexcept {
    if (this != &o) {
      reset();
      budget_ = std::move(o.budget_);
      bytes_ = o.bytes_;
      o.bytes_ = 0;
    }
    return *this;
  }
  ~BudgetReservation() { reset(); }

  bool grow(size_t n);
  void shrink(size_t n);
  void reset();
  size_t bytes() const { return bytes_; }

 private:
  std::shared_ptr<ByteBudget> budget_;
  size_t bytes_ = 0;
};

}  // namespace libp2p
