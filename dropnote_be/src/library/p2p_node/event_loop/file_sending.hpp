// The sending side of file push: one file per peer at a time, from the peer's queue.
#pragma once

#include <asio/awaitable.hpp>

#include "library/p2p_node/event_loop/event_loop_shared.hpp"

namespace dropnote {

// Starts the transfer of the peer's next queued file unless one is already in flight for it.
asio::awaitable<void> send_pending_files(SharedState shared, PeerId peer);
void spawn_send_pending_files(const SharedState& shared, const PeerId& peer);

}  // namespace dropnote
