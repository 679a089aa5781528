// The sending side's bookkeeping: which files wait for which peer, which one is in flight, which
// chunk request is out for it, and when a peer's failed files are offered again. Every change is
// one of the transitions below, made while the owner's lock is held; none touches the network.
//
//   queued --start_next--> in flight --complete/reject/release/cancel--> done
//                          in flight --requeue--> queued (at the end: taken next; or the front)
//   in flight: chunk prepared --may_send (Send)--> chunk_sent (request out) --take_answer--> ...
//              a chunk sealed under a session that is no longer the peer's current one is not
//              sent (Reseal): the receiver could no longer open it.
//
// Invariants (check_invariants):
//   1. A peer with a file in flight has a queue entry (entries, once made, stay).
//   2. Every chunk request belongs to its peer's file in flight.
//   3. At most one chunk request is out per peer.
//   4. A peer has a retry scheduled only while it has a queue entry.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/domain_models/domain_models.hpp"
#include "libp2p/crypto/peer_id.hpp"
#include "libp2p/protocol/request_response_event.hpp"

namespace dropnote {

using libp2p::PeerId;
using OutboundRequestId = libp2p::request_response::OutboundRequestId;

class FileReader;
struct NextChunk;
struct FollowingFile;

// One file transfer; travels with the transfer from chunk to chunk.
struct TransferContext {
  AuthenticationRequirement authentication_requirement;
  std::string pending_file_id;
  std::string dropnote_id;
  std::string file_name;
  std::string transfer_uuid;
  std::shared_ptr<FileReader> reader;
  PeerId peer_id;
  std::uint64_t file_size = 0;
  bool last = false;
  std::shared_ptr<NextChunk> next{};  // the following chunk, being prepared
  std::shared_ptr<FollowingFile> following{};  // with the final chunk: the peer's next file, being opened
};

// A failed peer's files are offered again after a delay that doubles from the first to the
// last value with each failure in a row, and starts over after a discovery or a success (an
// accepted chunk).
inline constexpr auto kFirstRetryDelay = std::chrono::seconds(10);
inline constexpr auto kLastRetryDelay = std::chrono::minutes(10);

class OutgoingTransfers {
 public:
  // Where a failed file goes back: at the end, so it is taken next; or at the front, so that a
  // file that cannot leave for now (its session cannot be had) does not hold up the others.
  enum class Requeue { Next, Last };
  enum class SendVerdict { Send, Reseal, Stale };

  // Appends the file to its peer's queue, creating the entry.
  void enqueue(const PeerId& peer, PendingFile file);
  // The most recently queued file of the peer, now in flight; none while one is in flight or
  // the queue is empty.
  std::optional<PendingFile> start_next(const PeerId& peer);
  // Whether a chunk of the transfer, sealed under `sealed_under`, may go out now that the
  // peer's current session is `current` (null: none usable).
  SendVerdict may_send(const TransferContext& ctx, const void* sealed_under, const void* current) const;
  // The chunk went out as request `id`; false (nothing kept) when its file is no longer in
  // flight.
  bool chunk_sent(OutboundRequestId id, TransferContext ctx);
  // The context of an answered or failed request; none when its file is no longer in flight
  // (cancelled, or already settled): such an answer must touch nothing.
  std::optional<TransferContext> take_request(const PeerId& peer, OutboundRequestId id);
  // The receiver accepted the final chunk: the file leaves the peer, with any queued copy.
  void complete(const PeerId& peer, const std::string& file_id);
  // The receiver refused the file, or it cannot be sent at all: the peer is free again.
  void release(const PeerId& peer, const std::string& file_id);
  // The file's exchange failed: back into its queue (as pending). False when it is no longer
  // the peer's file in flight.
  bool requeue(const PeerId& peer, const std::string& file_id, Requeue where);
  // Removes the file wherever it is; true when found.
  bool cancel(const std::string& file_id);
  // Removes every file for the remote dropnote; true when any was found.
  bool cancel_dropnote(const std::string& target_dropnote_id);

  // The delay before the peer's next retry, or none when one is already scheduled.
  std::optional<std::chrono::seconds> schedule_retry(const PeerId& peer);
  void retry_due(const PeerId& peer);
  // A discovery of the peer or an accepted chunk: the next failure waits the first delay again.
  void reset_backoff(const PeerId& peer);

  bool sending_to(const PeerId& peer) const { return in_flight_.contains(peer); }
  const std::map<PeerId, std::vector<PendingFile>>& queues() const { return queues_; }
  std::size_t queued_count() const;
  std::size_t requests_out() const { return chunk_requests_.size(); }
  const PendingFile* in_flight(const PeerId& peer) const;

  // The first broken invariant, described; none when all hold.
  std::optional<std::string> check_invariants() const;

 private:
  bool in_flight_is(const PeerId& peer, const std::string& file_id) const;
  void drop_requests_of(const std::string& file_id);

  std::map<PeerId, std::vector<PendingFile>> queues_;  // a peer's entry stays once made
  std::map<PeerId, PendingFile> in_flight_;            // at most one file per peer
  std::map<OutboundRequestId, TransferContext> chunk_requests_;
  std::map<PeerId, std::chrono::seconds> retry_delay_;  // the next failure's delay
  std::set<PeerId> retry_scheduled_;
};

}  // namespace dropnote
