// Swarm: the owner of a node's connections. It listens (on every address some transport of its
// host can listen on), dials with options that behaviours may extend, keeps the established
// connections (closing idle ones), routes inbound streams to the behaviours and reports
// everything as events, in order. Swarm<C> is the swarm over the composition C
// (swarm/composed.hpp); SwarmBase is everything that does not depend on C.
//
// Threading: the swarm lives on one strand (`Swarm::Executor`). Every public method must be
// called on that strand; the swarm's own tasks post their state changes onto it, so callers need
// no locks. Destroy the swarm on the strand too, or after its io_context stopped.
//
// Dial, as a state machine per ConnectionId (all transitions on the strand):
//   requested -> [condition false | denied | no addresses]  -> failed at once (DialFailure to behaviours)
//             -> pending (up to SwarmConfig::dial_concurrency addresses tried at once, in list
//                order; the first connection wins and the other attempts are cancelled)
//             -> established | failed (Transport, WrongPeerId, LocalPeerId) | aborted
//                (disconnect_peer_id, stop)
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

#include <asio/co_spawn.hpp>
#include <deque>

#include "libp2p/swarm/behaviour.hpp"
#include "libp2p/swarm/composed.hpp"

namespace libp2p::swarm {

struct SwarmConfig {
  // A connection with no open streams and no behaviour keeping it is closed after this long.
  std::chrono::milliseconds idle_connection_timeout{10000};
  // Transport, upgrade (upgrade_timeout, 10 s) and identify settings.
  HostConfig host;
  // Receives each diagnostic line, newline included. Empty: written to stdout under a lock of
  // this library's own; an application with its own stdout lock plugs in its printer here.
  std::function<void(std::string_view)> print;
  // Addresses of one dial tried at the same time.
  size_t dial_concurrency = 5;
  // Non-zero: a dial with both direct TCP addresses and others tries the TCP ones first, and the
  // others only once this long has passed since it began without a connection. QUIC's handshake
  // finishes first and would win every race, where on a local link TCP moves the data for less.
  std::chrono::milliseconds tcp_head_start{0};
};

// A dial that goes on reports the id its connection (or its failure) will carry.
using DialResult = libp2p::expected<ConnectionId, DialError>;

namespace detail {
// Where the next behaviour event sits in the swarm's order; the typed swarm keeps the events.
struct BehaviourEventSlot {};
}  // namespace detail
using CoreEvent = SwarmEventOf<detail::BehaviourEventSlot>;

class SwarmBase {
 public:
  using Executor = asio::strand<asio::any_io_executor>;

  ~SwarmBase();
  SwarmBase(SwarmBase&&) noexcept;
  SwarmBase& operator=(SwarmBase&&) noexcept;

  const Executor& executor() const;
  const PeerId& local_peer_id() const;
  const SwarmConfig& config() const;

  // Starts listening; NewListenAddr events follow (one per interface address for 0.0.0.0 / ::).
  // An address no transport can listen on fails with a text saying so.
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

  // Called on the strand each time an event is queued, possibly from inside a swarm call or a
  // behaviour hook: post the draining of poll_event() to the strand rather than drain inline.
  void set_waker(std::function<void()> waker);

  Host& host();
  // Closes listeners and connections and aborts dials; the swarm reports nothing afterwards.
  void stop();

 protected:
  SwarmBase(Executor ex, Ed25519KeyPair identity, SwarmConfig cfg);
  // Hands the behaviours (owned by the caller, in order) to the swarm; called once.
  void attach(std::vector<NetworkBehaviour*> behaviours);
  std::optional<CoreEvent> poll_core_event();
  // On the strand: waits until an event is queued or the swarm stopped; false when stopped.
  Task<bool> wait_core_event();
  // Queues a behaviour event's place in the order after `store` kept the event; returns false
  // (without calling `store`) once the swarm has stopped. Strand only.
  static bool queue_behaviour_event(const std::weak_ptr<SwarmCore>& core, const std::function<void()>& store);
  std::weak_ptr<SwarmCore> core_ref() const { return core_; }

 private:
  std::shared_ptr<SwarmCore> core_;
};

template <class C>
class Swarm : public SwarmBase {
 public:
  using Composition = C;
  using BehavioursEvent = typename C::Event;
  using Event = SwarmEventOf<BehavioursEvent>;

  // Throws std::runtime_error when one of the host's transports cannot be made.
  Swarm(Executor ex, Ed25519KeyPair identity, C behaviours, SwarmConfig cfg = {})
      : SwarmBase(std::move(ex), std::move(identity), std::move(cfg)),
        composed_(std::make_unique<C>(std::move(behaviours))),
        pending_(std::make_shared<std::deque<BehavioursEvent>>()) {
    std::weak_ptr<SwarmCore> core = core_ref();
    std::weak_ptr<std::deque<BehavioursEvent>> pending = pending_;
    composed_->install_sinks([&]<class B>() {
      return [core, pending](typename B::Event ev) {
        (void)SwarmBase::queue_behaviour_event(core, [&] {
          if (auto q = pending.lock()) q->push_back(BehavioursEvent{swarm::BehaviourEvent<B>{std::move(ev)}});
        });
      };
    });
    attach(composed_->list());
  }
  ~Swarm() { stop(); }  // before the behaviours go
  Swarm(Swarm&&) noexcept = default;
  Swarm& operator=(Swarm&&) noexcept = default;

  template <class B>
  B& behaviour() {
    return composed_->template get<B>();
  }

  // The next queued event, in order, without waiting.
  std::optional<Event> poll_event() {
    auto ev = poll_core_event();
    if (!ev) return std::nullopt;
    return std::visit(
        [&](auto&& e) -> Event {
          using E = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<E, detail::BehaviourEventSlot>) {
            auto b = std::move(pending_->front());
            pending_->pop_front();
            return Event{std::in_place_index<0>, std::move(b)};
          } else {
            return Event{std::move(e)};
          }
        },
        std::move(*ev));
  }
  // Waits for the next event; may be awaited from any executor (tests).
  Task<Event> next_event() {
    auto ev = co_await asio::co_spawn(executor(), next_on_strand(this), asio::use_awaitable);
    if (!ev) throw std::runtime_error("swarm stopped");
    co_return std::move(*ev);
  }

 private:
  static Task<std::optional<Event>> next_on_strand(Swarm* self) {
    auto waiting = self->wait_core_event();  // a named task: g++ 12 and temporaries in co_await
    const bool ready = co_await std::move(waiting);
    if (!ready) co_return std::nullopt;
    co_return self->poll_event();
  }
  std::unique_ptr<C> composed_;
  std::shared_ptr<std::deque<BehavioursEvent>> pending_;
};

// Writes `line` to stdout in one call, under a process-wide lock of this library.
void print_to_stdout(std::string_view line);

}  // namespace libp2p::swarm

namespace libp2p {
using swarm::Swarm;
using swarm::Composed;
}
