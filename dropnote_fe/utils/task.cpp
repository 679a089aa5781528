#include "utils/task.hpp"

#include <stdexcept>

namespace fe {
namespace {

// A coroutine that starts at once and frees its own frame when it ends.
struct Detached {
  struct promise_type {
    Detached get_return_object() noexcept { return {}; }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    // run() catches everything itself.
    void unhandled_exception() noexcept { std::terminate(); }
  };
};

Detached run(Task<void> task, TaskCompletion done) {
  std::exception_ptr failure;
  try {
    co_await task;
  } catch (...) {
    failure = std::current_exception();
  }
  if (done) done(failure);
}

}  // namespace

void spawn(Task<void> task, TaskCompletion done) { run(std::move(task), std::move(done)); }

QString exceptionText(std::exception_ptr failure) {
  if (!failure) return QString();
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return QString::fromUtf8(e.what());
  } catch (...) {
    return QStringLiteral("unknown failure");
  }
}

}  // namespace fe
