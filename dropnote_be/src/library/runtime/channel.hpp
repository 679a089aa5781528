// Bounded multi-producer channel for one consumer task.
//
// Guarantees: a sender waits while the buffer is full, and waiting senders are served in arrival
// order; values arrive in the order they were accepted; when the last Sender is dropped the
// receiver still gets every buffered value and then an empty optional. Dropping the Receiver
// drops the buffer and makes every pending and later send answer false.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "library/runtime/detail/waiter.hpp"

namespace dropnote::runtime {

template <class T>
class Sender;
template <class T>
class Receiver;

namespace detail {
template <class T>
struct ChannelState {
  explicit ChannelState(std::size_t cap) : capacity(cap) {}
  struct PendingSend {
    T value;
    Completion<bool> complete;
  };
  std::mutex mutex;
  std::size_t capacity;
  std::deque<T> buffer;
  std::deque<PendingSend> pending_sends;
  std::optional<Completion<std::optional<T>>> pending_receive;
  std::uint64_t receive_id = 0;  // tells a late cancellation from the current wait
  std::size_t senders = 0;
  bool receiver_alive = true;
};
}  // namespace detail

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  Sender(const Sender& other) : Sender(other.state_) {}
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { release(); }

  // Waits for room; false when the receiver is gone (the value is dropped).
  // The coroutine bodies stay free of locks and nested scopes: GCC 12 miscompiles some of those.
  asio::awaitable<bool> send(T value) {
    std::shared_ptr<detail::ChannelState<T>> state = state_;
    std::optional<bool> sent = send_now(state.get(), value, false);
    if (!sent) {
      auto waiter = [state, value = std::move(value)](auto complete, auto) mutable {
        if (auto now = send_now(state.get(), value, true)) return complete(*now);
        state->pending_sends.push_back({std::move(value), std::move(complete)});
        state->mutex.unlock();
      };
      auto wait = detail::suspend<bool>(std::move(waiter));
      sent = co_await std::move(wait);
    }
    co_return *sent;
  }

  // Sends only when there is room now.
  bool try_send(T value) {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    return state_->receiver_alive && deliver_or_buffer(*state_, value);
  }

  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_alive;
  }
  explicit operator bool() const { return static_cast<bool>(state_); }

 private:
  // The outcome of a send that needs no wait; otherwise empty, and with `hold` the state's mutex
  // stays locked so that the caller can queue itself atomically.
  static std::optional<bool> send_now(detail::ChannelState<T>* s, T& value, bool hold) {
    if (!s) return false;
    s->mutex.lock();
    if (!s->receiver_alive || deliver_or_buffer(*s, value)) {
      const bool alive = s->receiver_alive;
      s->mutex.unlock();
      return alive;
    }
    if (!hold) s->mutex.unlock();
    return std::nullopt;
  }

  // With the lock held: hands the value to a waiting receiver or buffers it; false when full.
  static bool deliver_or_buffer(detail::ChannelState<T>& s, T& value) {
    if (s.pending_receive && s.buffer.empty()) {
      auto complete = std::move(*s.pending_receive);
      s.pending_receive.reset();
      complete(std::optional<T>(std::move(value)));
      return true;
    }
    if (s.buffer.size() < s.capacity && s.pending_sends.empty()) {
      s.buffer.push_back(std::move(value));
      return true;
    }
    return false;
  }

  void release() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    if (--state_->senders == 0 && state_->pending_receive && state_->buffer.empty()) {
      auto complete = std::move(*state_->pending_receive);
      state_->pending_receive.reset();
      complete(std::nullopt);
    }
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    close();
    state_ = std::move(other.state_);
    return *this;
  }
  ~Receiver() { close(); }

  // The next value, or nothing once every sender is gone and the buffer is drained (or the wait
  // was cancelled).
  asio::awaitable<std::optional<T>> receive() {
    return detail::receive_or_park<T, detail::ChannelState<T>>(state_, &receive_now);
  }

  // The next value if one is waiting, without waiting for one.
  std::optional<T> try_receive() {
    if (!state_) return std::nullopt;
    std::lock_guard lock(state_->mutex);
    return take(*state_);
  }

 private:
  // The outcome of a receive that needs no wait; otherwise empty, with the mutex held if `hold`.
  static std::optional<std::optional<T>> receive_now(detail::ChannelState<T>* s, bool hold) {
    if (!s) return std::optional<T>();
    s->mutex.lock();
    auto v = take(*s);
    if (v || s->senders == 0) {
      s->mutex.unlock();
      return std::optional<std::optional<T>>(std::move(v));
    }
    if (!hold) s->mutex.unlock();
    return std::nullopt;
  }

  static std::optional<T> take(detail::ChannelState<T>& s) {
    if (s.buffer.empty()) {
      if (s.pending_sends.empty()) return std::nullopt;
      auto p = std::move(s.pending_sends.front());
      s.pending_sends.pop_front();
      p.complete(true);
      return std::optional<T>(std::move(p.value));
    }
    std::optional<T> v(std::move(s.buffer.front()));
    s.buffer.pop_front();
    if (!s.pending_sends.empty()) {  // the oldest waiting sender takes the freed place
      auto p = std::move(s.pending_sends.front());
      s.pending_sends.pop_front();
      s.buffer.push_back(std::move(p.value));
      p.complete(true);
    }
    return v;
  }

  void close() {
    if (!state_) return;
    std::deque<T> dropped;
    std::deque<typename detail::ChannelState<T>::PendingSend> refused;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      dropped.swap(state_->buffer);
      refused.swap(state_->pending_sends);
      for (auto& p : refused) p.complete(false);
    }
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T, class Executor>
std::pair<Sender<T>, Receiver<T>> make_channel(Executor, std::size_t capacity) {
  auto state = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace dropnote::runtime
