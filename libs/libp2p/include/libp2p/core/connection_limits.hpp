// Bounds on inbound connections, so that one host, or many made-up peer ids, cannot take every
// descriptor and every slot of a node (the limits libp2p's connection-limit behaviour offers,
// plus per-address bounds, since peer ids cost an attacker nothing and addresses do).
//
//   pending: an accepted connection whose set-up (security, multiplexing) has not finished;
//            each holds a descriptor for up to the set-up deadline. Bounded by the transport
//            that accepts it, in total and per remote IP address; the excess is closed at once.
//   established inbound: bounded in total, per remote IP address and, counting both
//            directions, per peer; an upgraded connection beyond them is closed and reported as
//            an IncomingConnectionError.
#pragma once

#include <asio/ip/address.hpp>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "libp2p/core/multiaddr.hpp"

namespace libp2p {

inline constexpr size_t kMaxPendingInbound = 256;
inline constexpr size_t kMaxPendingInboundPerAddress = 8;
inline constexpr size_t kMaxEstablishedInbound = 128;
inline constexpr size_t kMaxEstablishedInboundPerAddress = 16;
inline constexpr size_t kMaxEstablishedPerPeer = 4;

struct ConnectionLimits {
  size_t max_pending_inbound = kMaxPendingInbound;
  size_t max_pending_inbound_per_address = kMaxPendingInboundPerAddress;
  size_t max_established_inbound = kMaxEstablishedInbound;
  size_t max_established_inbound_per_address = kMaxEstablishedInboundPerAddress;
  size_t max_established_per_peer = kMaxEstablishedPerPeer;
};

// Counts of the established connections an inbound one would join.
struct EstablishedCounts {
  size_t inbound = 0;               // inbound connections in all
  size_t inbound_from_address = 0;  // inbound connections from the new one's IP address
  size_t with_peer = 0;             // connections with the new one's peer, either direction
};

// The IP address component of a direct connection's remote address (what the per-address
// limits count), or none: a relayed circuit, or an address without IP.
std::optional<MultiaddrComponent> remote_ip_component(const Multiaddr& remote);

// Why a new inbound connection must be refused, or none when it fits.
std::optional<std::string> established_inbound_denial(const ConnectionLimits& limits, const EstablishedCounts& counts);

// The pending set-ups of accepted connections, per remote address. Thread-safe.
class PendingInbound {
 public:
  PendingInbound(size_t max_total, size_t max_per_address) : max_total_(max_total), max_per_address_(max_per_address) {}

  // Admits one more upgrade from `address`, or refuses it when either bound is reached.
  bool admit(const asio::ip::address& address);
  void done(const asio::ip::address& address);
  size_t total() const;

 private:
  const size_t max_total_;
  const size_t max_per_address_;
  mutable std::mutex mu_;
  size_t total_ = 0;
  std::map<asio::ip::address, size_t> per_address_;
};

}  // namespace libp2p
