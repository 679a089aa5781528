// The readiness state: callers of WaitForReady wait until the P2P node reports Ready.
#pragma once

#include "core/brain/brain.hpp"

namespace dropnote {

// Queues the caller while the node is not ready (the 26th live caller is dropped without an
// answer), answers true at once afterwards.
asio::awaitable<void> wait_for_ready(client_action::WaitForReady action, BrainState& state);

}  // namespace dropnote
