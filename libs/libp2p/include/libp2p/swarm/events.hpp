// What the swarm reports to its owner. SwarmEventOf<BE> is the swarm's event variant; its first
// alternative, BE, is the composition's behaviour event: a variant of BehaviourEvent<B>, one per
// behaviour type B of the composition, each carrying B's own event type (swarm/composed.hpp).
// The swarm itself knows no protocol.
#pragma once

#include <type_traits>
#include <variant>

#include "libp2p/swarm/types.hpp"

namespace libp2p::swarm {

// An event of behaviour B, tagged with its type so that two behaviours with one event type
// (two request-response protocols) stay apart.
template <class B>
struct BehaviourEvent {
  typename B::Event event;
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

template <class BE>
using SwarmEventOf =
    std::variant<BE, ConnectionEstablished, ConnectionClosed, IncomingConnection, IncomingConnectionError,
                 OutgoingConnectionError, NewListenAddr, ExpiredListenAddr, ListenerClosed, ListenerError, Dialing,
                 NewExternalAddrCandidate, ExternalAddrConfirmed, ExternalAddrExpired, NewExternalAddrOfPeer>;

// Printed forms: a behaviour event as Behaviour(<its event>), the others by name and fields.
template <class B>
std::ostream& operator<<(std::ostream& os, const BehaviourEvent<B>& e) {
  return os << "Behaviour(" << e.event << ")";
}
template <class... Bs>
std::ostream& operator<<(std::ostream& os, const std::variant<BehaviourEvent<Bs>...>& e) {
  std::visit([&](const auto& v) { os << v; }, e);
  return os;
}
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
template <class BE>
std::ostream& operator<<(std::ostream& os, const SwarmEventOf<BE>& e) {
  std::visit([&](const auto& v) { os << v; }, e);
  return os;
}

}  // namespace libp2p::swarm
