// What the node does with each swarm event: logging, and in a few places sending pending files.
// Each event is handled in a task of its own, which owns the event and a reference to the
// shared state.
#pragma once

#include "library/p2p_node/event_loop/event_loop_shared.hpp"
#include "library/p2p_node/event_loop/node_swarm.hpp"

namespace dropnote {

void spawn_swarm_event_handler(const SharedState& shared, NodeSwarmEventPtr event);

}  // namespace dropnote
