/*
 * Counts reserved bytes against a limit with an atomic counter, and against the parent budgets
 * above it, while a reservation remembers its share so that it returns no more than it took.
 */
#include "libp2p/core/byte_budget.hpp"

#include <algorithm>

namespace libp2p {

bool ByteBudget::try_reserve(size_t n) {
  size_t used = used_.load();
  do {
    // Subtracting from limit_ avoids the overflow that used + n could have.
    if (n > limit_ || used > limit_ - n) return false;
  } while (!used_.compare_exchange_weak(used, used + n));
  if (parent_ && !parent_->try_reserve(n)) {
    // The parent refused, so our own count is undone.
    used_.fetch_sub(n);
    return false;
  }
  return true;
}

void ByteBudget::release(size_t n) {
  used_.fetch_sub(n);
  if (parent_) parent_->release(n);
}

bool BudgetReservation::grow(size_t n) {
  if (!budget_ || !budget_->try_reserve(n)) return false;
  bytes_ += n;
  return true;
}

void BudgetReservation::shrink(size_t n) {
  n = std::min(n, bytes_);
  if (n == 0) return;
  budget_->release(n);
  bytes_ -= n;
}

void BudgetReservation::reset() { shrink(bytes_); }

}  // namespace libp2p
