/*
 * Passes wake-ups to parked waits: a signal resumes one waiter or is kept as a single permit, and
 * shutdown drops the waits still alive.
 */
#include "libp2p/core/notify.hpp"

namespace libp2p {

namespace detail {

void PendingWaits::add(const std::shared_ptr<PendingWait>& w) {
  std::lock_guard lk(mu_);
  if (waits_.size() >= compact_at_) {
    // Expired entries go only once the threshold is reached; 100 survivors move it to 200, 10 to
    // 64.
    std::erase_if(waits_, [](const auto& e) { return e.expired(); });
    compact_at_ = std::max<size_t>(64, 2 * waits_.size());
  }
  waits_.push_back(w);
}

void PendingWaits::shutdown() {
  std::vector<std::weak_ptr<PendingWait>> waits;
  {
    std::lock_guard lk(mu_);
    waits.swap(waits_);
  }
  for (auto& weak : waits)
    if (auto w = weak.lock()) w->drop();
}

}  // namespace detail

Notify::~Notify() {
  if (!st_) return;
  for (auto& w : st_->waits) w->resume();
}

void Notify::signal() {
  std::lock_guard lk(st_->mu);
  while (!st_->waits.empty()) {
    auto w = std::move(st_->waits.front());
    st_->waits.pop_front();
    // A false resume() does not use up the signal; the next waiter is tried.
    if (w->resume()) return;
  }
  st_->permit = true;
}

}  // namespace libp2p
