#include "core/brain/handle_action/readiness.hpp"

namespace dropnote {
namespace {

template <class Reply> Reply not_built_yet() {
  if constexpr (requires { typename Reply::error_type; }) {
    return std::unexpected(BrainError(GenericError{"This action is not available in this version", std::nullopt}));
  } else {
    return Reply{};
  }
}

}  // namespace

asio::awaitable<void> handle_client_action(ClientAction action, const BrainContext& context, const log::Logger&) {
  if (auto* wait = std::get_if<client_action::WaitForReady>(&action)) {
    co_await wait_for_ready(std::move(*wait), *context.state);
    co_return;
  }
  if (auto* shutdown = std::get_if<client_action::Shutdown>(&action)) {
    // There is no orderly stop: the program runs until its process ends.
    shutdown->req.respond(true);
    co_return;
  }
  std::visit([](auto& a) { a.req.respond(not_built_yet<typename std::remove_cvref_t<decltype(a)>::Reply>()); },
             action);
}

}  // namespace dropnote
