// The one mechanism behind every wait of the runtime utilities: a coroutine suspends with a
// type-erased completion that another thread may call exactly once. Completions are posted to
// the waiting coroutine's executor, never run inline, so they are safe to call under a lock.
//
// A waiting coroutine is owned by the completion stored in the channel it waits on, and that
// channel may be owned by the coroutine's own frame: a cycle. The execution context's
// WaiterRegistry breaks it at shutdown by destroying every handler still waiting, as Asio does
// for its own pending operations.
//
// Coroutine bodies that use these waits must not co_await an expression holding a lambda or
// another non-trivial temporary: GCC 12 destroys such temporaries twice. Name them first.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/execution_context.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/query.hpp>
#include <asio/use_awaitable.hpp>

namespace dropnote::runtime::detail {

template <class T> using Completion = std::function<void(T)>;

class WaiterRegistry : public asio::execution_context::service {
 public:
  using key_type = WaiterRegistry;
  static inline asio::execution_context::id id;
  explicit WaiterRegistry(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

  // `drop` destroys the waiting handler if it is still there.
  void add(std::weak_ptr<void> box, std::function<void(const std::shared_ptr<void>&)> drop) {
    std::lock_guard lock(mutex_);
    std::erase_if(entries_, [](const auto& e) { return e.first.expired(); });
    entries_.emplace_back(std::move(box), std::move(drop));
  }

 private:
  void shutdown() override {
    std::vector<std::pair<std::weak_ptr<void>, std::function<void(const std::shared_ptr<void>&)>>> entries;
    {
      std::lock_guard lock(mutex_);
      entries.swap(entries_);
    }
    for (auto& [weak, drop] : entries) {
      if (auto box = weak.lock()) drop(box);
    }
  }

  std::mutex mutex_;
  std::vector<std::pair<std::weak_ptr<void>, std::function<void(const std::shared_ptr<void>&)>>> entries_;
};

template <class Handler, class WorkExecutor> struct HandlerBox {
  std::mutex mutex;
  std::optional<Handler> handler;
  // Counts as outstanding work of the handler's execution context while the wait lasts, as
  // Asio's own pending operations do, so that run() does not return under a waiting coroutine.
  std::optional<WorkExecutor> work;
};

// Takes the handler out, so that it is destroyed or run outside the box's lock.
template <class Handler, class WorkExecutor>
std::optional<Handler> take(HandlerBox<Handler, WorkExecutor>& box) {
  std::lock_guard lock(box.mutex);
  std::optional<Handler> out;
  if (box.handler) {
    out.emplace(std::move(*box.handler));
    box.handler.reset();
  }
  return out;
}

// Suspends the calling coroutine. `register_waiter(completion, install_cancel)` stores the
// completion; `install_cancel` takes the waiter's cancellation, run when the coroutine's
// cancellation slot fires.
template <class T, class Register> asio::awaitable<T> suspend(Register register_waiter) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(T)>(
      [register_waiter = std::move(register_waiter)](auto handler) mutable {
        using Handler = decltype(handler);
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto executor = asio::get_associated_executor(handler);
        auto work = asio::prefer(executor, asio::execution::outstanding_work.tracked);
        using Box = HandlerBox<Handler, decltype(work)>;
        auto box = std::make_shared<Box>();
        box->handler.emplace(std::move(handler));
        box->work.emplace(std::move(work));
        asio::use_service<WaiterRegistry>(asio::query(executor, asio::execution::context))
            .add(box, [](const std::shared_ptr<void>& erased) {
              auto* b = static_cast<Box*>(erased.get());
              auto dropped = take(*b);
              std::lock_guard lock(b->mutex);
              b->work.reset();
            });
        Completion<T> complete = [box](T value) mutable {
          std::optional<decltype(work)> run_on;
          {
            std::lock_guard lock(box->mutex);
            if (!box->handler) return;  // dropped at shutdown: no executor left to run on
            run_on = std::exchange(box->work, std::nullopt);
          }
          // The posted function holds the tracked executor until the handler has run.
          asio::post(*run_on, [box, run_on, value = std::move(value)]() mutable {
            if (auto h = take(*box)) (*h)(std::move(value));
          });
        };
        auto install_cancel = [slot](std::function<void()> cancel) mutable {
          if (slot.is_connected()) slot.assign([cancel = std::move(cancel)](asio::cancellation_type) { cancel(); });
        };
        register_waiter(std::move(complete), std::move(install_cancel));
      },
      asio::use_awaitable);
}

// With the state's mutex held: makes `complete` the state's one waiting receive. Cancelling it
// answers nothing; a cancellation that comes after the wait ended finds another id and does nothing.
template <class State, class Complete, class InstallCancel>
void park_receiver(const std::shared_ptr<State>& state, Complete complete, InstallCancel& install_cancel) {
  const auto id = ++state->receive_id;
  state->pending_receive = std::move(complete);
  install_cancel([weak = std::weak_ptr(state), id] {
    auto s = weak.lock();
    if (!s) return;
    std::lock_guard lock(s->mutex);
    if (s->pending_receive && s->receive_id == id) {
      auto c = std::move(*s->pending_receive);
      s->pending_receive.reset();
      c(std::nullopt);
    }
  });
}

// The receive of a channel or oneshot. `now(state, hold)` gives the outcome when it needs no wait,
// or none, with the mutex then still held if `hold`; otherwise the receive parks until a sender
// (or a cancellation) completes it.
template <class T, class State>
asio::awaitable<std::optional<T>> receive_or_park(std::shared_ptr<State> state,
                                                  std::optional<std::optional<T>> (*now)(State*, bool)) {
  std::optional<std::optional<T>> received = now(state.get(), false);
  if (!received) {
    auto waiter = [state, now](auto complete, auto install_cancel) {
      if (auto ready = now(state.get(), true)) return complete(std::move(*ready));
      park_receiver(state, std::move(complete), install_cancel);
      state->mutex.unlock();
    };
    // Named, not temporaries of the co_await expression: GCC 12 destroys those twice.
    auto wait = suspend<std::optional<T>>(std::move(waiter));
    received.emplace(co_await std::move(wait));
  }
  co_return std::move(*received);
}

}  // namespace dropnote::runtime::detail
