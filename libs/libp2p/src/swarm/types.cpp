/*
 * Answers questions about connection endpoints and addresses, and turns dial errors and swarm
 * events into text. An Endpoint is a variant, and the helpers try DialerEndpoint first and
 * otherwise take it as a ListenerEndpoint. A DialError carries a kind plus fields that matter for
 * some kinds only, so both its sentence form, message(), and its structural form, the stream
 * operator, switch on the kind before reading them. The event operators build on those for ids,
 * endpoints and errors. Nothing here keeps state between calls.
 */
#include "libp2p/swarm/types.hpp"

#include <algorithm>

#include "libp2p/swarm/events.hpp"

namespace libp2p::swarm {

// The result refers into `e`, so it must not outlive it: a temporary Endpoint would leave the
// reference dangling.
const Multiaddr& remote_address(const Endpoint& e) {
  if (auto* d = std::get_if<DialerEndpoint>(&e)) return d->address;
  // std::get throws std::bad_variant_access for any other alternative, so a new kind of endpoint
  // needs its own branch here and in is_relayed.
  return std::get<ListenerEndpoint>(e).send_back_addr;
}

// A circuit component at any position counts, not just the last one. For a listener either address
// is enough.
bool is_relayed(const Endpoint& e) {
  auto circuit = [](const Multiaddr& a) {
    for (const auto& c : a.components())
      if (c.code == proto::kP2pCircuit) return true;
    return false;
  };
  if (auto* d = std::get_if<DialerEndpoint>(&e)) return circuit(d->address);
  const auto& l = std::get<ListenerEndpoint>(e);
  return circuit(l.local_addr) || circuit(l.send_back_addr);
}

// Tells whether dialling `addr` would lead back to this node. A relayed address is judged by the
// peer at its far end, another one by exact membership in `own`. With local peer A,
// ".../p2p/R/p2p-circuit/p2p/A" is ours, while the same address ending in B is not, even if `own`
// lists it.
bool is_own_dial_address(const Multiaddr& addr, const std::optional<PeerId>& dialled, const PeerId& local,
                         const std::vector<Multiaddr>& own) {
  const auto& cs = addr.components();
  for (size_t i = 0; i < cs.size(); ++i) {
    if (cs[i].code != proto::kP2pCircuit) continue;
    // The peer the caller dialled stands in when the address names none after the circuit.
    std::optional<PeerId> destination = dialled;
    // The bound check matters when the circuit is the last component. A peer named in the address
    // overrides `dialled`; one whose bytes do not parse leaves `dialled` in place.
    if (i + 1 < cs.size() && cs[i + 1].code == proto::kP2p) {
      if (auto named = PeerId::from_bytes(cs[i + 1].value)) destination = std::move(*named);
    }
    // A known destination settles it without looking at `own`.
    if (destination) return *destination == local;
    // With no destination known, the first circuit ends the search and the list below decides.
    break;
  }
  return std::find(own.begin(), own.end(), addr) != own.end();
}

const char* kind_name(DialError::Kind k) {
  switch (k) {
    case DialError::Kind::LocalPeerId: return "LocalPeerId";
    case DialError::Kind::NoAddresses: return "NoAddresses";
    case DialError::Kind::DialPeerConditionFalse: return "DialPeerConditionFalse";
    case DialError::Kind::Aborted: return "Aborted";
    case DialError::Kind::WrongPeerId: return "WrongPeerId";
    case DialError::Kind::Denied: return "Denied";
    case DialError::Kind::Transport: return "Transport";
  }
  // Reached only for a value outside the listed enumerators. A new kind needs a case here, in
  // message() and in the stream operator.
  return "Unknown";
}

// A missing endpoint or obtained peer shows as "?", and a missing cause leaves the text after
// "Denied: " empty.
std::string DialError::message() const {
  switch (kind) {
    case Kind::LocalPeerId:
      return "Dial error: tried to dial the local peer id at " + (endpoint ? to_debug_string(*endpoint) : "?") + ".";
    case Kind::NoAddresses: return "Dial error: no addresses for peer.";
    case Kind::DialPeerConditionFalse:
      return "Dial error: condition " + to_debug_string(condition) + " for dialing peer was false.";
    case Kind::Aborted: return "Dial error: Pending connection attempt has been aborted.";
    case Kind::WrongPeerId:
      return "Dial error: Unexpected peer ID " + (obtained ? obtained->to_string() : std::string("?")) + " at " +
             (endpoint ? to_debug_string(*endpoint) : "?") + ".";
    case Kind::Denied: return "Dial error: Denied: " + (cause ? cause->message() : std::string());
    case Kind::Transport: {
      std::string s = "Failed to negotiate transport protocol(s): [";
      for (size_t i = 0; i < transport_errors.size(); ++i) {
        // Separators go before every entry but the first: two failures give "[(a: x), (b: y)]",
        // none gives "[]".
        if (i) s += ", ";
        s += "(" + transport_errors[i].first.to_string() + ": " + transport_errors[i].second.message() + ")";
      }
      return s + "]";
    }
  }
  return "Dial error";
}

std::ostream& operator<<(std::ostream& os, ConnectionId id) { return os << "ConnectionId(" << id.value << ")"; }
std::ostream& operator<<(std::ostream& os, ListenerId id) { return os << "ListenerId(" << id.value << ")"; }
std::ostream& operator<<(std::ostream& os, const DialerEndpoint& e) {
  return os << "Dialer { address: " << e.address << " }";
}
std::ostream& operator<<(std::ostream& os, const ListenerEndpoint& e) {
  return os << "Listener { local_addr: " << e.local_addr << ", send_back_addr: " << e.send_back_addr << " }";
}
std::ostream& operator<<(std::ostream& os, const Endpoint& e) {
  // The exact overloads above win over this one. An alternative without its own operator could
  // convert back to Endpoint and call this function again without end.
  std::visit([&](const auto& v) { os << v; }, e);
  return os;
}
std::ostream& operator<<(std::ostream& os, PeerCondition c) {
  switch (c) {
    case PeerCondition::Disconnected: return os << "Disconnected";
    case PeerCondition::NotDialing: return os << "NotDialing";
    case PeerCondition::DisconnectedAndNotDialing: return os << "DisconnectedAndNotDialing";
    case PeerCondition::Always: return os << "Always";
  }
  return os;
}
std::ostream& operator<<(std::ostream& os, const DialOpts& o) {
  os << "DialOpts { peer: ";
  write_optional(os, o.peer);
  os << ", condition: " << o.condition << ", addresses: ";
  write_list(os, o.addresses);
  // Spelled out because a stream prints bool as 1 or 0 unless boolalpha is set.
  return os << ", extend_addresses_through_behaviour: " << (o.extend_addresses_through_behaviour ? "true" : "false")
            << ", role_override: " << o.role_override << " }";
}

// Unlike message(), absent fields are left blank: LocalPeerId without an endpoint prints
// "LocalPeerId { endpoint:  }".
std::ostream& operator<<(std::ostream& os, const DialError& e) {
  switch (e.kind) {
    case DialError::Kind::LocalPeerId:
      os << "LocalPeerId { endpoint: ";
      if (e.endpoint) os << *e.endpoint;
      return os << " }";
    case DialError::Kind::NoAddresses: return os << "NoAddresses";
    case DialError::Kind::DialPeerConditionFalse: return os << "DialPeerConditionFalse(" << e.condition << ")";
    case DialError::Kind::Aborted: return os << "Aborted";
    case DialError::Kind::WrongPeerId:
      os << "WrongPeerId { obtained: ";
      if (e.obtained) os << *e.obtained;
      os << ", endpoint: ";
      if (e.endpoint) os << *e.endpoint;
      return os << " }";
    case DialError::Kind::Denied:
      os << "Denied { cause: ";
      if (e.cause) os << *e.cause;
      return os << " }";
    case DialError::Kind::Transport:
      os << "Transport([";
      for (size_t i = 0; i < e.transport_errors.size(); ++i)
        os << (i ? ", " : "") << "(" << e.transport_errors[i].first << ", " << e.transport_errors[i].second << ")";
      return os << "])";
  }
  return os;
}

// ---- swarm events ----

namespace {
// Success has no value to print, hence the fixed "Ok(())".
void write_result(std::ostream& os, const Result<void>& r) {
  if (r) os << "Ok(())";
  else os << "Err(" << r.error() << ")";
}
}  // namespace

std::ostream& operator<<(std::ostream& os, const ConnectionEstablished& e) {
  return os << "ConnectionEstablished { peer: " << e.peer << ", connection_id: " << e.connection_id
            << ", endpoint: " << e.endpoint << ", num_established: " << e.num_established << " }";
}
std::ostream& operator<<(std::ostream& os, const ConnectionClosed& e) {
  os << "ConnectionClosed { peer: " << e.peer << ", connection_id: " << e.connection_id << ", endpoint: " << e.endpoint
     << ", num_established: " << e.num_established << ", cause: ";
  write_optional(os, e.cause);
  return os << " }";
}
std::ostream& operator<<(std::ostream& os, const IncomingConnection& e) {
  return os << "IncomingConnection { connection_id: " << e.connection_id << ", local_addr: " << e.local_addr
            << ", send_back_addr: " << e.send_back_addr << " }";
}
std::ostream& operator<<(std::ostream& os, const IncomingConnectionError& e) {
  return os << "IncomingConnectionError { connection_id: " << e.connection_id << ", local_addr: " << e.local_addr
            << ", send_back_addr: " << e.send_back_addr << ", error: " << e.error << " }";
}
std::ostream& operator<<(std::ostream& os, const OutgoingConnectionError& e) {
  os << "OutgoingConnectionError { connection_id: " << e.connection_id << ", peer: ";
  write_optional(os, e.peer);
  return os << ", error: " << e.error << " }";
}
std::ostream& operator<<(std::ostream& os, const NewListenAddr& e) {
  return os << "NewListenAddr { listener_id: " << e.listener_id << ", address: " << e.address << " }";
}
std::ostream& operator<<(std::ostream& os, const ExpiredListenAddr& e) {
  return os << "ExpiredListenAddr { listener_id: " << e.listener_id << ", address: " << e.address << " }";
}
std::ostream& operator<<(std::ostream& os, const ListenerClosed& e) {
  os << "ListenerClosed { listener_id: " << e.listener_id << ", addresses: ";
  write_list(os, e.addresses);
  os << ", reason: ";
  write_result(os, e.reason);
  return os << " }";
}
// The error is printed bare here, whereas the reason in ListenerClosed is wrapped as Ok or Err,
// since a listener can also close without an error.
std::ostream& operator<<(std::ostream& os, const ListenerError& e) {
  return os << "ListenerError { listener_id: " << e.listener_id << ", error: " << e.error << " }";
}
std::ostream& operator<<(std::ostream& os, const Dialing& e) {
  os << "Dialing { peer: ";
  write_optional(os, e.peer);
  return os << ", connection_id: " << e.connection_id << " }";
}
// This event and the next two share one layout, so the leading name is what tells them apart in a
// log.
std::ostream& operator<<(std::ostream& os, const NewExternalAddrCandidate& e) {
  return os << "NewExternalAddrCandidate { address: " << e.address << " }";
}
std::ostream& operator<<(std::ostream& os, const ExternalAddrConfirmed& e) {
  return os << "ExternalAddrConfirmed { address: " << e.address << " }";
}
std::ostream& operator<<(std::ostream& os, const ExternalAddrExpired& e) {
  return os << "ExternalAddrExpired { address: " << e.address << " }";
}
std::ostream& operator<<(std::ostream& os, const NewExternalAddrOfPeer& e) {
  return os << "NewExternalAddrOfPeer { peer: " << e.peer << ", address: " << e.address << " }";
}

}  // namespace libp2p::swarm
