#include "libp2p/discovery/mdns_behaviour.hpp"

#include <algorithm>

namespace libp2p {

Result<std::unique_ptr<MdnsBehaviour>> MdnsBehaviour::create(asio::any_io_executor ex, PeerId local,
                                                             mdns::Config config) {
  auto shared = std::make_shared<Shared>();
  auto service = mdns::Service::create(
      std::move(ex), std::move(local), std::move(config),
      [shared] {
        std::lock_guard lock(shared->mu);
        return shared->listen;
      },
      [shared](MdnsEvent ev) {
        std::shared_ptr<const swarm::SwarmContext> ctx;
        std::shared_ptr<const EventSink> sink;
        {
          std::lock_guard lock(shared->mu);
          ctx = shared->ctx;
          sink = shared->sink;
        }
        // Before attach there is no swarm to tell; attach reports the peers known by then.
        if (!ctx || !sink) return;
        ctx->post([sink, ev = std::move(ev)]() mutable {
          if (*sink) (*sink)(std::move(ev));
        });
      });
  if (!service) return fail(service.error().code, service.error().detail);
  return std::unique_ptr<MdnsBehaviour>(new MdnsBehaviour(std::move(shared), std::move(*service)));
}

MdnsBehaviour::~MdnsBehaviour() {
  // The service's handler holds the context: stop it first, so nothing is posted afterwards.
  service_.reset();
}

void MdnsBehaviour::attach(swarm::SwarmContext& ctx) {
  NetworkBehaviour::attach(ctx);
  std::lock_guard lock(shared_->mu);
  shared_->ctx = ctx.share();
  shared_->sink = event_sink();
  shared_->listen = ctx.listen_addresses();
  // The service runs from creation on: peers that answered its start query before the swarm
  // was built would otherwise never be reported. Taken under the lock that the service's
  // handler takes too, so none is lost; one found just now may be reported twice.
  MdnsDiscovered known;
  known.peers = service_->known_peers();
  if (!known.peers.empty())
    shared_->ctx->post([sink = shared_->sink, ev = MdnsEvent(std::move(known))]() mutable {
      if (*sink) (*sink)(std::move(ev));
    });
}

Result<std::vector<Multiaddr>> MdnsBehaviour::handle_pending_outbound_connection(swarm::ConnectionId,
                                                                                 const std::optional<PeerId>& peer,
                                                                                 const std::vector<Multiaddr>&) {
  if (!peer) return std::vector<Multiaddr>{};
  return service_->addresses_of_peer(*peer);
}

void MdnsBehaviour::on_swarm_event(const swarm::FromSwarm& ev) {
  bool changed = false;
  {
    std::lock_guard lock(shared_->mu);
    auto& listen = shared_->listen;
    if (auto* n = std::get_if<swarm::from_swarm::NewListenAddr>(&ev)) {
      if (std::find(listen.begin(), listen.end(), n->address) == listen.end()) {
        listen.push_back(n->address);
        changed = true;
      }
    } else if (auto* e = std::get_if<swarm::from_swarm::ExpiredListenAddr>(&ev)) {
      changed = std::erase(listen, e->address) > 0;
    } else if (auto* c = std::get_if<swarm::from_swarm::ListenerClosed>(&ev)) {
      for (const auto& a : c->addresses) changed |= std::erase(listen, a) > 0;
    }
  }
  // New addresses are announced at once rather than at the next query from a peer.
  if (changed) service_->announce_now();
}

std::vector<Multiaddr> MdnsBehaviour::addresses_of_peer(const PeerId& peer) const {
  return service_->addresses_of_peer(peer);
}

}  // namespace libp2p
