// Ping ("/ipfs/ping/1.0.0") as a swarm behaviour that answers: each inbound stream echoes the
// peer's payloads until the peer closes it. DHT peers check with it that a peer is alive before
// they keep it in their routing tables. At most kMaxPingStreamsPerPeer streams per peer are
// served at once; more are reset. It reports nothing.
#pragma once

#include <map>
#include <memory>

#include "libp2p/protocol/ping.hpp"
#include "libp2p/swarm/behaviour.hpp"

namespace libp2p::ping {

inline constexpr size_t kMaxPingStreamsPerPeer = 2;

class Behaviour final : public swarm::Behaviour<swarm::NoEvent> {
 public:
  std::vector<std::string> inbound_protocols() const override { return {std::string(kProtocolId)}; }
  void on_inbound_stream(const PeerId& peer, swarm::ConnectionId id, const std::string& protocol,
                         std::shared_ptr<MuxedStream> stream) override;

 private:
  // Streams being served per peer; touched on the swarm's strand only.
  std::shared_ptr<std::map<PeerId, size_t>> serving_ = std::make_shared<std::map<PeerId, size_t>>();
};

}  // namespace libp2p::ping

namespace libp2p {
using PingBehaviour = ping::Behaviour;
}
