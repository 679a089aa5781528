// The final wait of start-up: the API server, the brain and the event loop are waited on
// together, until all of them have ended or one of them fails as a task.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "library/runtime/oneshot.hpp"

namespace dropnote {

// One long-running task: the receiver of runtime::spawn_joinable, answered with an empty
// exception_ptr when the task ended normally.
using ServiceTask = runtime::OneshotReceiver<std::exception_ptr>;

// None once every task has ended normally (whatever its own result: the API server ends after a
// failed bind and the others go on); otherwise the start-up failure text of the first task that
// failed, "Failed to run services: " and its error. The tasks' order does not matter: a task that
// fails ends the wait even while the ones before it still run.
asio::awaitable<std::optional<std::string>> wait_for_services(std::vector<ServiceTask> tasks);

}  // namespace dropnote
