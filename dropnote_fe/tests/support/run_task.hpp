// Test helpers for coroutines: start a Task without a coroutine around it and look at its outcome,
// or run the Qt event loop until it ends.
#pragma once

#include "utils/task.hpp"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <chrono>
#include <memory>
#include <optional>
#include <type_traits>

namespace fe::testing {

template <class T>
struct Outcome {
  bool done = false;
  std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> value{};
  std::exception_ptr failure;
  QString failureText() const { return exceptionText(failure); }
};

namespace detail {
template <class T>
Task<void> keepOutcome(Task<T> task, std::shared_ptr<Outcome<T>> outcome) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await task;
      outcome->value = true;
    } else {
      T value = co_await task;
      outcome->value.emplace(std::move(value));
    }
  } catch (...) {
    outcome->failure = std::current_exception();
  }
  outcome->done = true;
}
}  // namespace detail

// Starts `task` at once; the outcome fills in when it ends.
template <class T>
std::shared_ptr<Outcome<T>> start(Task<T> task) {
  auto outcome = std::make_shared<Outcome<T>>();
  spawn(detail::keepOutcome<T>(std::move(task), outcome), nullptr);
  return outcome;
}

// Runs the event loop until `condition` holds or `timeout` passes; returns whether it held.
template <class Condition>
bool runUntil(Condition condition, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  QElapsedTimer clock;
  clock.start();
  while (!condition()) {
    if (clock.elapsed() > timeout.count()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  return true;
}

// Runs the event loop for `duration`.
inline void runFor(std::chrono::milliseconds duration) {
  QElapsedTimer clock;
  clock.start();
  while (clock.elapsed() < duration.count()) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

// Runs `task` to its end on the event loop (at most `timeout`).
template <class T>
std::shared_ptr<Outcome<T>> finish(Task<T> task, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  auto outcome = start(std::move(task));
  runUntil([&] { return outcome->done; }, timeout);
  return outcome;
}

}  // namespace fe::testing
