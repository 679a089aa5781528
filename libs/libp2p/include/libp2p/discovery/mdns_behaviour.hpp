// mDNS as a swarm behaviour: runs an mdns::Service that announces the swarm's listen addresses,
// reports discovered and expired peers as MdnsEvent behaviour events, and supplies the
// addresses of discovered peers to dials by peer id. The service starts with the behaviour:
// peers it finds before the swarm attaches the behaviour are reported at attach.
//
// The service runs on its own strand; the behaviour keeps a copy of the swarm's listen
// addresses (updated from swarm notifications on the swarm's strand) for the service to read,
// and hands the service's events to the swarm's strand before emitting them.
#pragma once

#include <mutex>

#include "libp2p/discovery/mdns.hpp"
#include "libp2p/swarm/behaviour.hpp"

namespace libp2p {

class MdnsBehaviour : public swarm::Behaviour<MdnsEvent> {
 public:
  // Fails as mdns::Service::create does, e.g. when the interface watcher cannot start.
  static Result<std::unique_ptr<MdnsBehaviour>> create(asio::any_io_executor ex, PeerId local, mdns::Config config = {});
  ~MdnsBehaviour() override;

  void attach(swarm::SwarmContext& ctx) override;
  Result<std::vector<Multiaddr>> handle_pending_outbound_connection(swarm::ConnectionId id,
                                                                    const std::optional<PeerId>& peer,
                                                                    const std::vector<Multiaddr>& addresses) override;
  void on_swarm_event(const swarm::FromSwarm& ev) override;

  // The unexpired addresses mDNS learned for a peer.
  std::vector<Multiaddr> addresses_of_peer(const PeerId& peer) const;

 private:
  struct Shared {
    std::mutex mu;
    std::vector<Multiaddr> listen;                      // the swarm's, for the service's answers
    std::shared_ptr<const swarm::SwarmContext> ctx;     // set by attach
    std::shared_ptr<const EventSink> sink;              // set by attach
  };
  MdnsBehaviour(std::shared_ptr<Shared> shared, std::unique_ptr<mdns::Service> service)
      : shared_(std::move(shared)), service_(std::move(service)) {}
  std::shared_ptr<Shared> shared_;
  std::unique_ptr<mdns::Service> service_;
};

}  // namespace libp2p
