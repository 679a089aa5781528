// Asynchronous mutex with first-come first-served hand-over, and a value guarded by one.
//
// Waiters queue in arrival order; unlocking hands the lock straight to the oldest waiter, so a
// newcomer can never overtake the queue.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include "library/runtime/detail/waiter.hpp"

namespace dropnote::runtime {

class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* m) : mutex_(m) {}
    Guard(Guard&& o) noexcept : mutex_(std::exchange(o.mutex_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      unlock();
      mutex_ = std::exchange(o.mutex_, nullptr);
      return *this;
    }
    ~Guard() { unlock(); }
    void unlock() {
      if (mutex_) mutex_->unlock();
      mutex_ = nullptr;
    }

   private:
    AsyncMutex* mutex_ = nullptr;
  };

  AsyncMutex() = default;
  template <class Executor>
  explicit AsyncMutex(Executor) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // How many coroutines wait for the lock (for tests and diagnostics).
  std::size_t waiting() {
    std::lock_guard lock(mutex_);
    return waiters_.size();
  }

  asio::awaitable<Guard> lock() {
    if (!try_lock_or_hold(false)) {
      auto waiter = [this](auto complete, auto) {
        if (try_lock_or_hold(true)) return complete(true);
        waiters_.push_back(std::move(complete));
        mutex_.unlock();
      };
      auto wait = detail::suspend<bool>(std::move(waiter));
      co_await std::move(wait);
    }
    co_return Guard(this);
  }

 private:
  // True when the lock was free and is now taken; otherwise false, with mutex_ held if `hold`.
  bool try_lock_or_hold(bool hold) {
    mutex_.lock();
    if (locked_) {
      if (!hold) mutex_.unlock();
      return false;
    }
    locked_ = true;
    mutex_.unlock();
    return true;
  }

  void unlock() {
    std::lock_guard lock(mutex_);
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    auto next = std::move(waiters_.front());
    waiters_.pop_front();
    next(true);  // stays locked: ownership passes to the oldest waiter
  }

  std::mutex mutex_;
  bool locked_ = false;
  std::deque<detail::Completion<bool>> waiters_;
};

// A value reachable only while its mutex is held.
template <class T>
class Locked {
 public:
  template <class Executor, class... Args>
  explicit Locked(Executor, Args&&... args) : value_(std::forward<Args>(args)...) {}

  class Access {
   public:
    Access(AsyncMutex::Guard g, T* v) : guard_(std::move(g)), value_(v) {}
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    AsyncMutex::Guard guard_;
    T* value_;
  };

  asio::awaitable<Access> lock() {
    auto guard = co_await mutex_.lock();
    co_return Access(std::move(guard), &value_);
  }

 private:
  AsyncMutex mutex_;
  T value_;
};

}  // namespace dropnote::runtime
