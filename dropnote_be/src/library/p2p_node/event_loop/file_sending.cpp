#include "library/p2p_node/event_loop/file_sending.hpp"

#include "library/debug_format/debug_format.hpp"
#include "library/logging/log.hpp"
#include "library/runtime/spawn.hpp"

namespace dropnote {
namespace {
constexpr std::string_view kTarget = "dropnote_be::library::p2p_node::event_loop";
}

asio::awaitable<void> send_pending_files(SharedState shared, PeerId peer) {
  const log::Logger log(kTarget);
  auto transfers = co_await shared->outgoing_transfers.lock();
  if (transfers->in_flight.contains(peer)) {
    log.debug("Already sending files to peer {}", peer.to_string());
    co_return;
  }
  auto queue = transfers->queues.find(peer);
  if (queue == transfers->queues.end()) {
    std::size_t all = 0;
    for (const auto& [p, files] : transfers->queues) all += files.size();
    log.trace("Peer {} has no pending files of all {} pending files", peer.to_string(), all);
    co_return;
  }
  log.trace("Trying to send {} pending files to {}", queue->second.size(), peer.to_string());
  // The files stay queued until the file-push protocol can carry them.
}

void spawn_send_pending_files(const SharedState& shared, const PeerId& peer) {
  runtime::spawn(shared->executor, send_pending_files(shared, peer), "send_pending_files");
}

}  // namespace dropnote
