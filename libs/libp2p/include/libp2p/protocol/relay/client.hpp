// The client side of Circuit Relay v2, as a transport and a behaviour that share one state
// (make_client). The transport listens on "<relay addr>/p2p/<relay>/p2p-circuit" by reserving a
// slot on the relay over the hop protocol, and dials "<relay addr>/p2p/<relay>/p2p-circuit/p2p/<peer>"
// by asking the relay to CONNECT. The behaviour serves the stop protocol, over which the relay
// hands us inbound circuits. Every circuit's stream is upgraded with Noise and Yamux, as a
// socket would be; the connection reports is_relayed().
//
// A circuit listener, in states:
//   connecting (to the relay, through the swarm) -> reserving (hop RESERVE) -> reserved
//   reserved -> renewing (before the reservation expires) -> reserved
//   any -> closed: a refused or failed reservation, the last connection to the relay gone, or
//          close(); the swarm then reports ListenerClosed with the reason.
// While a listener holds a reservation, the behaviour keeps its relay connections alive.
//
// The relay's limits are reported with every event and honoured: a circuit accepts no more
// bytes in a direction than the data limit allows (further writes fail with "relay limit"), and
// closes itself when its duration is over.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <ostream>
#include <variant>

#include "libp2p/protocol/relay/message.hpp"
#include "libp2p/swarm/behaviour.hpp"
#include "libp2p/transport/transport.hpp"

namespace libp2p::relay {

namespace event {
struct ReservationReqAccepted {
  PeerId relay_peer_id;
  bool renewal = false;
  std::optional<Limit> limit;
};
struct ReservationReqFailed {
  PeerId relay_peer_id;
  bool renewal = false;
  Error error;
};
struct OutboundCircuitEstablished {
  PeerId relay_peer_id;
  std::optional<Limit> limit;
};
struct InboundCircuitEstablished {
  PeerId src_peer_id;
  std::optional<Limit> limit;
};
}  // namespace event
using ClientEvent = std::variant<event::ReservationReqAccepted, event::ReservationReqFailed,
                                 event::OutboundCircuitEstablished, event::InboundCircuitEstablished>;
namespace event {  // found by argument-dependent lookup from the variant's alternatives
std::ostream& operator<<(std::ostream& os, const ClientEvent& e);
}

struct ClientConfig {
  // A reservation is renewed when this share of its remaining time has passed, and no later
  // than max_renewal_interval after it was made (tests shorten it).
  double renew_at = 0.75;
  std::chrono::milliseconds max_renewal_interval{std::chrono::hours(1)};
  std::chrono::milliseconds connect_timeout{20000};   // reaching the relay
  std::chrono::milliseconds exchange_timeout{10000};  // one hop or stop exchange
};

// The relay address and ids of a circuit address; nullopt when `addr` is none. `peer` is empty
// for a listen address.
struct CircuitAddr {
  Multiaddr relay_addr;  // up to and including /p2p/<relay>
  PeerId relay;
  std::optional<PeerId> peer;
};
std::optional<CircuitAddr> parse_circuit(const Multiaddr& addr);

class ClientCore;

class ClientBehaviour : public swarm::Behaviour<ClientEvent> {
 public:
  explicit ClientBehaviour(std::shared_ptr<ClientCore> core) : core_(std::move(core)) {}
  void attach(swarm::SwarmContext& ctx) override;
  std::vector<std::string> inbound_protocols() const override { return {kStopProtocol}; }
  void on_inbound_stream(const PeerId& peer, swarm::ConnectionId id, const std::string& protocol,
                         std::shared_ptr<MuxedStream> stream) override;
  void on_swarm_event(const swarm::FromSwarm& ev) override;
  bool connection_keep_alive(swarm::ConnectionId id) const override;

  // The address we dialled a direct connection on (the one a relay is reached at); nullopt for
  // an accepted, relayed or unknown connection. Strand only.
  std::optional<Multiaddr> dialled_address(swarm::ConnectionId id) const;

 private:
  std::shared_ptr<ClientCore> core_;
};

struct Client {
  TransportFactory transport;  // put it into HostConfig::transports
  std::unique_ptr<ClientBehaviour> behaviour;
};
Client make_client(ClientConfig cfg = {});

}  // namespace libp2p::relay
