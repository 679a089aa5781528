// Swarm events of both swarms ("local-network" and "internet"): mostly log lines; an mDNS
// discovery at a direct address starts sending the peer's pending files, and in internet mode
// mDNS discoveries and expiries add peers to and remove them from the Kademlia routing table.
// Events of the two application protocols go to their handlers. The handlers are templates over
// the swarm type, whose events differ only in their behaviour events.
#include "library/p2p_node/event_loop/swarm_events.hpp"

#include <sstream>
#include <utility>

#include "libp2p/swarm/types.hpp"
#include "library/logging/log.hpp"
#include "library/p2p_node/event_loop/event_loop.hpp"
#include "library/p2p_node/event_loop/file_sending.hpp"
#include "library/p2p_node/event_loop/node_swarm_event.hpp"
#include "library/p2p_node/event_loop/hole_punch.hpp"
#include "library/p2p_node/event_loop/peer_lookup.hpp"
#include "library/p2p_node/event_loop/relay_policy.hpp"
#include "library/p2p_node/event_loop/session_establishment.hpp"
#include "library/runtime/spawn.hpp"

namespace dropnote {
namespace {
namespace sw = libp2p::swarm;

constexpr std::string_view kTarget = "dropnote_be::library::p2p_node::event_loop";
constexpr std::string_view kBehaviourTarget = "dropnote_be::library::p2p_node::event_loop::handle_behavior_event";

// Gives handlers one short name for the swarm library's debug text, whatever the value's type.
template <class T>
std::string dbg(const T& v) {
  return sw::to_debug_string(v);
}
std::string dbg_peer(const libp2p::PeerId& p) { return dbg(p); }

template <class S>
typename S::Event& event_of(const NodeSwarmEventPtr& e) {
  // The event holds either swarm's event in one variant, and std::get throws if S names the other
  // swarm; spawn_swarm_event_handler chooses S to match. The reference is mutable although the
  // pointer is const, which lets handlers move payloads out, and it is valid only while the event
  // is held.
  return std::get<typename S::Event>(e->event);
}


std::string dbg_transport_errors(const std::vector<std::pair<libp2p::Multiaddr, libp2p::Error>>& errors) {
  std::ostringstream os;
  os << '[';
  // Two failed addresses print as "[(addr1, error1), (addr2, error2)]": the separator is written
  // before each entry but the first. An empty list gives "[]".
  for (std::size_t i = 0; i < errors.size(); ++i) os << (i ? ", " : "") << '(' << errors[i].first << ", " << errors[i].second << ')';
  os << ']';
  return os.str();
}

// A p2p-circuit component anywhere in the address means that the connection runs through a relay,
// as in ".../p2p/<relay>/p2p-circuit". Such an address says nothing about the peer being on the
// local network.
bool is_relayed(const libp2p::Multiaddr& a) {
  for (const auto& c : a.components())
    if (c.code == libp2p::proto::kP2pCircuit) return true;
  return false;
}

void log_outgoing_connection_error(const sw::OutgoingConnectionError& e) {
  const log::Logger log(kTarget);
  const auto& err = e.error;
  using K = sw::DialError::Kind;
  // The level follows how much a failure tells: dials that were skipped or given up are trace
  // lines, dials that went wrong are warnings, and dialling oneself is an error. There is no
  // default case, so a kind not listed here logs nothing.
  switch (err.kind) {
    case K::LocalPeerId:
      log.error("Dialled self on endpoint {}", err.endpoint ? dbg(*err.endpoint) : std::string("None"));
      break;
    case K::NoAddresses:
      log.warn("No addresses to dial");
      break;
    // The dial was not attempted because its condition on the peer did not hold, for example that
    // no connection exists yet.
    case K::DialPeerConditionFalse:
      log.trace("Dial peer condition false: {}", dbg(err.condition));
      break;
    case K::Aborted:
      log.trace("Dial aborted");
      break;
    // The remote end proved a different identity from the one dialled; the obtained id tells who
    // answered there.
    case K::WrongPeerId:
      log.warn("Wrong peer id: {} {}", err.obtained ? dbg_peer(*err.obtained) : std::string("None"),
               err.endpoint ? dbg(*err.endpoint) : std::string("None"));
      break;
    case K::Denied:
      log.warn("Dial denied: {}", err.cause ? dbg(*err.cause) : std::string("None"));
      break;
    case K::Transport:
      log.warn("Transport error: {}", dbg_transport_errors(err.transport_errors));
      break;
  }
}

template <class S>
asio::awaitable<void> handle_outgoing_connection_error(SharedState, NodeSwarmEventPtr event) {
  // A failed dial is only logged here. Reacting to it is up to the code that needed the peer, as
  // the session handler does when its request reports a dial failure.
  log_outgoing_connection_error(std::get<sw::OutgoingConnectionError>(event_of<S>(event)));
  co_return;
}

template <class S>
asio::awaitable<void> handle_connection_established(SharedState shared, NodeSwarmEventPtr event) {
  const auto& e = std::get<sw::ConnectionEstablished>(event_of<S>(event));
  // Only the dialling side logs, but the offer below is made for connections in both directions.
  // In the local swarm, files are offered on mDNS discovery instead.
  if (sw::is_dialer(e.endpoint)) log::Logger(kTarget).trace("Established connection to {}", e.peer.to_string());
  // A peer that files wait for is within reach: offer them now rather than at the next retry.
  if constexpr (std::is_same_v<S, PublicSwarm>) spawn_offer_pending_files(shared, e.peer);
  co_return;
}

template <class S>
asio::awaitable<void> handle_new_listen_addr(SharedState shared, NodeSwarmEventPtr event) {
  // Copied out as text, because the closure below runs later on the event loop and must not depend
  // on the event.
  auto address = std::get<sw::NewListenAddr>(event_of<S>(event)).address.to_string();
  // The log line needs the node's own peer id, which is read from the swarm and therefore on the
  // event loop. The result is the listen address with the id appended, the form another peer can
  // dial.
  run_on_event_loop(shared->inner_event_sender, [address = std::move(address)](EventLoop& loop) {
    log::Logger(kTarget).trace("Local node is listening on {}/p2p/{}", address, loop.swarm->local_peer_id().to_string());
  });
  co_return;
}

template <class S>
asio::awaitable<void> handle_listener_closed(SharedState shared, NodeSwarmEventPtr event) {
  const log::Logger log(kTarget);
  const auto& e = std::get<sw::ListenerClosed>(event_of<S>(event));
  std::ostringstream addresses;
  sw::write_list(addresses, e.addresses);
  // The reason is an expected value: a normal close prints "Ok(())", a failure prints its error
  // inside "Err(...)".
  log.debug("Listener closed for {} because of {}", addresses.str(),
            e.reason ? std::string("Ok(())") : "Err(" + dbg(e.reason.error()) + ")");
  const auto id = e.listener_id.value;
  shared->relay_connections.write([&](auto& relays) {
    // A relay is listened through by a listener of its own, so when that listener closes the
    // relay's entry must go too, or the node would go on counting a relay it no longer uses. An
    // ordinary listener's id matches no entry and nothing is removed.
    std::erase_if(relays, [&](const auto& kv) {
      if (kv.second.listener_id != id) return false;
      log.debug("Removed relay connection with relay {}", dbg_peer(kv.second.relay_peer_id));
      return true;
    });
  });
  co_return;
}

template <class S>
asio::awaitable<void> handle_listener_error(SharedState shared, NodeSwarmEventPtr event) {
  // Everything below serves one debug line, so without that level neither the lock is taken nor
  // the text built.
  if (!log::enabled(log::Level::Debug, kTarget)) co_return;
  const auto& e = std::get<sw::ListenerError>(event_of<S>(event));
  // Returns a copy of the relay's name, so the lock is released before the line is logged. The
  // return type is spelled out because the two returns differ in type.
  const auto relay = shared->relay_connections.read([&](const auto& relays) -> std::string {
    for (const auto& [peer, c] : relays)
      if (c.listener_id == e.listener_id.value) return peer.to_string();
    return "Non-relay listener";
  });
  log::Logger(kTarget).debug("Listener error {} for {}", dbg(e.error), relay);
}

using IdentifyEvent = sw::BehaviourEvent<libp2p::IdentifyBehaviour>;

template <class S>
asio::awaitable<void> handle_identify_event(SharedState shared, NodeSwarmEventPtr event) {
  const log::Logger log(kBehaviourTarget);
  // Unwraps three layers: the swarm's event, the behaviour's event within it, and the identify
  // payload. The payload is a reference, kept valid during the await below by the event pointer in
  // this coroutine's parameters.
  const auto& payload = std::get<IdentifyEvent>(std::get<typename S::BehavioursEvent>(event_of<S>(event))).event;
  if (const auto* sent = std::get_if<libp2p::identify::Sent>(&payload)) {
    log.trace("Identify sent info to {}", dbg_peer(sent->peer));
    co_return;
  }
  // A received identify matters only to the relay choice of a node that tests as unreachable from
  // outside; it is used for nothing else.
  if (const auto* received = std::get_if<libp2p::identify::Received>(&payload)) {
    auto handling = handle_identify_received(shared, *received);
    co_await std::move(handling);
  }
}

// Formats an optional limit, so that a reservation or circuit without one can be logged by the
// same line.
std::string dbg_limit(const std::optional<libp2p::relay::Limit>& l) {
  std::ostringstream os;
  sw::write_optional(os, l);
  return os.str();
}

asio::awaitable<void> handle_relay_event(SharedState shared, libp2p::relay::ClientEvent event) {
  const log::Logger log(kBehaviourTarget);
  namespace re = libp2p::relay::event;
  if (const auto* e = std::get_if<re::ReservationReqAccepted>(&event)) {
    log.debug("Reservation request accepted by {} with renewal {} and limit {}", dbg_peer(e->relay_peer_id),
              e->renewal ? "true" : "false", dbg_limit(e->limit));
    // The acceptance adds no entry: it only checks that the relay is already recorded. A relay
    // without an entry gets a warning and is otherwise left as it is.
    const bool known = shared->relay_connections.write([&](auto& relays) { return relays.count(e->relay_peer_id) > 0; });
    if (!known) log.warn("Reservation request accepted for unknown relay peer {}", dbg_peer(e->relay_peer_id));
  } else if (const auto* e = std::get_if<re::OutboundCircuitEstablished>(&event)) {
    log.info("Outbound circuit established to {} with limit {}", dbg_peer(e->relay_peer_id), dbg_limit(e->limit));
  } else if (const auto* e = std::get_if<re::InboundCircuitEstablished>(&event)) {
    log.info("Inbound circuit established from {} with limit {}", dbg_peer(e->src_peer_id), dbg_limit(e->limit));
  }
  co_return;
}

using AutonatEvent = sw::BehaviourEvent<libp2p::AutonatClientBehaviour>;

asio::awaitable<void> handle_autonat_event(SharedState shared, NodeSwarmEventPtr event) {
  const log::Logger log(kBehaviourTarget);
  // Reads the public swarm's event type directly instead of being a template, so it must be given
  // events of that swarm only.
  const auto& payload = std::get<AutonatEvent>(std::get<PublicSwarm::BehavioursEvent>(event_of<PublicSwarm>(event))).event;
  if (log::enabled(log::Level::Debug, kBehaviourTarget)) log.debug("Autonat event: {}", dbg(payload));
  const bool succeeded = payload.result.has_value();
  // The test is recorded and both figures are read under one write lock, so the logged rate and
  // the decision belong to the same test even when several handlers run at once.
  const auto recorded = shared->reachability.write([&](ReachabilityEstimate& r) {
    r.record_test(succeeded);
    return std::pair(r.failure_rate, r.above_threshold());
  });
  // The black-box tests of reachability read the estimate from this line.
  log.trace("Reachability failure rate: {}", recorded.first);
  const bool unreachable = recorded.second;
  // Not reachable from outside: the relays met so far are listened through now, not on their
  // next identify answer (which an open connection never sends).
  if (unreachable) {
    // Runs after each test that leaves the estimate above its threshold, not only after the one
    // that crosses it, so the call is repeated for as long as the node tests as unreachable.
    auto relaying = listen_through_known_relays(shared, event_loop_relay_starter(shared));
    co_await std::move(relaying);
  }
}

// Does its own work by logging and posting closures to the event loop, where the swarm may be
// changed. `internet` tells whether the swarm has a Kademlia routing table to keep in step.
void handle_mdns_event(const SharedState& shared, const libp2p::MdnsEvent& event, bool internet) {
  const log::Logger log(kBehaviourTarget, log::make_span(log::Level::Info, kTarget, "handle_mdns_event", nullptr));
  if (const auto* found = std::get_if<libp2p::MdnsDiscovered>(&event)) {
    // There is one entry for each address, so a peer can occur several times. Example: a peer
    // found at a direct and at a relayed address gets two closures; both add their address to
    // Kademlia in internet mode, but only the direct one marks the peer and offers files.
    for (const auto& [peer, addr] : found->peers) {
      log.debug("mDNS discovered a new peer {} on {}", peer.to_string(), addr.to_string());
      const auto span = log.child_span(log::Level::Info, "handle_discovered_peer",
                                       {{"peer_id", peer.to_string()}, {"addr", addr.to_string()}});
      // Captures by value, as the event may be gone when the loop runs the closure; the span ties
      // its log lines to this discovery.
      run_on_event_loop(shared->inner_event_sender, [shared, peer, addr, span, internet](EventLoop& loop) {
        // Comes before the relay check, so that the routing table learns relayed addresses as
        // well.
        if (internet) loop.swarm->kad_add_address(peer, addr);
        if (is_relayed(addr)) {
          log::Logger(kTarget, span).trace("Discovered relay peer {} at addr {}", peer.to_string(), addr.to_string());
          return;
        }
        // Marked before the offer: files queued after it see the mark, files queued before it
        // are offered now.
        peer_on_local_network(shared, peer, true);
        // Runs in the same closure as the mark, which keeps the two in order on the loop.
        spawn_send_pending_files(shared, peer, true);
      });
    }
  } else if (const auto* gone = std::get_if<libp2p::MdnsExpired>(&event)) {
    // One closure takes its own copy of the whole list, where discovery posts one for each entry.
    // It clears the local-network mark and, in internet mode, takes the peer out of the routing
    // table.
    run_on_event_loop(shared->inner_event_sender, [shared, peers = gone->peers, log, internet](EventLoop& loop) {
      for (const auto& [peer, addr] : peers) {
        log.debug("mDNS discover peer has expired: {}", peer.to_string());
        peer_on_local_network(shared, peer, false);
        if (internet) loop.swarm->kad_remove_peer(peer);
      }
    });
  }
}

void handle_kademlia_event(const SharedState& shared, const libp2p::kad::KadEvent& event) {
  const log::Logger log(kBehaviourTarget);
  namespace ke = libp2p::kad::event;
  // This check is separate from the chain below, so a query's progress is handled here and then
  // also reaches the debug line for other events.
  if (const auto* e = std::get_if<ke::OutboundQueryProgressed>(&event)) {
    if (e->kind == ke::QueryKind::FindPeer) {
      // The key of a FindPeer query is the id of the peer sought, in bytes. A key that is not a
      // valid peer id is skipped; an empty address list is still passed on.
      if (auto peer = libp2p::PeerId::from_bytes(e->key)) peer_lookup_done(shared, *peer, e->found_addresses);
    } else if (e->kind == ke::QueryKind::Bootstrap) {
      dht_bootstrap_done(shared);
    }
  }
  if (const auto* e = std::get_if<ke::RoutingUpdated>(&event)) {
    log.info("Kademlia: Peer {} added to the routing table.", e->peer.to_string());
  } else if (const auto* e = std::get_if<ke::RoutablePeer>(&event)) {
    log.info("Kademlia: Peer {} is reachable at {}", e->peer.to_string(), e->address.to_string());
    // A direct address gets a second line: a peer at a relayed address logs one line, a peer at a
    // direct address two.
    if (!is_relayed(e->address))
      log.info("Kademlia: Peer {} is reachable at {}, which is not a relayed address", e->peer.to_string(),
               e->address.to_string());
  } else if (const auto* e = std::get_if<ke::PendingRoutablePeer>(&event)) {
    log.info("Kademlia: Peer {} is pending reachable at {}", e->peer.to_string(), e->address.to_string());
  } else if (log::enabled(log::Level::Debug, kBehaviourTarget)) {
    std::ostringstream os;
    os << event;
    log.debug("Kademlia: other event: {}", os.str());
  }
}

// Each behaviour's events go to the handler of that behaviour, chosen by its type.
template <class S>
void handle_behaviour_event(const SharedState& shared, const NodeSwarmEventPtr& swarm_event) {
  constexpr bool internet = std::is_same_v<S, PublicSwarm>;
  // Taken as mutable because several branches move the payload into their handler. After such a
  // move the event must not be read for its payload again; the identify and autonat branches leave
  // it in place and pass the event pointer instead.
  auto& events = std::get<typename S::BehavioursEvent>(event_of<S>(swarm_event));
  std::visit(
      [&](auto& be) {
        using B = std::decay_t<decltype(be)>;
        // The chain is resolved at compile time for each event type of S, so handlers of
        // behaviours that only one swarm has are not instantiated for the other.
        if constexpr (std::is_same_v<B, sw::BehaviourEvent<FilePushBehaviour>>) {
          // The request's connection may close before its handler runs: its address is taken now.
          std::optional<libp2p::Multiaddr> remote;
          if (const auto* message = std::get_if<libp2p::request_response::Message>(&be.event))
            remote = shared->connection_addresses.find(message->connection_id);
          runtime::spawn(shared->executor, handle_file_push_event(shared, std::move(be.event), std::move(remote)),
                         "handle_file_push_event");
        } else if constexpr (std::is_same_v<B, sw::BehaviourEvent<SessionEstablishmentBehaviour>>) {
          // Spawned rather than awaited: a session handler can wait for the brain to supply keys,
          // and other events must not wait with it.
          runtime::spawn(shared->executor, handle_session_establishment_event(shared, std::move(be.event)),
                         "handle_session_establishment_event");
        } else if constexpr (std::is_same_v<B, IdentifyEvent>) {
          runtime::spawn(shared->executor, handle_identify_event<S>(shared, swarm_event), "handle_identify_event");
        } else if constexpr (std::is_same_v<B, sw::BehaviourEvent<libp2p::kad::KadBehaviour>>) {
          // Called directly, since it is an ordinary function that awaits nothing; the mDNS
          // handler below is called the same way.
          handle_kademlia_event(shared, be.event);
        } else if constexpr (std::is_same_v<B, sw::BehaviourEvent<libp2p::relay::ClientBehaviour>>) {
          runtime::spawn(shared->executor, handle_relay_event(shared, std::move(be.event)), "handle_relay_event");
        } else if constexpr (std::is_same_v<B, sw::BehaviourEvent<libp2p::dcutr::Behaviour>>) {
          runtime::spawn(shared->executor, handle_dcutr_event(shared, std::move(be.event)), "handle_dcutr_event");
        } else if constexpr (std::is_same_v<B, AutonatEvent>) {
          runtime::spawn(shared->executor, handle_autonat_event(shared, swarm_event), "handle_autonat_event");
        } else if constexpr (std::is_same_v<B, sw::BehaviourEvent<libp2p::PingBehaviour>>) {
          // It reports nothing.
        } else {
          // A behaviour added to a swarm without a branch here stops the build, so its events
          // cannot be dropped unnoticed.
          static_assert(std::is_same_v<B, sw::BehaviourEvent<libp2p::MdnsBehaviour>>, "every behaviour's events are handled");
          handle_mdns_event(shared, be.event, internet);
        }
      },
      events);
}

// The dispatch both swarms share.
template <class S>
void dispatch_swarm_event(const SharedState& shared, const NodeSwarmEventPtr& event) {
  const log::Logger log(kTarget);
  const auto& ex = shared->executor;
  // Events that need only a log line or a map update are handled in place; the others get a task
  // of their own, which holds the event pointer and unpacks the event again.
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, typename S::BehavioursEvent>) {
          handle_behaviour_event<S>(shared, event);
        } else if constexpr (std::is_same_v<E, sw::ConnectionEstablished>) {
          // Recorded here, on the loop, before any request on the connection is dispatched.
          shared->connection_addresses.established(e.connection_id, sw::remote_address(e.endpoint));
          runtime::spawn(ex, handle_connection_established<S>(shared, event), "handle_connection_established");
        } else if constexpr (std::is_same_v<E, sw::ConnectionClosed>) {
          // Forgets the address under the connection id recorded when it was established.
          // File-push handlers are unaffected, as they were given the address at dispatch.
          shared->connection_addresses.closed(e.connection_id);
          log.trace("Connection to {} closed: {}", e.peer.to_string(),
                    e.cause ? "Some(" + dbg(*e.cause) + ")" : std::string("None"));
        } else if constexpr (std::is_same_v<E, sw::IncomingConnection>) {
          log.trace("Incoming connection from remote addr {} to local addr {}", e.send_back_addr.to_string(),
                    e.local_addr.to_string());
        } else if constexpr (std::is_same_v<E, sw::IncomingConnectionError>) {
          log.warn("Error accepting incoming connection from {} to {}: {}", e.send_back_addr.to_string(),
                   e.local_addr.to_string(), e.error.message());
        } else if constexpr (std::is_same_v<E, sw::OutgoingConnectionError>) {
          runtime::spawn(ex, handle_outgoing_connection_error<S>(shared, event), "handle_outgoing_connection_error");
        } else if constexpr (std::is_same_v<E, sw::NewListenAddr>) {
          runtime::spawn(ex, handle_new_listen_addr<S>(shared, event), "handle_new_listen_addr");
        } else if constexpr (std::is_same_v<E, sw::ExpiredListenAddr>) {
          // Only one address is gone and the listener may still have others, so relay entries stay
          // until the listener itself closes.
          log.debug("Listener {} expired for {}", dbg(e.listener_id), e.address.to_string());
        } else if constexpr (std::is_same_v<E, sw::ListenerClosed>) {
          runtime::spawn(ex, handle_listener_closed<S>(shared, event), "handle_listener_closed");
        } else if constexpr (std::is_same_v<E, sw::ListenerError>) {
          runtime::spawn(ex, handle_listener_error<S>(shared, event), "handle_listener_error");
        } else if constexpr (std::is_same_v<E, sw::Dialing>) {
          // A dial can start from an address alone, with no peer id known yet; then the whole
          // event is logged instead.
          if (e.peer) log.info("Dialing {}", e.peer->to_string());
          else log.warn("Non-exhaustive BS hit: {}", dbg(event_of<S>(event)));
        } else if constexpr (std::is_same_v<E, sw::ExternalAddrConfirmed>) {
          // The chain ends without an else: unlike behaviour events, swarm events of other types
          // are ignored silently.
          log.debug("External address confirmed: {}", e.address.to_string());
        }
      },
      event_of<S>(event));
}

// Wraps the synchronous dispatch in a coroutine so that it can be spawned. The event is taken by
// value, which keeps it alive while the dispatch works on references into it.
asio::awaitable<void> handle_swarm_event_local(SharedState shared, NodeSwarmEventPtr event) {
  dispatch_swarm_event<LocalSwarm>(shared, event);
  co_return;
}

asio::awaitable<void> handle_swarm_event_public(SharedState shared, NodeSwarmEventPtr event) {
  dispatch_swarm_event<PublicSwarm>(shared, event);
  co_return;
}
}  // namespace

void spawn_swarm_event_handler(const SharedState& shared, NodeSwarmEventPtr event) {
  // The variant is inspected before the event is moved into the coroutine. Whatever is not a
  // public swarm event is treated as a local one, so a third kind of swarm would need its own
  // branch here.
  if (std::holds_alternative<PublicSwarm::Event>(event->event)) {
    runtime::spawn(shared->executor, handle_swarm_event_public(shared, std::move(event)), "handle_swarm_event_public");
  } else {
    runtime::spawn(shared->executor, handle_swarm_event_local(shared, std::move(event)), "handle_swarm_event_local");
  }
}

}  // namespace dropnote
