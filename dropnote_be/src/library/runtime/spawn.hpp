// Task spawning whose failures are never silent.
//
// `spawn` starts a task nobody waits for: an exception escaping it is a fault of the program,
// which prints it and aborts. `spawn_joinable` starts a task whose end another task awaits; the
// joiner gets the exception instead.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <utility>

#include "library/runtime/oneshot.hpp"

namespace dropnote::runtime {

std::string describe_exception(const std::exception_ptr& e);
[[noreturn]] void abort_with(const std::string& message);
// For conditions the node cannot work without: the message goes to standard error and the
// program ends with exit status 1.
[[noreturn]] void exit_failure(const std::string& message);

template <class Executor>
void spawn(Executor ex, asio::awaitable<void> task, const char* name) {
  asio::co_spawn(std::move(ex), std::move(task), [name](std::exception_ptr e) {
    if (e) abort_with(std::string("task '") + name + "' failed: " + describe_exception(e));
  });
}

// The receiver answers an empty exception_ptr when the task ended normally.
template <class Executor>
OneshotReceiver<std::exception_ptr> spawn_joinable(Executor ex, asio::awaitable<void> task) {
  auto [tx, rx] = make_oneshot<std::exception_ptr>(ex);
  asio::co_spawn(std::move(ex), std::move(task),
                 [tx = std::move(tx)](std::exception_ptr e) mutable { tx.send(std::move(e)); });
  return std::move(rx);
}

}  // namespace dropnote::runtime
