// Runs coroutines to completion on a private io_context with a few threads.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

namespace dropnote::testing {

class AsyncRunner {
 public:
  explicit AsyncRunner(unsigned threads = 4)
      : io_(std::make_unique<asio::io_context>()), work_(asio::make_work_guard(*io_)) {
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { io_->run(); });
  }
  ~AsyncRunner() { shutdown(); }
  // Stops the threads and destroys every task still waiting, with what it holds.
  void shutdown() {
    if (!io_) return;
    work_.reset();
    io_->stop();
    for (auto& t : threads_) t.join();
    threads_.clear();
    io_.reset();
  }
  // Stops the threads but keeps the context and every task in it for the rest of the process, for
  // tests whose tasks never end and hold a thread of their own (a brain loop holding the database
  // actor's handle): destroying them would pull state from under that thread.
  void abandon() {
    if (!io_) return;
    work_.reset();
    io_->stop();
    for (auto& t : threads_) t.join();
    threads_.clear();
    static std::vector<asio::io_context*> kept;  // reachable, so not reported as leaked
    kept.push_back(io_.release());
  }
  asio::io_context& io() { return *io_; }
  asio::any_io_executor executor() { return io_->get_executor(); }

  template <class T> T run(asio::awaitable<T> task) {
    std::promise<T> done;
    auto future = done.get_future();
    asio::co_spawn(*io_, std::move(task), [&done](std::exception_ptr e, auto... value) {
      if (e) {
        done.set_exception(e);
      } else {
        done.set_value(std::move(value)...);
      }
    });
    if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) throw std::runtime_error("timed out");
    return future.get();
  }

 private:
  std::unique_ptr<asio::io_context> io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
};

// Whether `condition` holds within `timeout`, looked at every `interval`.
template <class F>
bool eventually(F condition, std::chrono::milliseconds timeout = std::chrono::seconds(5),
                std::chrono::microseconds interval = std::chrono::milliseconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(interval);
  }
  return condition();
}

inline asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

}  // namespace dropnote::testing
