// The behaviour interface: what a protocol or discovery mechanism plugs into the swarm.
//
// Every hook is called on the swarm's executor (a strand), in the order of the swarm's behaviour
// list; none may block. A behaviour talks back through the SwarmContext it is given by
// `attach`, which stays valid as long as the swarm. Work a behaviour does off the strand (stream
// I/O) comes back with `SwarmContext::post`.
//
// Hooks in the life of a connection:
//   dial:     handle_pending_outbound_connection (may add addresses or deny) -> attempt ->
//             handle_established_outbound_connection (may deny) -> on_swarm_event(ConnectionEstablished)
//             or on_swarm_event(DialFailure)
//   accept:   handle_pending_inbound_connection (may deny) -> upgrade ->
//             handle_established_inbound_connection (may deny) -> on_swarm_event(ConnectionEstablished)
//             or on_swarm_event(ListenFailure)
//   streams:  on_inbound_stream for each inbound stream negotiated to one of inbound_protocols();
//             outbound streams through SwarmContext::connection(id)->open_stream(...)
//   end:      on_swarm_event(ConnectionClosed)
// A denial (an error from a hook) closes the connection and fails the dial with Denied.
//
// A behaviour has its own event type: derive from Behaviour<E> and call emit(E). The composition
// the behaviour belongs to (swarm/composed.hpp) delivers it to the swarm's owner as
// BehaviourEvent<YourBehaviour>, in the swarm's event order.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/strand.hpp>
#include <functional>
#include <memory>
#include <string_view>

#include "libp2p/host/host.hpp"
#include "libp2p/swarm/events.hpp"
#include "libp2p/swarm/types.hpp"

namespace libp2p::swarm {

namespace from_swarm {
struct ConnectionEstablished {
  PeerId peer;
  ConnectionId connection_id;
  Endpoint endpoint;
  size_t other_established = 0;  // connections to the peer besides this one
};
struct ConnectionClosed {
  PeerId peer;
  ConnectionId connection_id;
  Endpoint endpoint;
  size_t remaining_established = 0;
};
struct DialFailure {
  std::optional<PeerId> peer;
  ConnectionId connection_id;
  DialError error;
};
struct ListenFailure {  // an accepted connection failed its upgrade or was denied
  ConnectionId connection_id;
  Multiaddr local_addr;
  Multiaddr send_back_addr;
  Error error;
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
}  // namespace from_swarm

using FromSwarm = std::variant<from_swarm::ConnectionEstablished, from_swarm::ConnectionClosed, from_swarm::DialFailure,
                               from_swarm::ListenFailure, from_swarm::NewListenAddr, from_swarm::ExpiredListenAddr,
                               from_swarm::ListenerClosed, from_swarm::NewExternalAddrCandidate,
                               from_swarm::ExternalAddrConfirmed, from_swarm::ExternalAddrExpired,
                               from_swarm::NewExternalAddrOfPeer>;

class SwarmCore;

// The swarm as one behaviour sees it. Requests that change the swarm (dial, close) are carried
// out after the current hook returns, in the order made; events are queued at once. A task may
// keep the context (share()) beyond the swarm's life: once the swarm is gone, posts are dropped,
// queries answer empty and host() is nullptr.
class SwarmContext : public std::enable_shared_from_this<SwarmContext> {
 public:
  const PeerId& local_peer_id() const;
  asio::any_io_executor executor() const;     // the swarm's strand
  asio::any_io_executor io_executor() const;  // the strand's underlying executor, for stream I/O
  // Runs `fn` on the swarm's strand unless the swarm is gone by then.
  void post(std::function<void()> fn) const;
  // Dials as Swarm::dial does; a dial that goes on is reported as Dialing, one that cannot go on
  // only to the behaviours (on_swarm_event DialFailure).
  void dial(DialOpts opts) const;
  // Closes the given connection of the peer, or all of them.
  void close_connection(const PeerId& peer, std::optional<ConnectionId> id = std::nullopt) const;
  void new_external_addr_candidate(Multiaddr a) const;
  void external_addr_confirmed(Multiaddr a) const;
  void external_addr_expired(Multiaddr a) const;
  void new_external_addr_of_peer(PeerId p, Multiaddr a) const;

  // Established connections: nullptr when `id` is not (or no longer) one.
  std::shared_ptr<Connection> connection(ConnectionId id) const;
  std::vector<ConnectionId> connections_of(const PeerId& peer) const;
  bool is_connected(const PeerId& peer) const;
  std::vector<Multiaddr> listen_addresses() const;
  std::vector<Multiaddr> external_addresses() const;
  std::shared_ptr<Host> host() const;
  std::shared_ptr<const SwarmContext> share() const { return shared_from_this(); }
  // Writes one diagnostic line (with its "\n") through the swarm's line printer.
  void print(std::string_view line) const;

 private:
  friend class SwarmCore;
  SwarmContext(std::weak_ptr<SwarmCore> core, asio::strand<asio::any_io_executor> strand, PeerId local)
      : core_(std::move(core)), strand_(std::move(strand)), local_peer_(std::move(local)) {}
  std::shared_ptr<SwarmCore> core() const;
  std::weak_ptr<SwarmCore> core_;
  asio::strand<asio::any_io_executor> strand_;
  PeerId local_peer_;
};

class NetworkBehaviour {
 public:
  virtual ~NetworkBehaviour() = default;

  // Called once, before any other hook.
  virtual void attach(SwarmContext& ctx) { ctx_ = &ctx; }

  // Protocols this behaviour serves on inbound streams; fixed once attached. Identify announces them.
  virtual std::vector<std::string> inbound_protocols() const { return {}; }
  // An inbound stream negotiated to `protocol` on an established connection. The behaviour owns it.
  virtual void on_inbound_stream(const PeerId& peer, ConnectionId id, const std::string& protocol,
                                 std::shared_ptr<MuxedStream> stream) {
    (void)peer, (void)id, (void)protocol;
    stream->reset();
  }

  // Addresses to add to a dial (used only when the dial allows extending), or an error to deny it.
  virtual Result<std::vector<Multiaddr>> handle_pending_outbound_connection(ConnectionId id,
                                                                            const std::optional<PeerId>& peer,
                                                                            const std::vector<Multiaddr>& addresses) {
    (void)id, (void)peer, (void)addresses;
    return std::vector<Multiaddr>{};
  }
  virtual Result<void> handle_pending_inbound_connection(ConnectionId id, const Multiaddr& local_addr,
                                                         const Multiaddr& send_back_addr) {
    (void)id, (void)local_addr, (void)send_back_addr;
    return {};
  }
  virtual Result<void> handle_established_inbound_connection(ConnectionId id, const PeerId& peer,
                                                             const Multiaddr& local_addr,
                                                             const Multiaddr& send_back_addr) {
    (void)id, (void)peer, (void)local_addr, (void)send_back_addr;
    return {};
  }
  virtual Result<void> handle_established_outbound_connection(ConnectionId id, const PeerId& peer,
                                                              const Multiaddr& addr) {
    (void)id, (void)peer, (void)addr;
    return {};
  }

  virtual void on_swarm_event(const FromSwarm& ev) { (void)ev; }

  // True while the behaviour needs the connection (requests in flight, answers owed): an idle
  // connection is one without open streams for which every behaviour answers false.
  virtual bool connection_keep_alive(ConnectionId id) const {
    (void)id;
    return false;
  }

 protected:
  SwarmContext* ctx_ = nullptr;
};

// The event-carrying base of behaviours: E is what the behaviour reports to the swarm's owner.
template <class E>
class Behaviour : public NetworkBehaviour {
 public:
  using Event = E;
  using EventSink = std::function<void(E)>;

  // Set once by the composition, before attach. The sink queues on the swarm's strand and drops
  // events once the swarm has stopped.
  void set_event_sink(EventSink sink) { *sink_ = std::move(sink); }

 protected:
  // Call on the swarm's strand.
  void emit(E ev) const {
    if (*sink_) (*sink_)(std::move(ev));
  }
  // For tasks that emit later (through SwarmContext::post): the sink stays usable after the
  // behaviour is gone, when it drops what it is given.
  std::shared_ptr<const EventSink> event_sink() const { return sink_; }

 private:
  std::shared_ptr<EventSink> sink_ = std::make_shared<EventSink>();
};

// The event type of a behaviour that reports nothing.
struct NoEvent {};
inline std::ostream& operator<<(std::ostream& os, NoEvent) { return os << "NoEvent"; }

}  // namespace libp2p::swarm
