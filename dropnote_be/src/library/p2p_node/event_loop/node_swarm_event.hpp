// The swarm event behind NodeSwarmEventPtr, for the code that handles swarm events.
#pragma once

#include "libp2p/swarm/events.hpp"
#include "library/p2p_node/event_loop/node_swarm.hpp"

namespace dropnote {

// Behaviour positions, which are also the order of notifications and of the behaviour events.
inline constexpr std::size_t kFilePushBehaviour = 0;
inline constexpr std::size_t kSessionBehaviour = 1;
inline constexpr std::size_t kIdentifyBehaviour = 2;
inline constexpr std::size_t kMdnsBehaviour = 3;

struct NodeSwarmEvent {
  libp2p::swarm::SwarmEvent event;
};

}  // namespace dropnote
