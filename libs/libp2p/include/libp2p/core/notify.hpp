// A wake-up signal with one stored permit, the synchronisation every layer of the stack waits on.
//
// Guarantees: signal() never blocks and is never lost; wait() resumes on the waiting coroutine's
// own executor, never inline; both are safe from any thread.
//
// Teardown: a waiting coroutine is owned by its wait, stored here, and its own frame often owns
// this Notify: a cycle. The waiter's execution context breaks it when it shuts down (an
// io_context being destroyed), destroying every wait still pending, as Asio does for its own
// operations. A Notify holds nothing of any context's services, so it may be signalled or
// destroyed at any point of that teardown, and after the context is gone.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/execution_context.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/query.hpp>
#include <asio/use_awaitable.hpp>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace libp2p {

namespace detail {

// One pending wait: the suspended coroutine's handler until it is resumed or dropped.
class PendingWait {
 public:
  virtual ~PendingWait() = default;
  // Posts the handler to its executor; false when it was dropped already.
  virtual bool resume() = 0;
  // Destroys the handler without running it.
  virtual void drop() = 0;
};

// Per execution context: every wait still pending when the context shuts down is dropped.
class PendingWaits : public asio::execution_context::service {
 public:
  using key_type = PendingWaits;
  static inline asio::execution_context::id id;
  explicit PendingWaits(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}
  void add(const std::shared_ptr<PendingWait>& w);

 private:
  void shutdown() override;
  std::mutex mu_;
  std::vector<std::weak_ptr<PendingWait>> waits_;
  size_t compact_at_ = 64;  // forgotten entries are swept when the list reaches this size
};

template <class Handler>
class PendingWaitFor final : public PendingWait {
 public:
  PendingWaitFor(Handler h, asio::any_io_executor work) : handler_(std::move(h)), work_(std::move(work)) {}
  bool resume() override {
    std::optional<Handler> h;
    std::optional<asio::any_io_executor> work;
    {
      std::lock_guard lk(mu_);
      if (!handler_) return false;
      take(h, work);
    }
    asio::post(std::move(*h));  // counts as the context's work until it runs
    return true;
  }
  void drop() override {
    std::optional<Handler> h;
    std::optional<asio::any_io_executor> work;
    {
      std::lock_guard lk(mu_);
      if (handler_) take(h, work);
    }
    // Destroyed here, outside the lock: destroying a frame may signal other waits.
  }

 private:
  // Handlers are move-constructible only.
  void take(std::optional<Handler>& h, std::optional<asio::any_io_executor>& work) {
    h.emplace(std::move(*handler_));
    handler_.reset();
    work.swap(work_);
  }
  std::mutex mu_;
  std::optional<Handler> handler_;
  // Counts as outstanding work of the waiter's context while it waits, as Asio's own pending
  // operations do, so that run() does not return under a waiting coroutine.
  std::optional<asio::any_io_executor> work_;
};

}  // namespace detail

class Notify {
 public:
  // The executor is not needed (a wait resumes on its own coroutine's executor); it is taken so
  // that every owner states where its waits run.
  explicit Notify(const asio::any_io_executor&) : st_(std::make_unique<State>()) {}
  Notify() : st_(std::make_unique<State>()) {}
  // Waits still pending are resumed, as if signalled.
  ~Notify();
  Notify(Notify&&) noexcept = default;
  Notify& operator=(Notify&&) = delete;

  void signal();
  asio::awaitable<void> wait() {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(Initiate{st_.get()}, asio::use_awaitable);
  }

 private:
  struct State {
    std::mutex mu;
    bool permit = false;
    std::deque<std::shared_ptr<detail::PendingWait>> waits;
  };
  struct Initiate {
    State* st;
    template <class Handler>
    void operator()(Handler handler) const {
      auto ex = asio::get_associated_executor(handler);
      auto work = asio::prefer(ex, asio::execution::outstanding_work.tracked);
      auto w = std::make_shared<detail::PendingWaitFor<Handler>>(std::move(handler), asio::any_io_executor(std::move(work)));
      {
        std::lock_guard lk(st->mu);
        if (!st->permit) {
          st->waits.push_back(w);
        } else {
          st->permit = false;
          w->resume();
          return;
        }
      }
      asio::use_service<detail::PendingWaits>(asio::query(ex, asio::execution::context)).add(w);
    }
  };
  std::unique_ptr<State> st_;
};

}  // namespace libp2p
