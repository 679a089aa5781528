// Placeholder bodies: the public interface compiles and links; the behaviour comes next.
#include "libp2p/protocol/request_response.hpp"

namespace libp2p::request_response {

struct ResponseChannel::Holder {};
bool ResponseChannel::is_open() const { return false; }

struct Behaviour::State {
  Config cfg;
};

Behaviour::Behaviour(Config cfg) : st_(std::make_shared<State>(State{std::move(cfg)})) {}
Behaviour::~Behaviour() = default;
const Config& Behaviour::config() const { return st_->cfg; }
OutboundRequestId Behaviour::send_request(const PeerId&, Bytes) { return {}; }
libp2p::expected<void, Bytes> Behaviour::send_response(ResponseChannel, Bytes response) {
  return libp2p::unexpected(std::move(response));
}
bool Behaviour::is_connected(const PeerId&) const { return false; }
bool Behaviour::is_pending_outbound(const PeerId&, OutboundRequestId) const { return false; }
size_t Behaviour::queued_requests(const PeerId&) const { return 0; }
void Behaviour::add_address(const PeerId&, Multiaddr) {}
bool Behaviour::remove_address(const PeerId&, const Multiaddr&) { return false; }
void Behaviour::attach(swarm::SwarmContext& ctx) { ctx_ = &ctx; }
std::vector<std::string> Behaviour::inbound_protocols() const { return {st_->cfg.protocol}; }
void Behaviour::on_inbound_stream(const PeerId&, swarm::ConnectionId, const std::string&,
                                  std::shared_ptr<yamux::Stream> stream) {
  stream->reset();
}
Result<std::vector<Multiaddr>> Behaviour::handle_pending_outbound_connection(swarm::ConnectionId,
                                                                             const std::optional<PeerId>&,
                                                                             const std::vector<Multiaddr>&) {
  return std::vector<Multiaddr>{};
}
void Behaviour::on_swarm_event(const swarm::FromSwarm&) {}
bool Behaviour::connection_keep_alive(swarm::ConnectionId) const { return false; }

}  // namespace libp2p::request_response
