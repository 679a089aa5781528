/*
 * Tracks files on their way to peers: a queue per peer, at most one file in flight to each, the
 * chunk request out for it, and the retry delay. `start_next` moves a file from queue to flight;
 * its chunks then pass through `may_send`, `chunk_sent` and `take_request` until the file is
 * completed, released, requeued or cancelled. Those exits also drop its recorded requests, so a
 * late answer matches nothing. The methods take no lock, so calls must not overlap.
 */
#include "library/p2p_node/event_loop/outgoing_transfers.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace dropnote {

void OutgoingTransfers::enqueue(const PeerId& peer, PendingFile file) { queues_[peer].push_back(std::move(file)); }

std::optional<PendingFile> OutgoingTransfers::start_next(const PeerId& peer) {
  if (in_flight_.contains(peer)) return std::nullopt;
  auto queue = queues_.find(peer);
  if (queue == queues_.end() || queue->second.empty()) return std::nullopt;
  PendingFile file = std::move(queue->second.back());  // the most recently queued file goes first
  queue->second.pop_back();
  // The queue entry stays in the map even when its list is now empty; `requeue` and
  // `check_invariants` rely on finding it.
  in_flight_.insert_or_assign(peer, file);
  return file;
}

// Staleness is tested first, so a chunk of an ended transfer is not sealed again for nothing. The
// two pointers are only compared, never followed, and a null `sealed_under` asks for resealing
// even when `current` is null too.
OutgoingTransfers::SendVerdict OutgoingTransfers::may_send(const TransferContext& ctx, const void* sealed_under,
                                                           const void* current) const {
  if (!in_flight_is(ctx.peer_id, ctx.pending_file_id)) return SendVerdict::Stale;
  // A session renegotiated while the chunk waited replaced the one it was sealed under on both
  // sides: sent as it is, the receiver could not open it and the transfer would start over.
  if (sealed_under == nullptr || sealed_under != current) return SendVerdict::Reseal;
  return SendVerdict::Send;
}

bool OutgoingTransfers::chunk_sent(OutboundRequestId id, TransferContext ctx) {
  if (!in_flight_is(ctx.peer_id, ctx.pending_file_id)) return false;
  // Must come before the insert, or the new request would be dropped along with the old one.
  drop_requests_of(ctx.pending_file_id);  // one request out per transfer
  chunk_requests_.insert_or_assign(id, std::move(ctx));
  return true;
}

std::optional<TransferContext> OutgoingTransfers::take_request(const PeerId& peer, OutboundRequestId id) {
  auto it = chunk_requests_.find(id);
  // A request recorded for another peer is left in place, so that peer's answer can still claim
  // it.
  if (it == chunk_requests_.end() || it->second.peer_id != peer) return std::nullopt;
  TransferContext ctx = std::move(it->second);
  chunk_requests_.erase(it);
  if (!in_flight_is(peer, ctx.pending_file_id)) return std::nullopt;
  return ctx;
}

// Queued duplicates of the file go as well, so it is not sent a second time; `release` leaves them
// queued. `file_id` is read after the in-flight entry is erased, so it must not refer into that
// entry.
void OutgoingTransfers::complete(const PeerId& peer, const std::string& file_id) {
  if (!in_flight_is(peer, file_id)) return;
  in_flight_.erase(peer);
  drop_requests_of(file_id);
  if (auto queue = queues_.find(peer); queue != queues_.end())
    std::erase_if(queue->second, [&](const PendingFile& f) { return f.id.value == file_id; });
}

void OutgoingTransfers::release(const PeerId& peer, const std::string& file_id) {
  if (!in_flight_is(peer, file_id)) return;
  in_flight_.erase(peer);
  drop_requests_of(file_id);
}

bool OutgoingTransfers::requeue(const PeerId& peer, const std::string& file_id, Requeue where) {
  if (!in_flight_is(peer, file_id)) return false;
  auto it = in_flight_.find(peer);
  PendingFile file = std::move(it->second);
  in_flight_.erase(it);
  drop_requests_of(file_id);
  file.status = FileStatus::pending();
  auto queue = queues_.find(peer);
  if (queue == queues_.end()) return false;
  // `start_next` takes from the back. With A, B queued and C in flight, Next gives A, B, C and C
  // is sent again at once; otherwise the queue becomes C, A, B and C waits for both.
  if (where == Requeue::Next) queue->second.push_back(std::move(file));
  else queue->second.insert(queue->second.begin(), std::move(file));
  return true;
}

bool OutgoingTransfers::cancel(const std::string& file_id) {
  bool found = false;
  for (auto& [peer, queue] : queues_) found |= std::erase_if(queue, [&](const PendingFile& f) { return f.id.value == file_id; }) > 0;
  for (auto it = in_flight_.begin(); it != in_flight_.end(); ++it) {
    if (it->second.id.value != file_id) continue;
    in_flight_.erase(it);
    drop_requests_of(file_id);
    found = true;
    // The erase invalidated `it`, so the loop must end before its increment.
    break;
  }
  return found;
}

bool OutgoingTransfers::cancel_dropnote(const std::string& target_dropnote_id) {
  bool found = false;
  for (auto& [peer, queue] : queues_)
    found |= std::erase_if(queue, [&](const PendingFile& f) { return f.target_dropnote_id.value == target_dropnote_id; }) > 0;
  for (auto it = in_flight_.begin(); it != in_flight_.end();) {
    if (it->second.target_dropnote_id.value != target_dropnote_id) {
      ++it;
      continue;
    }
    // Requests are dropped first, because the id is read from the entry that the next step erases.
    // The loop goes on after a match, since files for one target may be in flight to several
    // peers.
    drop_requests_of(it->second.id.value);
    it = in_flight_.erase(it);
    found = true;
  }
  return found;
}

// Gives no delay when the peer has no queue or a retry is already pending, so at most one is
// scheduled per peer. The stored delay doubles after each use up to the cap: a first delay of d is
// followed by 2d, then 4d.
std::optional<std::chrono::seconds> OutgoingTransfers::schedule_retry(const PeerId& peer) {
  if (!queues_.contains(peer) || !retry_scheduled_.insert(peer).second) return std::nullopt;
  auto [it, fresh] = retry_delay_.try_emplace(peer, kFirstRetryDelay);
  const auto delay = it->second;
  it->second = std::min<std::chrono::seconds>(delay * 2, kLastRetryDelay);
  return delay;
}

// Clears only the pending mark; the delay keeps growing until `reset_backoff`.
void OutgoingTransfers::retry_due(const PeerId& peer) { retry_scheduled_.erase(peer); }

void OutgoingTransfers::reset_backoff(const PeerId& peer) { retry_delay_.erase(peer); }

std::size_t OutgoingTransfers::queued_count() const {
  std::size_t all = 0;
  for (const auto& [peer, files] : queues_) all += files.size();
  return all;
}

// The pointer leads into the stored entry, so it must not be used after the file leaves flight.
const PendingFile* OutgoingTransfers::in_flight(const PeerId& peer) const {
  auto it = in_flight_.find(peer);
  return it == in_flight_.end() ? nullptr : &it->second;
}

// Returns the first broken rule as text, or nothing when all hold.
std::optional<std::string> OutgoingTransfers::check_invariants() const {
  for (const auto& [peer, file] : in_flight_)
    if (!queues_.contains(peer)) return fmt::format("file {} in flight to {} without a queue", file.id.value, peer.to_string());
  std::set<PeerId> with_request;
  for (const auto& [id, ctx] : chunk_requests_) {
    if (!in_flight_is(ctx.peer_id, ctx.pending_file_id))
      return fmt::format("request {} of file {} that is not in flight", id.value, ctx.pending_file_id);
    if (!with_request.insert(ctx.peer_id).second) return fmt::format("two requests out to {}", ctx.peer_id.to_string());
  }
  for (const auto& peer : retry_scheduled_)
    if (!queues_.contains(peer)) return fmt::format("retry scheduled for {} without a queue", peer.to_string());
  return std::nullopt;
}

// The file id must match too, so an answer for an earlier file is not taken for the peer's current
// one.
bool OutgoingTransfers::in_flight_is(const PeerId& peer, const std::string& file_id) const {
  auto it = in_flight_.find(peer);
  return it != in_flight_.end() && it->second.id.value == file_id;
}

void OutgoingTransfers::drop_requests_of(const std::string& file_id) {
  std::erase_if(chunk_requests_, [&](const auto& kv) { return kv.second.pending_file_id == file_id; });
}

}  // namespace dropnote
