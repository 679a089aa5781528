// What the swarm reports to its owner (SwarmEvent) and the event payloads of behaviours. The
// payload variant lists every behaviour kind of the stack; a behaviour emits one of them and the
// swarm tags it with the behaviour's index in the swarm's ordered list.
#pragma once

#include "libp2p/protocol/identify_event.hpp"
#include "libp2p/protocol/request_response_event.hpp"
#include "libp2p/swarm/mdns_event.hpp"

namespace libp2p::swarm {

using BehaviourPayload = std::variant<request_response::Event, identify::Event, MdnsEvent>;

}  // namespace libp2p::swarm

namespace libp2p {
// In libp2p, where argument-dependent lookup finds it (the payload's alternatives live in
// libp2p's namespaces, not in libp2p::swarm).
std::ostream& operator<<(std::ostream& os, const swarm::BehaviourPayload& e);
}

namespace libp2p::swarm {

struct BehaviourEvent {
  size_t index = 0;  // position of the emitting behaviour in the swarm's list
  BehaviourPayload event;
};
struct ConnectionEstablished {
  PeerId peer;
  ConnectionId connection_id;
  Endpoint endpoint;
  size_t num_established = 1;  // connections to this peer, this one included
};
struct ConnectionClosed {
  PeerId peer;
  ConnectionId connection_id;
  Endpoint endpoint;
  size_t num_established = 0;  // connections to this peer that remain
  std::optional<Error> cause;  // None: closed by us (idle, disconnect) or orderly by the peer
};
struct IncomingConnection {
  ConnectionId connection_id;
  Multiaddr local_addr;
  Multiaddr send_back_addr;
};
struct IncomingConnectionError {
  ConnectionId connection_id;
  Multiaddr local_addr;
  Multiaddr send_back_addr;
  Error error;
};
struct OutgoingConnectionError {
  ConnectionId connection_id;
  std::optional<PeerId> peer;
  DialError error;
};
struct NewListenAddr {
  ListenerId listener_id;
  Multiaddr address;
};
struct ExpiredListenAddr {
  ListenerId listener_id;
  Multiaddr address;
};
struct ListenerClosed {
  ListenerId listener_id;
  std::vector<Multiaddr> addresses;
  Result<void> reason;  // success for an orderly close
};
struct ListenerError {
  ListenerId listener_id;
  Error error;
};
struct Dialing {
  std::optional<PeerId> peer;
  ConnectionId connection_id;
};
struct NewExternalAddrCandidate {
  Multiaddr address;
};
struct ExternalAddrConfirmed {
  Multiaddr address;
};
struct ExternalAddrExpired {
  Multiaddr address;
};
struct NewExternalAddrOfPeer {
  PeerId peer;
  Multiaddr address;
};

using SwarmEvent =
    std::variant<BehaviourEvent, ConnectionEstablished, ConnectionClosed, IncomingConnection, IncomingConnectionError,
                 OutgoingConnectionError, NewListenAddr, ExpiredListenAddr, ListenerClosed, ListenerError, Dialing,
                 NewExternalAddrCandidate, ExternalAddrConfirmed, ExternalAddrExpired, NewExternalAddrOfPeer>;

std::ostream& operator<<(std::ostream& os, const BehaviourEvent& e);  // Behaviour(index, <event>)
std::ostream& operator<<(std::ostream& os, const ConnectionEstablished& e);
std::ostream& operator<<(std::ostream& os, const ConnectionClosed& e);
std::ostream& operator<<(std::ostream& os, const IncomingConnection& e);
std::ostream& operator<<(std::ostream& os, const IncomingConnectionError& e);
std::ostream& operator<<(std::ostream& os, const OutgoingConnectionError& e);
std::ostream& operator<<(std::ostream& os, const NewListenAddr& e);
std::ostream& operator<<(std::ostream& os, const ExpiredListenAddr& e);
std::ostream& operator<<(std::ostream& os, const ListenerClosed& e);
std::ostream& operator<<(std::ostream& os, const ListenerError& e);
std::ostream& operator<<(std::ostream& os, const Dialing& e);
std::ostream& operator<<(std::ostream& os, const NewExternalAddrCandidate& e);
std::ostream& operator<<(std::ostream& os, const ExternalAddrConfirmed& e);
std::ostream& operator<<(std::ostream& os, const ExternalAddrExpired& e);
std::ostream& operator<<(std::ostream& os, const NewExternalAddrOfPeer& e);
std::ostream& operator<<(std::ostream& os, const SwarmEvent& e);

}  // namespace libp2p::swarm
