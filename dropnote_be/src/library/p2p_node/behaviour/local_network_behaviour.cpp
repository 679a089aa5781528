/*
 * Builds the mDNS discovery behaviour and, around it, the composed behaviour of the local network
 * mode. The mDNS part is made first because it is the one step whose failure is reported: its
 * error is passed on unchanged and no other behaviour is built.
 */
#include "library/p2p_node/behaviour/local_network_behaviour.hpp"

#include <chrono>

namespace dropnote {
namespace {
constexpr auto kMdnsRecordLifetime = std::chrono::seconds(360);
// Below the 360 s record lifetime, which leaves 60 s for an answer to renew a record before it
// expires.
constexpr auto kMdnsQueryInterval = std::chrono::seconds(300);
}  // namespace

libp2p::Result<std::unique_ptr<libp2p::MdnsBehaviour>> make_mdns_behaviour(asio::any_io_executor ex,
                                                                          const libp2p::PeerId& local_peer) {
  libp2p::mdns::Config mdns;
  mdns.ttl = kMdnsRecordLifetime;
  mdns.query_interval = kMdnsQueryInterval;
  mdns.enable_ipv6 = false;
  return libp2p::MdnsBehaviour::create(std::move(ex), local_peer, mdns);
}

libp2p::Result<LocalNetworkBehaviour> make_local_network_behaviour(asio::any_io_executor ex,
                                                                   const libp2p::PeerId& local_peer) {
  auto discovery = make_mdns_behaviour(std::move(ex), local_peer);
  if (!discovery) return libp2p::unexpected(discovery.error());
  return LocalNetworkBehaviour(std::make_unique<FilePushBehaviour>(), std::make_unique<SessionEstablishmentBehaviour>(),
                               std::make_unique<libp2p::IdentifyBehaviour>(), std::move(*discovery));
}

}  // namespace dropnote
