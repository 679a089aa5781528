// mDNS peer discovery (libp2p discovery/mdns over RFC 6762), IPv4 only.
//
// One UDP socket per IPv4 interface that is up and multicast-capable, each bound to
// 0.0.0.0:5353 (SO_REUSEADDR and SO_REUSEPORT, so several services share the port), joined to
// 224.0.0.251 on that interface alone, sending through it, with multicast loop on so services on
// one host hear each other and themselves. An interface watcher reads the interfaces every
// `interface_poll`; interfaces that appear get a socket and a query, ones that disappear lose it.
//
// The service queries at start and every `query_interval`, answers every peer query with the
// addresses the address source gives that are usable on the interface the query came in on
// (0.0.0.0 becomes the interface's addresses, loopback only on loopback), and keeps the
// addresses other peers announce until the lifetime of their record ends, when it reports them
// expired. A record with TTL 0 withdraws its addresses at once. Datagrams from outside the
// interface's subnets are dropped, and so are loopback addresses announced over a non-loopback
// interface. Answers on one interface are at least kMinResponseGap apart (a query within the gap
// is answered when it ends), and new listen addresses can be announced unasked (announce_now).
// The first query (at start, and on an interface that appears) asks for unicast answers (RFC
// 6762 5.4); such a query within the gap is also answered at once by unicast, and by multicast
// when the gap ends, since on a host where several services share the port a unicast answer
// may reach a neighbour of the asker. An answer without addresses does not start the gap.
//
// Threading: the service runs on a strand of the executor it is given; the event handler is
// called there. addresses_of_peer may be called from any thread. After stop() (or destruction)
// returns, the handler is not running and is never called again.
#pragma once

#include <asio/any_io_executor.hpp>
#include <chrono>
#include <functional>
#include <memory>

#include "libp2p/discovery/mdns_packet.hpp"
#include "libp2p/discovery/mdns_event.hpp"

namespace libp2p::mdns {

using Clock = std::chrono::steady_clock;

struct Config {
  std::chrono::seconds ttl{360};  // lifetime of the records we announce
  std::chrono::seconds query_interval{300};
  bool enable_ipv6 = false;  // IPv6 is not implemented: true is refused at creation
  std::chrono::milliseconds interface_poll{3000};
  // The time that record lifetimes and the query schedule are measured in; steady_clock::now
  // when empty. Tests run it faster to shorten lifetimes they cannot set (a foreign peer's TTL).
  std::function<Clock::time_point()> clock;
};

using AddressSource = std::function<std::vector<Multiaddr>()>;
using EventHandler = std::function<void(MdnsEvent)>;

class Service {
 public:
  static constexpr size_t kMaxPeers = 1024;             // discovered peers kept
  static constexpr size_t kMaxAddressesPerPeer = 32;    // addresses kept per discovered peer
  static constexpr size_t kMaxInterfaces = 64;          // sockets opened
  static constexpr std::chrono::seconds kMinResponseGap{1};  // per interface, RFC 6762 6
  static constexpr std::chrono::milliseconds kTick{250};     // lifetimes and schedule are checked this often

  // Fails when the interfaces cannot be read (the watcher cannot start) or the config is unusable.
  static Result<std::unique_ptr<Service>> create(asio::any_io_executor ex, PeerId local, Config config,
                                                 AddressSource addresses, EventHandler on_event);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  void stop();
  // The unexpired addresses a peer announced, for dialling it.
  std::vector<Multiaddr> addresses_of_peer(const PeerId& peer) const;
  // Every unexpired (peer, address) known now.
  std::vector<std::pair<PeerId, Multiaddr>> known_peers() const;
  // Names of the interfaces that have a socket now.
  std::vector<std::string> interfaces() const;
  // Sends a peer query on every interface now (besides the periodic ones).
  void query_now();
  // Announces our addresses on every interface without being asked (RFC 6762 8.3), as soon as
  // the gap since the last answer there allows: for when the addresses change.
  void announce_now();

  struct Impl;

 private:
  explicit Service(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// The addresses to announce on an interface with the given IPv4 addresses (each with its
// netmask): unspecified addresses expanded to the interface's, loopback ones only on a loopback
// interface, other IPv4 addresses only within one of the interface's subnets, relayed
// (p2p-circuit) and DNS addresses as they are, IPv6 ones left out. Exposed for tests.
struct InterfaceAddress {
  uint32_t address = 0;  // host byte order
  uint32_t netmask = 0;
};
std::vector<Multiaddr> addresses_for_interface(const std::vector<Multiaddr>& listen, bool loopback,
                                               const std::vector<InterfaceAddress>& own);
// Whether a datagram from `source` (host byte order) came from the link of an interface: from
// within one of its subnets, or from 127/8 on loopback. Others are dropped unread (RFC 6762 11),
// so a host elsewhere can neither plant peers nor have answers reflected at someone else.
bool on_link(uint32_t source, bool loopback, const std::vector<InterfaceAddress>& own);

}  // namespace libp2p::mdns
