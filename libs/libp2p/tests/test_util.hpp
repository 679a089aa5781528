// Test helpers: an io_context on two threads, running a coroutine to completion, and a
// connected pair of loopback TCP streams.
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <thread>

#include "libp2p/transport/tcp/tcp.hpp"

namespace libp2p::test {

class Runtime {
 public:
  // The work guard keeps run() from returning while the context has nothing to do, so both threads
  // stay available between tasks.
  Runtime() : guard_(asio::make_work_guard(ctx_)) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ctx_.run(); });
  }
  ~Runtime() {
    guard_.reset();
    // stop() makes run() return even with work pending, and handlers not yet run are then skipped.
    // Anything that waits for a handler must be gone before this.
    ctx_.stop();
    for (auto& t : threads_) t.join();
  }
  asio::any_io_executor ex() { return ctx_.get_executor(); }
  template <class T>
  T run(Task<T> t) {
    // Blocks the calling thread until the task ends and rethrows its exception.
    return asio::co_spawn(ctx_, std::move(t), asio::use_future).get();
  }

 private:
  asio::io_context ctx_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

// Starts a task now (co_spawn with use_awaitable would start it only when awaited).
template <class T>
class Spawned {
 public:
  Spawned(asio::any_io_executor ex, Task<T> t) : st_(std::make_shared<State>(ex)) {
    // The handler shares ownership of the state, so the task may finish after the Spawned object
    // is gone. The value is stored before the signal, so a woken get() finds it.
    asio::co_spawn(ex, std::move(t), [st = st_](std::exception_ptr, T v) {
      st->value.emplace(std::move(v));
      st->done.signal();
    });
  }
  Task<T> get() {
    while (!st_->value) co_await st_->done.wait();
    // Moves the value out, so get() is meant to be awaited once.
    co_return std::move(*st_->value);
  }

 private:
  struct State {
    explicit State(asio::any_io_executor ex) : done(ex) {}
    std::optional<T> value;
    Notify done;
  };
  std::shared_ptr<State> st_;
};

inline Task<std::pair<std::unique_ptr<TcpSocketStream>, std::unique_ptr<TcpSocketStream>>> socket_pair(
    asio::any_io_executor ex) {
  TcpListener l(ex, {});
  auto addr = l.listen(*Multiaddr::from_string("/ip4/127.0.0.1/tcp/0"));
  auto dialed = co_await tcp_dial(ex, *addr, {}, std::nullopt);
  // Dialling first works because the system completes the handshake and queues the connection
  // until accept takes it.
  auto accepted = co_await l.accept();
  co_return std::pair{std::make_unique<TcpSocketStream>(std::move(*dialed)),
                      std::make_unique<TcpSocketStream>(std::move(*accepted))};
}

inline Bytes pattern(size_t n, uint32_t seed) {
  Bytes b(n);
  // Unsigned arithmetic wraps, so equal seeds give equal bytes. The added 1 gives seed 0 a nonzero
  // state; a zero state would yield only zeros.
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : b) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<uint8_t>(x);
  }
  return b;
}

}  // namespace libp2p::test

// ASSERT_* returns from the function, which a coroutine cannot do.
#define CO_ASSERT_TRUE(cond)                       \
  if (!(cond)) {                                   \
    ADD_FAILURE() << "expected true: " #cond;      \
    co_return;                                     \
  }
#define CO_ASSERT_FALSE(cond) CO_ASSERT_TRUE(!(cond))
