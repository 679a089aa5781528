// One-shot channel: one value from one sender to one receiver.
//
// Both ends can tell that the other went away: the receiver gets an empty optional when the
// sender is dropped without sending, and the sender's send() answers false (and is_closed() is
// true) once the receiver is dropped.
#pragma once

#include <atomic>
#include <memory>
#include <optional>

#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/use_awaitable.hpp>

namespace dropnote::runtime {

namespace detail {
template <class T> struct OneshotShared {
  template <class Executor> explicit OneshotShared(Executor ex) : chan(std::move(ex), 1) {}
  asio::experimental::concurrent_channel<void(asio::error_code, T)> chan;
  std::atomic<bool> receiver_gone{false};
};
}  // namespace detail

template <class T> class OneshotSender {
 public:
  OneshotSender() = default;
  explicit OneshotSender(std::shared_ptr<detail::OneshotShared<T>> s) : shared_(std::move(s)) {}
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& other) noexcept {
    drop();
    shared_ = std::move(other.shared_);
    return *this;
  }
  ~OneshotSender() { drop(); }

  // Consumes the sender. False when the receiver is gone; the value is then dropped.
  bool send(T value) {
    auto shared = std::move(shared_);
    if (!shared || shared->receiver_gone.load()) return false;
    return shared->chan.try_send(asio::error_code{}, std::move(value));
  }
  bool is_closed() const { return !shared_ || shared_->receiver_gone.load(); }

 private:
  void drop() {
    if (shared_) shared_->chan.close();  // nothing was sent: the receiver sees "no answer"
    shared_.reset();
  }
  std::shared_ptr<detail::OneshotShared<T>> shared_;
};

template <class T> class OneshotReceiver {
 public:
  OneshotReceiver() = default;
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotShared<T>> s) : shared_(std::move(s)) {}
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
    drop();
    shared_ = std::move(other.shared_);
    return *this;
  }
  ~OneshotReceiver() { drop(); }

  // The value, or nothing when the sender went away without answering.
  asio::awaitable<std::optional<T>> receive() {
    if (!shared_) co_return std::nullopt;
    auto [ec, value] = co_await shared_->chan.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) co_return std::nullopt;
    co_return std::optional<T>(std::move(value));
  }

 private:
  void drop() {
    if (shared_) shared_->receiver_gone.store(true);
    shared_.reset();
  }
  std::shared_ptr<detail::OneshotShared<T>> shared_;
};

template <class T, class Executor>
std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot(Executor ex) {
  auto shared = std::make_shared<detail::OneshotShared<T>>(std::move(ex));
  return {OneshotSender<T>(shared), OneshotReceiver<T>(shared)};
}

}  // namespace dropnote::runtime
