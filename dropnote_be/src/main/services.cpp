#include "main/services.hpp"

#include <asio/this_coro.hpp>

#include "library/runtime/channel.hpp"
#include "library/runtime/spawn.hpp"

namespace dropnote {
namespace {

// Hands one task's end to the shared wait. A task whose completion was never reported counts as
// ended normally.
asio::awaitable<void> watch(ServiceTask task, runtime::Sender<std::exception_ptr> ends) {
  auto receive = task.receive();
  auto outcome = co_await std::move(receive);
  auto send = ends.send(outcome ? std::move(*outcome) : std::exception_ptr{});
  (void)co_await std::move(send);  // the wait has already ended with another task's failure
}

}  // namespace

asio::awaitable<std::optional<std::string>> wait_for_services(std::vector<ServiceTask> tasks) {
  auto executor = co_await asio::this_coro::executor;
  const std::size_t count = tasks.size();
  auto [ends, ended] = runtime::make_channel<std::exception_ptr>(executor, count > 0 ? count : 1);
  for (auto& task : tasks) runtime::spawn(executor, watch(std::move(task), ends), "watch_service");
  for (std::size_t i = 0; i < count; ++i) {
    auto receive = ended.receive();
    auto end = co_await std::move(receive);
    if (end && *end) co_return "Failed to run services: " + runtime::describe_exception(*end);
  }
  co_return std::nullopt;
}

}  // namespace dropnote
