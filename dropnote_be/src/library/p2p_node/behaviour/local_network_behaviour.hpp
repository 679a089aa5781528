// The composed behaviour of the network mode "local-network", in the order in which the swarm
// passes it notifications and in which its events are listed: file push, session
// establishment, identify, mDNS.
#pragma once

#include <asio/any_io_executor.hpp>

#include "libp2p/crypto/peer_id.hpp"
#include "libp2p/discovery/mdns_behaviour.hpp"
#include "libp2p/protocol/identify_behaviour.hpp"
#include "libp2p/swarm/composed.hpp"
#include "library/p2p_node/behaviour/request_response_behaviours.hpp"

namespace dropnote {

using LocalNetworkBehaviour = libp2p::swarm::Composed<FilePushBehaviour, SessionEstablishmentBehaviour,
                                                      libp2p::IdentifyBehaviour, libp2p::MdnsBehaviour>;

// mDNS as both modes run it: records of 360 s, queries every 300 s, IPv4 only. Fails when its
// network-interface watcher cannot start.
libp2p::Result<std::unique_ptr<libp2p::MdnsBehaviour>> make_mdns_behaviour(asio::any_io_executor ex,
                                                                          const libp2p::PeerId& local_peer);

// Fails when mDNS cannot start (its network-interface watcher).
libp2p::Result<LocalNetworkBehaviour> make_local_network_behaviour(asio::any_io_executor ex,
                                                                   const libp2p::PeerId& local_peer);

}  // namespace dropnote
