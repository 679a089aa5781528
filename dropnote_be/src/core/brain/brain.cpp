/*
 * Takes actions off the channel in order and starts a task for each, so a slow action does not
 * delay the next. The tasks can overlap and finish in another order; they share storage, node and
 * state through the pointers in their copies of the context.
 */
#include "core/brain/brain.hpp"

#include <asio/this_coro.hpp>

#include "library/runtime/spawn.hpp"

namespace dropnote {

asio::awaitable<void> brain_loop(ActionSender self_sender, ActionReceiver actions, BrainContext context,
                                 log::Span parent_span) {
  const log::Logger log("dropnote_be::core::brain", parent_span);
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto waiting = log.child_span(log::Level::Trace, "Waiting for action");
    auto action = co_await actions.receive();
    // Ends the span here, so that it covers the wait alone.
    waiting.reset();
    if (!action) runtime::abort_with("All action senders got closed (this should be impossible)");
    runtime::spawn(executor, handle_action(std::move(*action), context, parent_span), "handle_action");
  }
  (void)self_sender;
}

// Takes its arguments by value because the spawned task can outlive the loop pass that started it.
asio::awaitable<void> handle_action(BrainAction action, BrainContext context, log::Span parent_span) {
  const auto span = log::make_span(log::Level::Info, "dropnote_be::core::brain::handle_action", "handle_action",
                                   parent_span, {{"action", debug_string(action)}});
  if (auto* client = std::get_if<ClientAction>(&action.value)) {
    const log::Logger log("dropnote_be::core::brain::handle_action",
                          log::make_span(log::Level::Info, "dropnote_be::core::brain::handle_action",
                                         "handle_client_action", span, {{"action", debug_string(*client)}}));
    // The action's text was made above, before this move. Context and logger go by reference,
    // which holds because this frame waits for the handler to finish.
    co_await handle_client_action(std::move(*client), context, log);
  } else {
    auto& p2p = std::get<P2pAction>(action.value);
    const log::Logger log("dropnote_be::core::brain::handle_action",
                          log::make_span(log::Level::Info, "dropnote_be::core::brain::handle_action",
                                         "handle_p2p_action", span, {{"action", debug_string(p2p)}}));
    co_await handle_p2p_action(std::move(p2p), context, log);
  }
}

}  // namespace dropnote
