// Placeholder bodies: the public interface compiles and links; the behaviour comes next.
#include "libp2p/protocol/identify_behaviour.hpp"

namespace libp2p::identify {

Behaviour::Behaviour(BehaviourConfig cfg) : cfg_(cfg) {}
Behaviour::~Behaviour() = default;
std::vector<std::string> Behaviour::inbound_protocols() const {
  return {std::string(kProtocolId), std::string(kPushProtocolId)};
}
void Behaviour::on_inbound_stream(const PeerId&, swarm::ConnectionId, const std::string&,
                                  std::shared_ptr<yamux::Stream> stream) {
  stream->reset();
}
void Behaviour::on_swarm_event(const swarm::FromSwarm&) {}

}  // namespace libp2p::identify
