// Identify as a swarm behaviour. The host requests the peer's identify information on every
// connection; this behaviour reports it (Received, or Error), answers the peer's requests with
// the node's information and every protocol the swarm serves (Sent), takes pushes from the peer
// (Received) and pushes our information to connected peers when our listen addresses change
// (Pushed). The address a peer observed us at becomes an external address candidate.
#pragma once

#include <map>

#include "libp2p/protocol/identify_event.hpp"
#include "libp2p/swarm/behaviour.hpp"

namespace libp2p::identify {

struct BehaviourConfig {
  bool push_listen_addr_updates = true;
};

class Behaviour final : public swarm::Behaviour<Event> {
 public:
  explicit Behaviour(BehaviourConfig cfg = {});
  ~Behaviour() override;

  std::vector<std::string> inbound_protocols() const override;
  void on_inbound_stream(const PeerId& peer, swarm::ConnectionId id, const std::string& protocol,
                         std::shared_ptr<MuxedStream> stream) override;
  void on_swarm_event(const swarm::FromSwarm& ev) override;

 private:
  BehaviourConfig cfg_;
  std::map<swarm::ConnectionId, PeerId> connections_;
};

}  // namespace libp2p::identify

namespace libp2p {
using IdentifyBehaviour = identify::Behaviour;
}
