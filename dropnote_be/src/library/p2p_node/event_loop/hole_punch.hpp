// Results of hole punching (DCUtR): each is counted per peer in `dcutr_stats` and logged with the
// totals; a successful punch sends the peer's pending files over the new direct connection,
// while the statistics stay locked (so punch results wait for one another during such a send).
#pragma once

#include <functional>
#include <map>
#include <string>

#include <asio/awaitable.hpp>

#include "libp2p/protocol/dcutr/behaviour.hpp"
#include "library/p2p_node/event_loop/event_loop_shared.hpp"

namespace dropnote {

// The multi-line statistics block: "DCUTR stats:" and five lines, each after 16 spaces and a tab.
std::string dcutr_stats_block(const std::map<PeerId, DcutrPeerStats>& stats);

using PendingFilesSender = std::function<asio::awaitable<void>(SharedState, PeerId)>;

// `send` is send_pending_files unless a test gives another.
asio::awaitable<void> handle_dcutr_event(SharedState shared, libp2p::dcutr::Event event, PendingFilesSender send = {});

}  // namespace dropnote
