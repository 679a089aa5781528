// Bounded multi-producer channel for one consumer task.
//
// Guarantees: a sender waits while the buffer is full; values arrive in the order they were sent;
// when the last Sender is dropped the receiver still gets every buffered value and then an empty
// optional (the channel is never closed to mean "last sender gone", because closing drops the
// buffer). Dropping the Receiver makes every pending and later send answer false.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/use_awaitable.hpp>

namespace dropnote::runtime {

template <class T> class Sender;
template <class T> class Receiver;

namespace detail {
template <class T> struct ChannelShared {
  using Chan = asio::experimental::concurrent_channel<void(asio::error_code, std::optional<T>)>;
  template <class Executor>
  ChannelShared(Executor ex, std::size_t capacity) : chan(std::move(ex), capacity) {}
  Chan chan;
  std::atomic<std::size_t> senders{0};
};
}  // namespace detail

template <class T> class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelShared<T>> shared) : shared_(std::move(shared)) {
    if (shared_) shared_->senders.fetch_add(1, std::memory_order_relaxed);
  }
  Sender(const Sender& other) : Sender(other.shared_) {}
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    std::swap(shared_, other.shared_);
    return *this;
  }
  ~Sender() { release(); }

  // Waits for room; false when the receiver is gone (the value is dropped).
  asio::awaitable<bool> send(T value) {
    if (!shared_) co_return false;
    auto [ec] = co_await shared_->chan.async_send(asio::error_code{}, std::optional<T>(std::move(value)),
                                                  asio::experimental::as_tuple(asio::use_awaitable));
    co_return !ec;
  }

  // Sends only when there is room now.
  bool try_send(T value) {
    return shared_ && shared_->chan.try_send(asio::error_code{}, std::optional<T>(std::move(value)));
  }

  bool is_closed() const { return !shared_ || !shared_->chan.is_open(); }
  explicit operator bool() const { return static_cast<bool>(shared_); }

 private:
  void release() {
    if (!shared_) return;
    if (shared_->senders.fetch_sub(1, std::memory_order_acq_rel) == 1 && shared_->chan.is_open()) {
      // The end marker queues behind every buffered value; with the buffer full it waits its turn.
      if (!shared_->chan.try_send(asio::error_code{}, std::optional<T>{})) {
        auto shared = shared_;
        asio::co_spawn(
            shared->chan.get_executor(),
            [shared]() -> asio::awaitable<void> {
              co_await shared->chan.async_send(asio::error_code{}, std::optional<T>{},
                                               asio::experimental::as_tuple(asio::use_awaitable));
            },
            asio::detached);
      }
    }
    shared_.reset();
  }

  std::shared_ptr<detail::ChannelShared<T>> shared_;
};

template <class T> class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelShared<T>> shared) : shared_(std::move(shared)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    close();
    shared_ = std::move(other.shared_);
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // The next value, or nothing once every sender is gone and the buffer is drained.
  asio::awaitable<std::optional<T>> receive() {
    if (!shared_ || done_) co_return std::nullopt;
    auto [ec, value] = co_await shared_->chan.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
    if (ec || !value) {
      done_ = true;
      co_return std::nullopt;
    }
    co_return std::move(value);
  }

 private:
  void close() {
    if (shared_) shared_->chan.close();
    shared_.reset();
  }
  std::shared_ptr<detail::ChannelShared<T>> shared_;
  bool done_ = false;
};

template <class T, class Executor>
std::pair<Sender<T>, Receiver<T>> make_channel(Executor ex, std::size_t capacity) {
  auto shared = std::make_shared<detail::ChannelShared<T>>(std::move(ex), capacity);
  return {Sender<T>(shared), Receiver<T>(shared)};
}

}  // namespace dropnote::runtime
