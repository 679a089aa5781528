#include "core/brain/handle_action/readiness.hpp"

namespace dropnote {

asio::awaitable<void> handle_p2p_action(P2pAction action, const BrainContext& context, const log::Logger& log) {
  if (std::holds_alternative<p2p_action::Ready>(action)) {
    co_await mark_ready(*context.state);
    co_return;
  }
  log.warn("No handler for {}", debug_string(action));
}

}  // namespace dropnote
