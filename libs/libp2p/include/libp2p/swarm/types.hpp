// Value types of the swarm: connection and listener ids, the two ends of a connection, dial
// options with their peer condition, and dial errors. Each has a printed (debug) form, written
// as the node logs it: `Name { field: value, .. }`, peer ids as PeerId("12D3..."), addresses in
// their text form, lists in square brackets, optional values as None / Some(..).
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "libp2p/core/error.hpp"
#include "libp2p/core/multiaddr.hpp"
#include "libp2p/transport/transport.hpp"

namespace libp2p::swarm {

// Unique within one swarm, never reused; dials and accepted sockets get theirs before the upgrade.
struct ConnectionId {
  uint64_t value = 0;
  auto operator<=>(const ConnectionId&) const = default;
};
struct ListenerId {
  uint64_t value = 0;
  auto operator<=>(const ListenerId&) const = default;
};

struct DialerEndpoint {
  Multiaddr address;  // the address dialled
  bool operator==(const DialerEndpoint&) const = default;
};
struct ListenerEndpoint {
  Multiaddr local_addr;      // the listener's address that accepted the connection
  Multiaddr send_back_addr;  // the remote's address as seen by the socket
  bool operator==(const ListenerEndpoint&) const = default;
};
using Endpoint = std::variant<DialerEndpoint, ListenerEndpoint>;
inline bool is_dialer(const Endpoint& e) { return std::holds_alternative<DialerEndpoint>(e); }
// The remote end: the dialled address, or the accepted socket's peer address.
const Multiaddr& remote_address(const Endpoint& e);
// True for a connection through a relay: its address runs over /p2p-circuit.
bool is_relayed(const Endpoint& e);

// Whether a dial's address leads back to this node (`local`), so that the dial drops it. A
// circuit address leads to the peer it names after /p2p-circuit, else to the peer dialled: two
// nodes on one relay share "<relay>/p2p/<relay id>/p2p-circuit", and the other node's is not
// ours. Any other address, and a circuit address without a destination, is ours when it is one
// of `own` (our listen addresses).
bool is_own_dial_address(const Multiaddr& addr, const std::optional<PeerId>& dialled, const PeerId& local,
                         const std::vector<Multiaddr>& own);

// When a dial naming a peer may go on.
enum class PeerCondition {
  Disconnected,              // only when no connection to the peer exists
  NotDialing,                // only when no dial to the peer is in progress
  DisconnectedAndNotDialing, // neither (the default)
  Always,
};

struct DialOpts {
  std::optional<PeerId> peer;
  PeerCondition condition = PeerCondition::DisconnectedAndNotDialing;
  std::vector<Multiaddr> addresses;
  // Whether behaviours may add addresses for this dial (their handle_pending_outbound_connection).
  bool extend_addresses_through_behaviour = false;
  // The role this side takes in the connection set-up. Listener makes a dialling side answer
  // the security and muxer negotiation (hole punching, where both sides dial).
  Role role_override = Role::Dialer;

  // A dial by peer id alone: addresses come from the behaviours.
  static DialOpts peer_id(PeerId p) {
    DialOpts o;
    o.peer = std::move(p);
    o.extend_addresses_through_behaviour = true;
    return o;
  }
  // A dial of addresses without an expected peer (the address's /p2p component still counts).
  static DialOpts unknown_peer(std::vector<Multiaddr> addrs) {
    DialOpts o;
    o.addresses = std::move(addrs);
    o.condition = PeerCondition::Always;
    return o;
  }
};

struct DialError {
  enum class Kind {
    LocalPeerId,             // the dial reached this node itself; `endpoint`
    NoAddresses,             // nothing left to dial
    DialPeerConditionFalse,  // `condition` did not hold
    Aborted,                 // the pending attempt was aborted
    WrongPeerId,             // the remote proved `obtained` instead of the peer dialled; `endpoint`
    Denied,                  // a behaviour refused the connection; `cause`
    Transport,               // every address failed; `transport_errors` in the order tried
  };
  DialError() = default;
  explicit DialError(Kind k) : kind(k) {}

  Kind kind = Kind::NoAddresses;
  std::optional<Endpoint> endpoint;
  PeerCondition condition = PeerCondition::DisconnectedAndNotDialing;
  std::optional<PeerId> obtained;
  std::optional<Error> cause;
  std::vector<std::pair<Multiaddr, Error>> transport_errors;

  std::string message() const;  // display text
};

const char* kind_name(DialError::Kind k);

std::ostream& operator<<(std::ostream& os, ConnectionId id);  // ConnectionId(3)
std::ostream& operator<<(std::ostream& os, ListenerId id);    // ListenerId(1)
std::ostream& operator<<(std::ostream& os, const DialerEndpoint& e);
std::ostream& operator<<(std::ostream& os, const ListenerEndpoint& e);
std::ostream& operator<<(std::ostream& os, const Endpoint& e);
std::ostream& operator<<(std::ostream& os, PeerCondition c);
std::ostream& operator<<(std::ostream& os, const DialOpts& o);
std::ostream& operator<<(std::ostream& os, const DialError& e);

// Printed-form helpers shared by the swarm's types.
template <class T>
std::string to_debug_string(const T& v) {
  std::ostringstream os;
  os << v;
  return os.str();
}
template <class T>
void write_list(std::ostream& os, const std::vector<T>& v) {
  os << '[';
  for (size_t i = 0; i < v.size(); ++i) os << (i ? ", " : "") << v[i];
  os << ']';
}
template <class T>
void write_optional(std::ostream& os, const std::optional<T>& v) {
  if (v) os << "Some(" << *v << ')';
  else os << "None";
}

}  // namespace libp2p::swarm

template <>
struct std::hash<libp2p::swarm::ConnectionId> {
  size_t operator()(libp2p::swarm::ConnectionId id) const noexcept { return std::hash<uint64_t>{}(id.value); }
};
