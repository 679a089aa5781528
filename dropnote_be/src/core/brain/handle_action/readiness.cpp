#include "core/brain/handle_action/readiness.hpp"

namespace dropnote {

asio::awaitable<void> wait_for_ready(client_action::WaitForReady action, BrainState& state) {
  auto sender = action.req.take_sender();
  if (!sender) co_return;
  auto locked = co_await state.lock();
  if (locked->ready_waiters) {
    // Callers that gave up must not hold a place among the waiters.
    locked->ready_waiters->remove_if([](const auto& s) { return s.is_closed(); });
    // A refused caller's channel closes with its sender, unanswered.
    (void)locked->ready_waiters->push(std::move(*sender));
    co_return;
  }
  sender->send(locked->is_ready);
}


}  // namespace dropnote
