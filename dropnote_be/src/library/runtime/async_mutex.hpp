// Asynchronous mutex with first-come first-served hand-over, and a value guarded by one.
//
// Waiters queue in arrival order; unlocking hands the lock to the oldest waiter. Built on a
// one-slot channel: locking is sending the token, unlocking is taking it out again.
#pragma once

#include <memory>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/use_awaitable.hpp>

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

  template <class Executor> explicit AsyncMutex(Executor ex) : token_(std::move(ex), 1) {}

  asio::awaitable<Guard> lock() {
    co_await token_.async_send(asio::error_code{}, true, asio::use_awaitable);
    co_return Guard(this);
  }

 private:
  void unlock() { token_.try_receive([](asio::error_code, bool) {}); }
  asio::experimental::concurrent_channel<void(asio::error_code, bool)> token_;
};

// A value reachable only while its mutex is held.
template <class T> class Locked {
 public:
  template <class Executor, class... Args>
  explicit Locked(Executor ex, Args&&... args) : mutex_(std::move(ex)), value_(std::forward<Args>(args)...) {}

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
