// Bounds on inbound connections, so that one host, or many made-up peer ids, cannot take every
// descriptor and every slot of a node (the limits libp2p's connection-limit behaviour offers,
// plus per-address bounds, since peer ids cost an attacker nothing and addresses do).
//
//   pending: an accepted connection whose set-up (security, multiplexing; a QUIC handshake)
//            has not finished; each holds a descriptor or a connection's state for up to the
//            set-up deadline. Bounded by the transport that accepts it, per remote IP address,
//            per /24 (IPv4) or /64 (IPv6) prefix and in total. Beyond an address's or a
//            prefix's share a new one is refused at once; at the total, the set-up that has
//            received nothing for the longest time is closed to make room for it.
//   established inbound: bounded in total, per remote IP address and, counting both
//            directions, per peer; an upgraded connection beyond them is closed and reported as
//            an IncomingConnectionError.
#pragma once

#include <asio/ip/address.hpp>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "libp2p/core/multiaddr.hpp"

namespace libp2p {

inline constexpr size_t kMaxPendingInbound = 256;
inline constexpr size_t kMaxPendingInboundPerAddress = 8;
// Four addresses' worth: one network of many addresses (a /24 an attacker rents, say) holds an
// eighth of the total at most.
inline constexpr size_t kMaxPendingInboundPerPrefix = 32;
inline constexpr size_t kMaxEstablishedInbound = 128;
inline constexpr size_t kMaxEstablishedInboundPerAddress = 16;
inline constexpr size_t kMaxEstablishedPerPeer = 4;

struct ConnectionLimits {
  size_t max_pending_inbound = kMaxPendingInbound;
  size_t max_pending_inbound_per_address = kMaxPendingInboundPerAddress;
  size_t max_pending_inbound_per_prefix = kMaxPendingInboundPerPrefix;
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

// The network an address belongs to for the per-prefix bounds: its /24 for IPv4 (IPv4-mapped
// IPv6 included), its /64 for IPv6, the rest of the address zeroed.
asio::ip::address address_prefix(const asio::ip::address& address);

// The pending set-ups of accepted connections, per remote address and prefix. Thread-safe; the
// tickets it hands out may outlive it.
class PendingInbound {
  struct State;

 public:
  // One admitted set-up. Dropping the ticket ends it (it no longer counts).
  class Slot {
   public:
    ~Slot();
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    // Something arrived from the peer: the set-up is not idle.
    void touch();
    // Done setting up but still counted (a QUIC connection not yet taken): never evicted.
    void settle();

   private:
    friend class PendingInbound;
    Slot(std::shared_ptr<State> st, asio::ip::address address, std::function<void()> evict);
    std::shared_ptr<State> st_;
    const asio::ip::address address_, prefix_;
    std::function<void()> evict_;
    std::atomic<int64_t> last_activity_;  // steady clock, nanoseconds
    std::atomic<bool> settled_{false};
    bool counted_ = true;  // under the state's mutex
  };
  using Ticket = std::shared_ptr<Slot>;

  PendingInbound(size_t max_total, size_t max_per_address, size_t max_per_prefix = kMaxPendingInboundPerPrefix);

  // Admits one more set-up from `address`, or refuses it (null) beyond the address's or its
  // prefix's share. At the total, the set-up idle longest (by its last touch) that has not settled
  // is evicted to make room: it stops counting and its `evict` is called, outside any lock of
  // ours; no such set-up: refused. `evict` must be quick and safe from any thread (it posts the
  // close to where the set-up runs).
  Ticket admit(const asio::ip::address& address, std::function<void()> evict);
  size_t total() const;

 private:
  std::shared_ptr<State> st_;
};

}  // namespace libp2p
