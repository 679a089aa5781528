// The composed behaviour of the network mode "internet", in the order in which the swarm passes
// it notifications and in which its events are listed: file push, session establishment,
// Kademlia, identify, the Circuit Relay v2 client, DCUtR, the AutoNAT v2 client, mDNS, and the
// ping answers that DHT peers check before they keep the node in their routing tables.
#pragma once

#include <asio/any_io_executor.hpp>

#include "libp2p/discovery/mdns_behaviour.hpp"
#include "libp2p/protocol/autonat/client.hpp"
#include "libp2p/protocol/dcutr/behaviour.hpp"
#include "libp2p/protocol/identify_behaviour.hpp"
#include "libp2p/protocol/ping_behaviour.hpp"
#include "libp2p/protocol/relay/client.hpp"
#include "libp2p/protocol/kad/kad_behaviour.hpp"
#include "libp2p/swarm/composed.hpp"
#include "library/p2p_node/behaviour/internet_settings.hpp"
#include "library/p2p_node/behaviour/request_response_behaviours.hpp"

namespace dropnote {

using PublicNetworkBehaviour =
    libp2p::swarm::Composed<FilePushBehaviour, SessionEstablishmentBehaviour, libp2p::kad::KadBehaviour,
                            libp2p::IdentifyBehaviour, libp2p::relay::ClientBehaviour, libp2p::dcutr::Behaviour,
                            libp2p::AutonatClientBehaviour, libp2p::MdnsBehaviour, libp2p::PingBehaviour>;

// Kademlia in server mode with the bootstrap peers in its routing table (no query started here:
// its automatic bootstrap runs once the swarm listens on QUIC, so that QUIC dials leave from the
// listening port). Fails when mDNS cannot start.
// `relay_transport` gets the relay client's transport, which shares its state with the
// relay behaviour: the swarm's host must have it.
libp2p::Result<PublicNetworkBehaviour> make_public_network_behaviour(asio::any_io_executor ex,
                                                                     const libp2p::PeerId& local_peer,
                                                                     const InternetSettings& settings,
                                                                     libp2p::TransportFactory& relay_transport);

}  // namespace dropnote
