// The swarm event behind NodeSwarmEventPtr, for the code that handles swarm events: an event of
// the swarm of the network mode, whose behaviour events name their behaviour by type.
#pragma once

#include <variant>

#include "libp2p/swarm/swarm.hpp"
#include "library/p2p_node/behaviour/local_network_behaviour.hpp"
#include "library/p2p_node/behaviour/public_network_behaviour.hpp"
#include "library/p2p_node/event_loop/node_swarm.hpp"

namespace dropnote {

using LocalSwarm = libp2p::Swarm<LocalNetworkBehaviour>;
using PublicSwarm = libp2p::Swarm<PublicNetworkBehaviour>;

struct NodeSwarmEvent {
  std::variant<LocalSwarm::Event, PublicSwarm::Event> event;
};

}  // namespace dropnote
