// One-shot channel: one value from one sender to one receiver.
//
// Both ends can tell that the other went away: the receiver gets an empty optional when the
// sender is dropped without sending, and the sender's send() answers false (and is_closed() is
// true) once the receiver is dropped.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "library/runtime/detail/waiter.hpp"

namespace dropnote::runtime {

namespace detail {
template <class T>
struct OneshotState {
  std::mutex mutex;
  std::optional<T> value;
  bool sender_done = false;  // sent, or dropped without sending
  bool receiver_alive = true;
  std::optional<Completion<std::optional<T>>> pending_receive;
  std::uint64_t receive_id = 0;
};
}  // namespace detail

template <class T>
class OneshotSender {
 public:
  OneshotSender() = default;
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& other) noexcept {
    finish(std::nullopt);
    state_ = std::move(other.state_);
    return *this;
  }
  ~OneshotSender() { finish(std::nullopt); }

  // Consumes the sender. False when the receiver is gone; the value is then dropped.
  bool send(T value) { return finish(std::optional<T>(std::move(value))); }

  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_alive;
  }

 private:
  bool finish(std::optional<T> value) {
    auto state = std::move(state_);
    if (!state) return false;
    std::lock_guard lock(state->mutex);
    state->sender_done = true;
    if (!state->receiver_alive) return false;
    const bool sent = value.has_value();
    if (state->pending_receive) {
      auto complete = std::move(*state->pending_receive);
      state->pending_receive.reset();
      complete(std::move(value));
    } else {
      state->value = std::move(value);
    }
    return sent;
  }
  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver() = default;
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
    drop();
    state_ = std::move(other.state_);
    return *this;
  }
  ~OneshotReceiver() { drop(); }

  // The value, or nothing when the sender went away without answering (or the wait was
  // cancelled). A second call after the value was taken answers nothing.
  asio::awaitable<std::optional<T>> receive() {
    return detail::receive_or_park<T, detail::OneshotState<T>>(state_, &receive_now);
  }

 private:
  // The answer when it needs no wait; otherwise empty, with the mutex held if `hold`.
  static std::optional<std::optional<T>> receive_now(detail::OneshotState<T>* s, bool hold) {
    if (!s) return std::optional<T>();
    s->mutex.lock();
    if (!s->sender_done) {
      if (!hold) s->mutex.unlock();
      return std::nullopt;
    }
    auto v = std::exchange(s->value, std::nullopt);
    s->mutex.unlock();
    return std::optional<std::optional<T>>(std::move(v));
  }

  void drop() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      state_->value.reset();
    }
    state_.reset();
  }
  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T, class Executor>
std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot(Executor) {
  auto state = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

}  // namespace dropnote::runtime
