/*
 * Decides which relays the node listens through and records the outcome. An identify answer from a
 * relay is stored in known_relays and then put through the same choice that later passes over the
 * stored answers use. The choice reserves an entry in relay_connections, awaits the starter
 * without holding the lock, then fills in the listener id or gives the entry back. The swarm is
 * used only inside jobs on the event loop, whose answers come back to the waiting coroutine
 * through a oneshot channel.
 */
#include "library/p2p_node/event_loop/relay_policy.hpp"

#include <algorithm>

#include "libp2p/swarm/types.hpp"
#include "library/logging/log.hpp"
#include "library/p2p_node/event_loop/event_loop.hpp"
#include "library/p2p_node/event_loop/node_swarm.hpp"
#include "library/runtime/oneshot.hpp"

namespace dropnote {
namespace {

constexpr std::string_view kTarget = "dropnote_be::library::p2p_node::event_loop::handle_behavior_event";

std::string dbg_peer(const libp2p::PeerId& p) { return libp2p::swarm::to_debug_string(p); }

// Loopback (127/8, ::1) or link-local (169.254/16, fe80::/10): an address another host cannot reach.
bool local_only(const libp2p::Multiaddr& a) {
  const auto& cs = a.components();
  // An empty address has nothing to dial, so it is passed over like a local one.
  if (cs.empty()) return true;
  const auto& v = cs[0].value;
  if (cs[0].code == libp2p::proto::kIp4 && v.size() == 4) return v[0] == 127 || (v[0] == 169 && v[1] == 254);
  if (cs[0].code == libp2p::proto::kIp6 && v.size() == 16) {
    const bool loopback = std::all_of(v.begin(), v.end() - 1, [](uint8_t b) { return b == 0; }) && v[15] == 1;
    // The mask keeps the top two bits of the second byte, which with 0xfe makes the ten-bit
    // prefix: fe80 and febf both give 0x80 and match, fec0 gives 0xc0 and does not.
    return loopback || (v[0] == 0xfe && (v[1] & 0xc0) == 0x80);
  }
  // Whatever is not matched above counts as reachable, including DNS names and private ranges such
  // as 10/8.
  return false;
}

}  // namespace

std::optional<libp2p::Multiaddr> choose_relay_address(const std::vector<libp2p::Multiaddr>& advertised,
                                                      const std::optional<libp2p::Multiaddr>& dialled) {
  if (dialled && !dialled->empty()) return dialled;
  for (const auto& a : advertised)
    if (!local_only(a)) return a;
  // Only local addresses are left at this point. The first is still tried, since it can work when
  // the relay runs on the same host or link.
  if (!advertised.empty()) return advertised.front();
  return std::nullopt;
}

libp2p::Result<libp2p::Multiaddr> circuit_listen_address(const libp2p::Multiaddr& addr, const libp2p::PeerId& relay) {
  libp2p::Multiaddr out = addr;
  const auto& cs = addr.components();
  // Only the last component is checked for a peer id. With relay R, "/ip4/A/tcp/4001" gains
  // "/p2p/R", while "/ip4/A/tcp/4001/p2p/R" is kept as it is.
  if (!cs.empty() && cs.back().code == libp2p::proto::kP2p) {
    if (addr.peer_id() != relay) return libp2p::fail(libp2p::Errc::InvalidArgument, "the address names another peer: " + addr.to_string());
  } else {
    out = out.with_peer_id(relay);
  }
  // The circuit marker carries no value and must come last: the peer id right before it is what
  // names the relay.
  out.push_back(libp2p::MultiaddrComponent{libp2p::proto::kP2pCircuit, {}});
  return out;
}

libp2p::Result<libp2p::Multiaddr> relay_circuit_address(const libp2p::PeerId& relay,
                                                        const std::vector<libp2p::Multiaddr>& advertised,
                                                        const std::optional<libp2p::Multiaddr>& dialled) {
  const auto chosen = choose_relay_address(advertised, dialled);
  if (!chosen) return libp2p::fail(libp2p::Errc::InvalidArgument, "the relay announces no listen address");
  auto circuit = circuit_listen_address(*chosen, relay);
  if (circuit)
    log::Logger(kTarget).debug("Wildly assuming that {} is public and going to listen on {}", chosen->to_string(),
                               circuit->to_string());
  return circuit;
}

asio::awaitable<void> listen_through_relay_if_unreachable(SharedState shared, libp2p::identify::Received received,
                                                          RelayListenStarter start) {
  const log::Logger log(kTarget);
  const bool unreachable = shared->reachability.read([](const auto& r) { return r.above_threshold(); });
  if (!unreachable) co_return;
  // An early exit that spares the rest of the work; the check that counts is the one made under
  // the write lock below, as other answers may take places in between.
  if (shared->relay_connections.read([](const auto& m) { return m.size(); }) >= kMaxRelays) co_return;
  const auto& protocols = received.info.protocols;
  if (std::find(protocols.begin(), protocols.end(), kRelayHopProtocol) == protocols.end()) co_return;
  const auto relay = received.peer;
  log.debug("Peer {} supports relay", dbg_peer(relay));
  // The count is checked and the relay's place taken under one lock, before the listener starts.
  enum class Taken { Yes, Known, Full };
  // With 9 entries and two new relays answering at once, the first takes the tenth place and the
  // second gets Full. Known is tested before Full, so a relay that already has an entry is
  // reported as such even when all places are taken.
  const Taken taken = shared->relay_connections.write([&](auto& m) {
    if (m.count(relay)) return Taken::Known;
    if (m.size() >= kMaxRelays) return Taken::Full;
    m.emplace(relay, RelayConnection{relay, kListenerStarting});
    return Taken::Yes;
  });
  // This also stops a second answer from a relay whose listener is still starting, so two starts
  // for one relay do not overlap.
  if (taken == Taken::Known) {
    log.debug("Peer {} already in relay_connections", dbg_peer(relay));
    co_return;
  }
  if (taken == Taken::Full) co_return;
  auto starting = start(relay, received.info.listen_addrs, received.connection_id.value);
  auto listener = co_await std::move(starting);
  shared->relay_connections.write([&](auto& m) {
    auto it = m.find(relay);
    if (!listener) {
      // Only our own place is given back; a listener recorded meanwhile stays.
      if (it != m.end() && it->second.listener_id == kListenerStarting) m.erase(it);
      return;
    }
    // The entry is written by key rather than through `it`, because it may have been removed while
    // the start was awaited.
    m.insert_or_assign(relay, RelayConnection{relay, *listener});
  });
  if (!listener) log.warn("Not listening through relay {}: {}", relay.to_string(), listener.error().message());
}

namespace {
bool offers_hop(const libp2p::identify::Received& r) {
  const auto& p = r.info.protocols;
  return std::find(p.begin(), p.end(), kRelayHopProtocol) != p.end();
}

// The address our connection was dialled on, asked of the event loop.
asio::awaitable<std::optional<libp2p::Multiaddr>> dialled_address(SharedState shared, std::uint64_t connection_id) {
  auto [tx, rx] = runtime::make_oneshot<std::optional<libp2p::Multiaddr>>(nullptr);
  auto sender = std::make_shared<decltype(tx)>(std::move(tx));
  run_on_event_loop(shared->inner_event_sender, [sender, connection_id](EventLoop& loop) {
    sender->send(loop.swarm->relay_dialled_address(connection_id));
  });
  auto receiving = rx.receive();
  auto answer = co_await std::move(receiving);
  // No answer from the loop and no known address both end as nullopt; remember_relay then leaves
  // the advertised order unchanged.
  co_return answer ? std::move(*answer) : std::nullopt;
}
}  // namespace

void remember_relay(const SharedState& shared, libp2p::identify::Received received,
                    const std::optional<libp2p::Multiaddr>& dialled) {
  if (!offers_hop(received)) return;
  auto& addrs = received.info.listen_addrs;
  // Erasing first keeps the address from being listed twice: [A, B] dialled on B becomes [B, A],
  // and dialled on C becomes [C, A, B]. The order matters later, when the loop gives no dialled
  // address and choose_relay_address goes through this list from the front.
  if (dialled && !dialled->empty()) {
    std::erase(addrs, *dialled);
    addrs.insert(addrs.begin(), *dialled);
  }
  shared->known_relays.write([&](auto& known) {
    // The relay's older answer goes before the size is checked, so a repeated answer in a full
    // list drops from 32 to 31 and pushes nobody out; a new relay makes the front one, the oldest,
    // leave. `received` is moved only in the last step, after its peer id has been compared.
    std::erase_if(known, [&](const auto& k) { return k.peer == received.peer; });
    if (known.size() >= kMaxKnownRelays) known.erase(known.begin());
    known.push_back(std::move(received));
  });
}

asio::awaitable<void> listen_through_known_relays(SharedState shared, RelayListenStarter start) {
  // Works on a copy, so no lock is held across the awaits below and answers remembered meanwhile
  // do not disturb the loop.
  const auto known = shared->known_relays.read([](const auto& k) { return k; });
  for (const auto& relay : known) {
    // Each start is settled before the next relay is tried, so a place given back by a failed
    // start is free for the next one. Once the places are full or the node counts as reachable,
    // the remaining calls return early.
    auto choosing = listen_through_relay_if_unreachable(shared, relay, start);
    co_await std::move(choosing);
  }
}

asio::awaitable<void> handle_identify_received(SharedState shared, libp2p::identify::Received received) {
  // Peers that are not relays skip the round trip to the event loop. For relays the address is
  // asked for now, while the connection the answer came over is likely still open.
  if (offers_hop(received)) {
    auto asking = dialled_address(shared, received.connection_id.value);
    const auto dialled = co_await std::move(asking);
    remember_relay(shared, received, dialled);
  }
  auto choosing = listen_through_relay_if_unreachable(shared, std::move(received), event_loop_relay_starter(shared));
  co_await std::move(choosing);
}

RelayListenStarter event_loop_relay_starter(SharedState shared) {
  // The captured `shared` lives in the closure and not in the coroutine's frame, so the starter
  // must outlive the call being awaited; listen_through_relay_if_unreachable ensures this by
  // holding it as a parameter.
  return [shared](libp2p::PeerId relay, std::vector<libp2p::Multiaddr> advertised,
                  std::uint64_t connection_id) -> asio::awaitable<libp2p::Result<std::uint64_t>> {
    auto [tx, rx] = runtime::make_oneshot<libp2p::Result<std::uint64_t>>(nullptr);
    auto sender = std::make_shared<decltype(tx)>(std::move(tx));
    run_on_event_loop(shared->inner_event_sender, [sender, relay, advertised, connection_id](EventLoop& loop) {
      // The inner lambda is called on the spot, so that the early return and the normal one both
      // end in the single send below and the waiting coroutine gets its answer either way.
      auto answer = [&]() -> libp2p::Result<std::uint64_t> {
        auto circuit = relay_circuit_address(relay, advertised, loop.swarm->relay_dialled_address(connection_id));
        if (!circuit) return libp2p::unexpected(circuit.error());
        return loop.swarm->listen_on(circuit->to_string());
      }();
      sender->send(std::move(answer));
    });
    auto receiving = rx.receive();
    auto answer = co_await std::move(receiving);
    // The loop answers every job while it runs; without an answer it has stopped.
    if (!answer) co_return libp2p::fail(libp2p::Errc::ConnectionClosed, "the event loop has stopped");
    co_return std::move(*answer);
  };
}

}  // namespace dropnote
