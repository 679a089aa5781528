/*
 * Assembles the behaviour of the internet mode from the given settings. The mDNS part comes first
 * since it can fail, then Kademlia is configured and given its bootstrap peers, then the relay
 * client is made and split: its transport goes out through the reference parameter, its behaviour
 * into the composition.
 */
#include "library/p2p_node/behaviour/public_network_behaviour.hpp"

#include <algorithm>

#include "library/p2p_node/behaviour/local_network_behaviour.hpp"

namespace dropnote {

libp2p::Result<PublicNetworkBehaviour> make_public_network_behaviour(asio::any_io_executor ex,
                                                                     const libp2p::PeerId& local_peer,
                                                                     const InternetSettings& settings,
                                                                     libp2p::TransportFactory& relay_transport) {
  // Made before anything else, so that on failure `relay_transport` is still as the caller passed
  // it.
  auto discovery = make_mdns_behaviour(std::move(ex), local_peer);
  if (!discovery) return libp2p::unexpected(discovery.error());
  libp2p::kad::Config kad_config;
  kad_config.protocol = libp2p::kad::kProtocol;
  if (settings.kad_bootstrap_interval) kad_config.bootstrap_interval = *settings.kad_bootstrap_interval;
  // Addresses that strangers name are dialled only on the internet (a lab's wan counts as that).
  kad_config.public_addresses_only = true;
  // The same exemption as in the reachability tests, so a lab's reserved ranges count as public in
  // all three protocols.
  kad_config.also_public = settings.autonat.also_public;
  kad_config.bootstrap_once_listening_on = [](const libp2p::Multiaddr& a) {
    return std::any_of(a.components().begin(), a.components().end(),
                       [](const auto& c) { return c.code == libp2p::proto::kQuicV1; });
  };
  auto kad = std::make_unique<libp2p::kad::KadBehaviour>(local_peer, kad_config);
  for (const auto& b : settings.bootstrap) kad->add_address(b.peer, b.address);
  auto relay = libp2p::relay::make_client();
  // Hole punches dial only public addresses, as the reachability tests offer only those.
  libp2p::dcutr::Config dcutr_config;
  dcutr_config.also_public = settings.autonat.also_public;
  // Both halves must come from this one client, because they share state.
  relay_transport = std::move(relay.transport);
  return PublicNetworkBehaviour(std::make_unique<FilePushBehaviour>(), std::make_unique<SessionEstablishmentBehaviour>(),
                                std::move(kad), std::make_unique<libp2p::IdentifyBehaviour>(), std::move(relay.behaviour),
                                std::make_unique<libp2p::dcutr::Behaviour>(dcutr_config),
                                std::make_unique<libp2p::AutonatClientBehaviour>(settings.autonat), std::move(*discovery),
                                std::make_unique<libp2p::PingBehaviour>());
}

}  // namespace dropnote
