// The final wait of start-up, on real tasks of a real runtime.
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "library/runtime/spawn.hpp"
#include "main/services.hpp"
#include "test_support.hpp"

namespace dropnote {
namespace {

using namespace std::chrono_literals;
using testing::AsyncRunner;

// How one long-running task behaves: it ends after `after`, normally or by throwing `failure`;
// a task without `after` runs until the test ends.
struct TaskPlan {
  std::optional<std::chrono::milliseconds> after;
  std::string failure;
};

asio::awaitable<void> planned_task(TaskPlan plan) {
  auto wait = testing::sleep_for(plan.after.value_or(std::chrono::hours(1)));
  co_await std::move(wait);
  if (!plan.failure.empty()) throw std::runtime_error(plan.failure);
}

asio::awaitable<std::optional<std::string>> wait_on(std::vector<TaskPlan> plans) {
  auto executor = co_await asio::this_coro::executor;
  std::vector<ServiceTask> tasks;
  for (auto& plan : plans) tasks.push_back(runtime::spawn_joinable(executor, planned_task(std::move(plan))));
  auto wait = wait_for_services(std::move(tasks));
  co_return co_await std::move(wait);
}

TEST(StartupWait, EndsOnTheFirstTaskThatFailsAndOnlyWhenAllEndedOtherwise) {
  const TaskPlan forever{};
  struct Case {
    const char* name;
    std::vector<TaskPlan> tasks;  // API server, brain, event loop
    std::optional<std::string> expected;
  } cases[] = {
      {"the brain fails while the server before it still runs",
       {forever, {20ms, "brain broke"}, forever},
       "Failed to run services: brain broke"},
      // Were the server's normal end to end the wait, this would answer none.
      {"the server ends after a failed bind, the event loop fails later",
       {{0ms, ""}, forever, {50ms, "event loop broke"}},
       "Failed to run services: event loop broke"},
      {"every task ends normally", {{0ms, ""}, {10ms, ""}, {20ms, ""}}, std::nullopt},
  };
  for (auto& c : cases) {
    AsyncRunner rt;
    EXPECT_EQ(rt.run(wait_on(c.tasks)), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace dropnote
