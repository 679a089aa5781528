/*
 * Serves inbound ping streams, with a limit on how many one peer may have open at once.
 */
#include "libp2p/protocol/ping_behaviour.hpp"

#include "libp2p/core/spawn.hpp"

namespace libp2p::ping {

namespace {
Task<void> serve_stream(std::shared_ptr<MuxedStream> stream, PeerId peer, std::shared_ptr<std::map<PeerId, size_t>> serving,
                        std::shared_ptr<const swarm::SwarmContext> ctx) {
  auto op = serve(*stream);
  co_await std::move(op);
  // Posted so that the shared count changes on the swarm's strand. Erasing at zero keeps departed
  // peers from piling up in the map.
  ctx->post([serving, peer] {
    auto it = serving->find(peer);
    if (it != serving->end() && --it->second == 0) serving->erase(it);
  });
}
}  // namespace

void Behaviour::on_inbound_stream(const PeerId& peer, swarm::ConnectionId, const std::string&,
                                  std::shared_ptr<MuxedStream> stream) {
  auto& n = (*serving_)[peer];
  if (n >= kMaxPingStreamsPerPeer) {
    stream->reset();
    return;
  }
  ++n;
  spawn(ctx_->io_executor(), serve_stream(std::move(stream), peer, serving_, ctx_->share()), "ping");
}

}  // namespace libp2p::ping
