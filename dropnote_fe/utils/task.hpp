// Task<T>: the coroutine type of the front end's asynchronous operations, and spawn, which starts
// one without a waiting caller.
//
// Everything runs on the Qt (GUI) thread. A Task starts when it is awaited and hands its result,
// or the exception it ended with, to its awaiter; work that finishes on another thread (a gRPC
// callback) posts the coroutine's resumption to the GUI thread, so coroutines only ever run
// there and interleave only at their co_await points.
//
// GCC 12 rules for writing coroutines here: never co_await an expression that holds a lambda or
// another non-trivial temporary (name the Task in a local, then co_await the local); coroutine
// lambdas take no captures (pass inputs as parameters of a named coroutine function).
#pragma once

#include <QString>

#include <coroutine>
#include <exception>
#include <functional>
#include <optional>
#include <utility>
#include <variant>

namespace fe {

template <class T = void>
class Task;

namespace detail {

template <class Promise>
struct FinalAwaiter {
  bool await_ready() noexcept { return false; }
  std::coroutine_handle<> await_suspend(std::coroutine_handle<Promise> self) noexcept {
    return self.promise().continuation;
  }
  void await_resume() noexcept {}
};

struct PromiseBase {
  std::coroutine_handle<> continuation = std::noop_coroutine();
  std::exception_ptr failure;
  std::suspend_always initial_suspend() noexcept { return {}; }
  void unhandled_exception() noexcept { failure = std::current_exception(); }
};

template <class T>
struct ValuePromise : PromiseBase {
  std::optional<T> value;
  Task<T> get_return_object();
  FinalAwaiter<ValuePromise> final_suspend() noexcept { return {}; }
  template <class U>
  void return_value(U&& v) {
    value.emplace(std::forward<U>(v));
  }
};

struct VoidPromise : PromiseBase {
  Task<void> get_return_object();
  FinalAwaiter<VoidPromise> final_suspend() noexcept { return {}; }
  void return_void() noexcept {}
};

// What every Task is: the sole owner of its coroutine frame, which it starts when awaited.
template <class Promise>
class TaskHandle {
 public:
  TaskHandle(TaskHandle&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  TaskHandle& operator=(TaskHandle&& other) noexcept {
    if (this != &other) {
      if (handle_) handle_.destroy();
      handle_ = std::exchange(other.handle_, {});
    }
    return *this;
  }
  ~TaskHandle() {
    if (handle_) handle_.destroy();
  }

  bool await_ready() const noexcept { return false; }
  std::coroutine_handle<> await_suspend(std::coroutine_handle<> awaiter) noexcept {
    handle_.promise().continuation = awaiter;
    return handle_;
  }

 protected:
  explicit TaskHandle(std::coroutine_handle<Promise> handle) : handle_(handle) {}
  // The promise once the coroutine has ended, its failure rethrown.
  Promise& finished() {
    auto& promise = handle_.promise();
    if (promise.failure) std::rethrow_exception(promise.failure);
    return promise;
  }

  std::coroutine_handle<Promise> handle_;
};

}  // namespace detail

template <class T>
class [[nodiscard]] Task : public detail::TaskHandle<detail::ValuePromise<T>> {
 public:
  using promise_type = detail::ValuePromise<T>;

  T await_resume() { return std::move(*this->finished().value); }

 private:
  friend promise_type;
  explicit Task(std::coroutine_handle<promise_type> handle) : detail::TaskHandle<promise_type>(handle) {}
};

template <>
class [[nodiscard]] Task<void> : public detail::TaskHandle<detail::VoidPromise> {
 public:
  using promise_type = detail::VoidPromise;

  void await_resume() { finished(); }

 private:
  friend promise_type;
  explicit Task(std::coroutine_handle<promise_type> handle) : TaskHandle(handle) {}
};

namespace detail {

template <class T>
Task<T> ValuePromise<T>::get_return_object() {
  return Task<T>(std::coroutine_handle<ValuePromise>::from_promise(*this));
}

inline Task<void> VoidPromise::get_return_object() {
  return Task<void>(std::coroutine_handle<VoidPromise>::from_promise(*this));
}

}  // namespace detail

// Called once when a spawned task ends: with its exception, or with null on success.
using TaskCompletion = std::function<void(std::exception_ptr)>;

// Starts `task` at once (it runs until its first wait before spawn returns) and calls `done` when
// it ends. The task's frame is freed when it ends; a task that never ends is never freed.
void spawn(Task<void> task, TaskCompletion done);

// The text of an exception, for the lines and error fields that record failures.
QString exceptionText(std::exception_ptr failure);

}  // namespace fe
