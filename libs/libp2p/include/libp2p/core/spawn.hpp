// Starting a task that nobody waits for. Errors are values in this library, so an exception
// escaping a task is a bug: it is reported on standard error with what the task was.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/co_spawn.hpp>
#include <exception>
#include <utility>

namespace libp2p {

void report_task_failure(const char* what, std::exception_ptr e);

template <class F>
void spawn(const asio::any_io_executor& ex, F&& f, const char* what = "task") {
  asio::co_spawn(ex, std::forward<F>(f), [what](std::exception_ptr e) {
    if (e) report_task_failure(what, e);
  });
}

}  // namespace libp2p
