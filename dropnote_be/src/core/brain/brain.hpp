// The brain: takes every action from the action channel and handles each in a task of its own.
#pragma once

#include <memory>
#include <optional>

#include "core/brain/actions.hpp"
#include "library/bounded_list/bounded_list.hpp"
#include "library/logging/log.hpp"
#include "library/p2p_node/node_handle.hpp"
#include "library/runtime/async_mutex.hpp"

namespace dropnote {

class Storage;

inline constexpr std::size_t kMaxReadyWaiters = 25;

struct BrainStateData {
  // Present exactly while the node is not ready.
  std::optional<BoundedList<runtime::OneshotSender<bool>>> ready_waiters{BoundedList<runtime::OneshotSender<bool>>(kMaxReadyWaiters)};
  bool is_ready = false;
};
using BrainState = runtime::Locked<BrainStateData>;

struct BrainContext {
  std::shared_ptr<Storage> storage;
  std::shared_ptr<NodeHandle> node;
  std::shared_ptr<BrainState> state;
};

// Runs for the life of the program. Holds `self_sender` so the channel never loses its last sender.
asio::awaitable<void> brain_loop(ActionSender self_sender, ActionReceiver actions, BrainContext context,
                                 log::Span parent_span);

asio::awaitable<void> handle_action(BrainAction action, BrainContext context, log::Span parent_span);
asio::awaitable<void> handle_client_action(ClientAction action, const BrainContext& context, const log::Logger& log);
asio::awaitable<void> handle_p2p_action(P2pAction action, const BrainContext& context, const log::Logger& log);

}  // namespace dropnote
