// whenAll: runs tasks at the same time and waits for all of them. The results come in the tasks'
// order; if any failed, the first failure (in the order they ended) is thrown once all have ended.
#pragma once

#include "utils/task.hpp"

#include <memory>
#include <optional>
#include <vector>

namespace fe {

namespace detail {

template <class T>
struct WhenAllState {
  std::vector<std::optional<T>> results;
  size_t remaining = 0;
  std::exception_ptr failure;
  std::coroutine_handle<> waiter;
};

template <class T>
Task<void> collectOne(Task<T> task, std::shared_ptr<WhenAllState<T>> state, size_t index) {
  try {
    T value = co_await task;
    state->results[index].emplace(std::move(value));
  } catch (...) {
    if (!state->failure) state->failure = std::current_exception();
  }
  if (--state->remaining == 0 && state->waiter) std::exchange(state->waiter, {}).resume();
}

template <class T>
struct WhenAllAwaiter {
  std::shared_ptr<WhenAllState<T>> state;
  bool await_ready() const noexcept { return state->remaining == 0; }
  void await_suspend(std::coroutine_handle<> awaiting) noexcept { state->waiter = awaiting; }
  void await_resume() const noexcept {}
};

}  // namespace detail

template <class T>
Task<std::vector<T>> whenAll(std::vector<Task<T>> tasks) {
  auto state = std::make_shared<detail::WhenAllState<T>>();
  state->results.resize(tasks.size());
  state->remaining = tasks.size();
  for (size_t i = 0; i < tasks.size(); ++i) {
    spawn(detail::collectOne<T>(std::move(tasks[i]), state, i), nullptr);
  }
  detail::WhenAllAwaiter<T> allEnded{state};
  co_await allEnded;
  if (state->failure) std::rethrow_exception(state->failure);
  std::vector<T> results;
  for (auto& result : state->results) results.push_back(std::move(*result));
  co_return results;
}

}  // namespace fe
