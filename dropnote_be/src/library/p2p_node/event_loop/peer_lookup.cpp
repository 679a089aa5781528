/*
 * Links the queues of outgoing files to the DHT. Spawned coroutines read the queues under the
 * transfers lock, while the PeerLookups record (lookups running, bootstrap seen, peers on the
 * local network) is touched through short read and write callbacks. A peer is marked as running
 * before the event loop is asked to search, and the mark goes when the loop declines or the result
 * arrives, so it decides both whether a lookup may start and whether a result is acted on. The
 * sending itself is left to spawn_send_pending_files.
 */
#include "library/p2p_node/event_loop/peer_lookup.hpp"

#include <sstream>

#include "library/logging/log.hpp"
#include "library/p2p_node/event_loop/event_loop.hpp"
#include "library/p2p_node/event_loop/file_sending.hpp"
#include "library/p2p_node/event_loop/node_swarm.hpp"
#include "library/runtime/spawn.hpp"

namespace dropnote {
namespace {
constexpr std::string_view kTarget = "dropnote_be::library::p2p_node::event_loop";

// Lock scopes live in coroutines of their own: GCC 12 mishandles guards in nested scopes of a
// coroutine body.
asio::awaitable<bool> has_pending_files(SharedState shared, PeerId peer) {
  auto transfers = co_await shared->outgoing_transfers.lock();
  auto queue = transfers->queues().find(peer);
  // A file in flight has left the queue, so a peer whose only file is being sent has an empty
  // queue and still counts as pending.
  co_return transfers->sending_to(peer) || (queue != transfers->queues().end() && !queue->second.empty());
}

asio::awaitable<std::vector<PeerId>> peers_with_pending_files(SharedState shared) {
  auto transfers = co_await shared->outgoing_transfers.lock();
  std::vector<PeerId> peers;
  // Peers whose only file is in flight are left out here, unlike in has_pending_files. The ids are
  // copied so that the lock is released before offer_all spawns the sends.
  for (const auto& [peer, files] : transfers->queues())
    if (!files.empty()) peers.push_back(peer);
  co_return peers;
}

asio::awaitable<void> look_up_if_pending(SharedState shared, PeerId peer) {
  auto pending = has_pending_files(shared, peer);
  if (!co_await std::move(pending)) co_return;
  // The insert is test and mark in one step: of two callers at once, one gets true and goes on. It
  // must come before the job is posted, because peer_lookup_done ignores a peer without the mark.
  const bool fresh = shared->peer_lookups.write([&](PeerLookups& l) { return l.running.insert(peer).second; });
  if (!fresh) co_return;
  run_on_event_loop(shared->inner_event_sender, [shared, peer](EventLoop& loop) {
    // On false the mark is taken back; left in place, it would stop each later lookup of this peer
    // at the insert above.
    if (!loop.swarm->kad_find_peer(peer)) {
      // No DHT (local-network mode) or an empty routing table: nothing to ask.
      shared->peer_lookups.write([&](PeerLookups& l) { l.running.erase(peer); });
      return;
    }
    log::Logger(kTarget).info("Looking up peer {} in the DHT", peer.to_string());
  });
}

asio::awaitable<void> offer_if_pending(SharedState shared, PeerId peer) {
  auto pending = has_pending_files(shared, peer);
  if (!co_await std::move(pending)) co_return;
  spawn_send_pending_files(shared, peer);
}

asio::awaitable<void> offer_all(SharedState shared) {
  auto listing = peers_with_pending_files(shared);
  auto peers = co_await std::move(listing);
  if (!peers.empty()) log::Logger(kTarget).info("Offering the pending files of {} peers", peers.size());
  for (const auto& peer : peers) spawn_send_pending_files(shared, peer);
}
}  // namespace

void spawn_peer_lookup(const SharedState& shared, const PeerId& peer) {
  runtime::spawn(shared->executor, look_up_if_pending(shared, peer), "peer_lookup");
}

void peer_lookup_done(const SharedState& shared, const PeerId& peer, std::vector<libp2p::Multiaddr> found) {
  // The mark is removed before the result is looked at, so a lookup that found nothing can be
  // started again later.
  const bool ours = shared->peer_lookups.write([&](PeerLookups& l) { return l.running.erase(peer) > 0; });
  if (!ours) return;  // a lookup of someone else's
  const log::Logger log(kTarget);
  if (found.empty()) {
    log.info("Peer {} was not found in the DHT", peer.to_string());
    return;
  }
  std::ostringstream addresses;
  for (std::size_t i = 0; i < found.size(); ++i) addresses << (i ? ", " : "") << found[i];
  log.info("Found peer {} in the DHT at {}", peer.to_string(), addresses.str());
  spawn_send_pending_files(shared, peer);
}

void dht_bootstrap_done(const SharedState& shared) {
  // The exchange returns the old flag: false on the first call, so `first` is true, and true on
  // later ones.
  const bool first = shared->peer_lookups.write([](PeerLookups& l) { return !std::exchange(l.bootstrapped, true); });
  if (first) runtime::spawn(shared->executor, offer_all(shared), "offer_pending_files");
}

void spawn_offer_pending_files(const SharedState& shared, const PeerId& peer) {
  runtime::spawn(shared->executor, offer_if_pending(shared, peer), "offer_pending_files");
}

bool offers_queued_files_at_once(const SharedState& shared, const PeerId& peer) {
  return shared->peer_lookups.read([&](const PeerLookups& l) { return l.bootstrapped || l.on_local_network.contains(peer); });
}

// Sightings are not counted: repeated discoveries leave one entry, and a single expiry removes it.
void peer_on_local_network(const SharedState& shared, const PeerId& peer, bool present) {
  shared->peer_lookups.write([&](PeerLookups& l) {
    if (present) l.on_local_network.insert(peer);
    else l.on_local_network.erase(peer);
  });
}

}  // namespace dropnote
