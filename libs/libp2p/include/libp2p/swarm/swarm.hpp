// Swarm: the owner of a node's connections. It listens, dials with options that behaviours may
// extend, keeps the established connections (closing idle ones), routes inbound streams to the
// behaviours and reports everything as SwarmEvents, in order.
//
// Threading: the swarm lives on one strand (`Swarm::Executor`). Every public method must be
// called on that strand; the swarm's own tasks post their state changes onto it, so callers need
// no locks. Destroy the swarm on the strand too, or after its io_context stopped.
//
// Dial, as a state machine per ConnectionId (all transitions on the strand):
//   requested -> [condition false | denied | no addresses]  -> failed at once (DialFailure to behaviours)
//             -> pending (addresses tried one after another) -> established | failed (Transport,
//                WrongPeerId, LocalPeerId) | aborted (disconnect_peer_id, stop)
// Diagnostic lines go through SwarmConfig::print as each step is taken:
//   "Is dialing: {}  ---  Is connected: {}" (peer named, condition DisconnectedAndNotDialing),
//   "Lip2p patch: Addresses from opts: [..]", "Lip2p patch: extending addresses by: [..]" or
//   "Lip2p patch: Not extending addresses", "Lip2p patch: Unique addresses: {..}", and
//   "Lip2p dial aborted" when a pending attempt is aborted.
#pragma once

#include <asio/strand.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "libp2p/swarm/behaviour.hpp"

namespace libp2p::swarm {

struct SwarmConfig {
  // A connection with no open streams and no behaviour keeping it is closed after this long.
  std::chrono::milliseconds idle_connection_timeout{10000};
  // Transport, upgrade (upgrade_timeout, 10 s) and identify settings.
  HostConfig host;
  // Receives each diagnostic line, newline included. Empty: written to stdout under a lock of
  // this library's own; an application with its own stdout lock plugs in its printer here.
  std::function<void(std::string_view)> print;
};

using DialResult = libp2p::expected<void, DialError>;

class Swarm {
 public:
  using Executor = asio::strand<asio::any_io_executor>;

  Swarm(Executor ex, Ed25519KeyPair identity, std::vector<std::unique_ptr<NetworkBehaviour>> behaviours,
        SwarmConfig cfg = {});
  ~Swarm();
  Swarm(Swarm&&) noexcept;
  Swarm& operator=(Swarm&&) noexcept;

  const Executor& executor() const;
  const PeerId& local_peer_id() const;
  const SwarmConfig& config() const;

  // Starts listening; NewListenAddr events follow (one per interface address for 0.0.0.0 / ::).
  // Only /ip4|ip6/../tcp/.. is supported: other addresses fail with a text saying so.
  Result<ListenerId> listen_on(const Multiaddr& addr);
  // Stops a listener; ExpiredListenAddr for each of its addresses, then ListenerClosed.
  bool remove_listener(ListenerId id);
  std::vector<Multiaddr> listeners() const;  // every current listen address

  // Starts a dial. An error is returned when the dial cannot go on at all (condition false,
  // denied, no addresses); the behaviours are told of it too. Later failures arrive as
  // OutgoingConnectionError.
  DialResult dial(DialOpts opts);

  std::vector<Multiaddr> external_addresses() const;
  void add_external_address(Multiaddr addr);  // confirmed: ExternalAddrConfirmed
  void remove_external_address(const Multiaddr& addr);

  size_t connected_peers() const;  // number of peers with at least one connection
  std::vector<PeerId> connected_peer_ids() const;
  bool is_connected(const PeerId& peer) const;
  bool is_dialing(const PeerId& peer) const;
  // Closes every connection to the peer and aborts pending dials to it; false when there was none.
  bool disconnect_peer_id(const PeerId& peer);

  size_t behaviour_count() const;
  NetworkBehaviour& behaviour(size_t index);
  template <class T>
  T& behaviour(size_t index) {
    return dynamic_cast<T&>(behaviour(index));  // a wrong type is a programming error: std::bad_cast
  }

  // The next queued event, in order, without waiting.
  std::optional<SwarmEvent> poll_event();
  // Called on the strand each time an event is queued, possibly from inside a swarm call or a
  // behaviour hook: post the draining of poll_event() to the strand rather than drain inline.
  void set_waker(std::function<void()> waker);
  // Waits for the next event; may be awaited from any executor (tests).
  Task<SwarmEvent> next_event();

  Host& host();
  // Closes listeners and connections and aborts dials; the swarm reports nothing afterwards.
  void stop();

 private:
  std::shared_ptr<SwarmCore> core_;
};

// Writes `line` to stdout in one call, under a process-wide lock of this library.
void print_to_stdout(std::string_view line);

}  // namespace libp2p::swarm

namespace libp2p {
using swarm::Swarm;
}
