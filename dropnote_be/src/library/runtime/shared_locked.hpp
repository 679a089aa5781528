// A value behind a read-write lock: many readers or one writer. For state whose holders never
// wait while they hold it (each access is a few instructions), so a thread lock serves where an
// asynchronous one would only add suspensions.
#pragma once

#include <mutex>
#include <shared_mutex>
#include <utility>

namespace dropnote::runtime {

template <class T>
class SharedLocked {
 public:
  template <class... Args>
  explicit SharedLocked(Args&&... args) : value_(std::forward<Args>(args)...) {}

  // Calls f with a const reference while the read lock is held and returns its result.
  template <class F>
  auto read(F&& f) const {
    std::shared_lock lock(mutex_);
    return std::forward<F>(f)(std::as_const(value_));
  }
  // Calls f with a mutable reference while the write lock is held and returns its result.
  template <class F>
  auto write(F&& f) {
    std::unique_lock lock(mutex_);
    return std::forward<F>(f)(value_);
  }
  T get() const {
    std::shared_lock lock(mutex_);
    return value_;
  }
  void set(T value) {
    std::unique_lock lock(mutex_);
    value_ = std::move(value);
  }

 private:
  mutable std::shared_mutex mutex_;
  T value_;
};

}  // namespace dropnote::runtime
