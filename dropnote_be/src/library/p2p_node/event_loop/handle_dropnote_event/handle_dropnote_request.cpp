#include "library/p2p_node/event_loop/handle_dropnote_event/handle_dropnote_request.hpp"

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "library/debug_format/debug_format.hpp"
#include "library/logging/log.hpp"
#include "library/p2p_node/event_loop/brain_requests.hpp"
#include "library/p2p_node/event_loop/event_loop.hpp"
#include "library/p2p_node/event_loop/file_sending.hpp"
#include "library/p2p_node/event_loop/node_swarm.hpp"
#include "library/p2p_node/event_loop/node_swarm_event.hpp"
#include "library/p2p_node/event_loop/receive_decrypted.hpp"
#include "library/p2p_node/event_loop/session_establishment.hpp"
#include "library/p2p_node/wire/envelope.hpp"
#include "library/runtime/blocking_pool.hpp"
#include "library/runtime/spawn.hpp"
#include "library/text/printable.hpp"

namespace dropnote {
namespace {
namespace rr = libp2p::request_response;
constexpr std::string_view kTarget = "dropnote_be::library::p2p_node::event_loop::handle_dropnote_event";

using TransferPtr = std::shared_ptr<IncomingTransfer>;

asio::awaitable<std::expected<Encrypted, SerializeEncryptError>> encrypt_response(SharedSecureSession session, bool accepted) {
  auto s = co_await session->lock();
  co_return encrypt_file_response(*s, FileResponse{accepted});
}

// Answers through the peer's session (negotiated if need be). Without one, nothing is sent and
// the channel goes: the sender sees its request fail and tries again later. Only the answer to a
// chunk that could not be opened says so in the log.
asio::awaitable<void> send_answer(SharedState shared, PeerId peer, rr::ResponseChannel channel, bool accepted, bool problematic) {
  auto establish = get_or_establish_session(shared, peer, AuthUnauthenticated{});
  auto session = co_await std::move(establish);
  if (!session) {
    if (problematic) {
      log::Logger(kTarget).error("Session error while sending response to problematic dropnote request: {}",
                                 debug_string(FilePushSessionError::session_establishment(session.error())));
    }
    co_return;
  }
  auto encrypt = encrypt_response(*session, accepted);
  auto envelope = co_await std::move(encrypt);
  if (!envelope) co_return;
  auto bytes = encode_encrypted(*envelope);
  run_on_event_loop(shared->inner_event_sender, [channel = std::move(channel), bytes = std::move(bytes)](EventLoop& loop) mutable {
    loop.swarm->send_response(kFilePushBehaviour, std::move(channel), std::move(bytes));
  });
}
}  // namespace

asio::awaitable<void> send_encrypted_response(SharedState shared, PeerId peer, rr::ResponseChannel channel, bool accepted) {
  auto send = send_answer(std::move(shared), std::move(peer), std::move(channel), accepted, false);
  co_await std::move(send);
}

asio::awaitable<void> send_encrypted_chunk_answer(SharedState shared, PeerId peer, rr::ResponseChannel channel, bool accepted) {
  auto send = send_answer(std::move(shared), std::move(peer), std::move(channel), accepted, true);
  co_await std::move(send);
}

namespace {
void answer(SharedState& shared, const PeerId& peer, rr::ResponseChannel channel, bool accepted) {
  post_inner_event(shared->inner_event_sender, inner_event::SendEncryptedResponse{std::move(channel), peer, accepted},
                   "Inner event sender to be alive");
}

asio::awaitable<void> put_back(SharedState shared, std::string uuid, TransferPtr transfer) {
  auto transfers = co_await shared->incoming_transfers.lock();
  transfer->last_chunk = std::chrono::steady_clock::now();
  transfers->insert_or_assign(std::move(uuid), std::move(transfer));
}

// The outcome of finding a chunk's transfer.
struct Found {
  TransferPtr transfer;                  // set: go on with the chunk
  std::optional<ReceiveFailure> failed;  // set when the transfer could not start
  bool errored = false;                  // an earlier write failed
  bool other_peer = false;               // the uuid belongs to another peer's transfer
  bool data_queued = false;              // a first chunk's data went to the new file with its creation
};

// A chunk's transfer taken out of the map, or word that it is a first chunk. The map is locked
// only for this step and for taking a first chunk's slot: the access check and the file's
// creation that follow wait for the brain, the database and the disk, and other transfers'
// chunks must not wait for them.
struct Taken {
  Found found;
  bool first = false;  // no transfer has the chunk's uuid: a first chunk
};

using TransferMap = std::map<std::string, TransferPtr>;

// Closes a transfer waiting for its next chunk; its slot is free at once and its temporary goes
// with the last reference.
void close_transfer(TransferMap& transfers, TransferMap::iterator it) {
  TransferSlot freed = std::move(it->second->slot);
  transfers.erase(it);
}

// A transfer that may be closed to make room under `bound` for `newcomer`: one waiting for its
// next chunk (the final step not begun) that takes a place under that bound. Under the peer's own
// bound, any of its transfers will do (it sends one file at a time: a new one means the old ones
// are dead); under the others, only a stalled one. The one without a chunk for the longest goes.
std::optional<TransferMap::iterator> room_under(TransferMap& transfers, SlotBound bound, const TransferSource& newcomer,
                                                std::chrono::steady_clock::time_point now) {
  std::optional<TransferMap::iterator> oldest;
  for (auto it = transfers.begin(); it != transfers.end(); ++it) {
    const auto& transfer = *it->second;
    const auto* source = transfer.slot.source();
    if (transfer.settling || !source || !shares(bound, *source, newcomer)) continue;
    if (bound != SlotBound::Peer && now - transfer.last_chunk < kStalledTransferAge) continue;
    if (!oldest || transfer.last_chunk < (*oldest)->second->last_chunk) oldest = it;
  }
  return oldest;
}

// Takes the chunk's transfer out of the map; `first` when there is none: a first chunk.
asio::awaitable<Taken> take_transfer(SharedState shared, PeerId peer, std::string uuid) {
  auto transfers = co_await shared->incoming_transfers.lock();
  Taken taken;
  Found& found = taken.found;
  auto it = transfers->find(uuid);
  if (it == transfers->end()) {
    taken.first = true;
    co_return taken;
  }
  if (it->second->peer != peer) {
    found.other_peer = true;  // stays where it is: it is not this peer's to end
    co_return taken;
  }
  found.transfer = std::move(it->second);
  transfers->erase(it);
  if (found.transfer->writer->errored()) {
    found.transfer.reset();  // its temporary goes with it
    found.errored = true;
  }
  co_return taken;
}

// The slot for a first chunk's transfer, making room where a bound allows it; or the failure.
asio::awaitable<std::expected<TransferSlot, ReceiveFailure>> take_slot(SharedState shared, TransferSource source,
                                                                       std::string dropnote_id, std::string name,
                                                                       log::Span span) {
  const log::Logger log(kTarget, span);
  auto transfers = co_await shared->incoming_transfers.lock();
  // The same file of the same dropnote from the same peer again: its sender started it over
  // (after a restart, say), and the earlier transfers will never go on.
  const auto superseded = std::erase_if(*transfers, [&](auto& entry) {
    const auto& transfer = *entry.second;
    if (transfer.peer != source.peer || transfer.settling || transfer.dropnote_id != dropnote_id ||
        transfer.announced_name != name)
      return false;
    TransferSlot freed = std::move(entry.second->slot);
    return true;
  });
  if (superseded > 0) log.info("Closed {} earlier transfers of {} that this one starts over", superseded, source.peer.to_string());
  const auto now = std::chrono::steady_clock::now();
  for (;;) {
    auto slot = shared->incoming_transfer_slots->take(source);
    if (slot) co_return std::move(*slot);
    auto room = room_under(*transfers, slot.error(), source, now);
    if (!room) {
      // A bound of this node, not an answer about the file: the sender keeps it and tries later.
      const auto& limits = shared->incoming_transfer_slots->limits();
      co_return std::unexpected(ReceiveFailure{
          ReceiveFailure::Kind::Io,
          fmt::format("Too many open incoming transfers {} (at most {} per peer, {} per address, {} per prefix and {} in all "
                      "for senders that are not contacts, {} in all)",
                      slot_bound_name(slot.error()), limits.per_peer, limits.stranger_per_address,
                      limits.stranger_per_prefix, limits.strangers, limits.total)});
    }
    log.info("Closing transfer {} of {} to make room {}", printable_name((*room)->first), (*room)->second->peer.to_string(),
             slot_bound_name(slot.error()));
    close_transfer(*transfers, *room);
  }
}

using Created = std::expected<std::unique_ptr<OrderedFileWriter>, ReceiveFailure>;

// The contact the sender of a new file is: what it proved in its session's exchange, checked
// against the keys stored for that contact now. The session's own verdict, made when it was
// negotiated, decides nothing: the contact may have been registered, deleted or given other
// keys since, while the session lives on for half an hour on both sides.
asio::awaitable<std::optional<std::string>> recognise_sender(SharedState shared,
                                                             std::shared_ptr<const PeerKeyExchangeProof> proof) {
  if (!proof) co_return std::nullopt;
  auto ask = ask_contact_public_keys(shared, proof->contact_id());
  auto keys = co_await std::move(ask);
  if (!keys) co_return std::nullopt;
  auto check = runtime::run_compute([proof, keys = std::move(keys)] { return proof->proven_contact(keys); });
  auto wait = check.receive();
  auto proven = co_await std::move(wait);
  if (!proven) runtime::abort_with("The compute pool not to drop a job");
  co_return std::move(*proven);
}

// Takes the chunk's transfer out of the map, or starts one on a first chunk; the data of a first
// chunk that is not the final one is then taken for the new file.
asio::awaitable<Found> find_or_start_transfer(SharedState shared, TransferSource source, FileChunk& chunk,
                                              std::shared_ptr<const PeerKeyExchangeProof> proof, log::Span span) {
  const log::Logger log(kTarget, span);
  const PeerId peer = source.peer;
  auto take = take_transfer(shared, peer, chunk.transfer_uuid);
  auto taken = co_await std::move(take);
  if (!taken.first) co_return std::move(taken.found);
  Found found;
  // Who the sender is decides which bounds it counts against: contacts have places of their own.
  auto recognise = recognise_sender(shared, std::move(proof));
  auto sender = co_await std::move(recognise);
  source.contact = sender.has_value();
  auto take_place = take_slot(shared, std::move(source), chunk.dropnote_id, chunk.file_name, span);
  auto slot = co_await std::move(take_place);
  if (!slot) {
    found.failed = std::move(slot.error());
    co_return found;
  }
  log.info("Creating new file {}", printable_name(chunk.file_name));
  // The temporary is created on the blocking pool (directory, free-space and name checks and the
  // creation wait for the file system) while the brain checks the sender's access: neither
  // waits for the other. A refused sender's temporary goes again at once. The chunk's data is
  // written (and, when it is the whole file, synced) meanwhile too: it goes with the temporary.
  std::vector<std::uint8_t> data;
  if (!chunk.last) data = std::move(chunk.data);
  found.data_queued = !chunk.last;
  auto create = runtime::run_blocking([shared, announced = chunk.file_name, size = chunk.file_size, data = std::move(data)]() mutable {
    auto created = create_received_file(shared->output_dir, announced, size, shared->reserved_names, &shared->spare_temporaries);
    if (created) {
      if (data.size() <= size) (*created)->append(std::move(data));
      (*created)->survey(shared->reserved_names);
    }
    // The next first chunk's temporary is made now, while this transfer waits for the network.
    if (created) asio::post(runtime::blocking_pool(), [shared] { shared->spare_temporaries.refill(shared->output_dir); });
    return created;
  });
  auto ask = ask_file_drop(shared, DropnoteAccessRequest{InternalId(chunk.dropnote_id), sender}, span);
  const bool allowed = co_await std::move(ask);
  auto wait = create.receive();
  auto created = co_await std::move(wait);
  if (!created) runtime::abort_with("Pending task to complete");
  if (!allowed) {
    log.warn("rejected");
    if (*created) {
      auto discard = (**created)->discard();
      co_await std::move(discard);
    }
    found.failed = ReceiveFailure{ReceiveFailure::Kind::Refused, "File was rejected"};
    co_return found;
  }
  if (!*created) {
    found.failed = std::move(created->error());
    co_return found;
  }
  found.transfer = std::make_shared<IncomingTransfer>(std::move(**created), chunk.dropnote_id, chunk.file_size, peer,
                                                      chunk.file_name);
  found.transfer->verified_sender = std::move(sender);
  found.transfer->slot = std::move(*slot);
  co_return found;
}

using SettleOutcome = std::expected<Settled, ReceiveFailure>;

// The record of the received file, from the transfer and the chunk at hand.
CreateReceivedFile record_of(const IncomingTransfer& transfer, const Received<FileChunk>& received) {
  CreateReceivedFile record;
  record.contact_id = transfer.verified_sender.value_or(received.message.sender_contact_id);
  record.dropnote_id = InternalId(transfer.dropnote_id);
  record.file_name = received.message.file_name;
  record.size = transfer.received;
  record.verified_sender = transfer.verified_sender.has_value();
  return record;
}

// Syncs the complete file after every queued write, then settles it (an earlier copy, or its
// final name and record).
asio::awaitable<SettleOutcome> finish_and_settle(SharedState shared, TransferPtr transfer, std::vector<std::uint8_t> last_data,
                                                 CreateReceivedFile record, log::Span span) {
  const log::Logger log(kTarget, span);
  auto lookup = [shared](ReceivedFileLookup wanted) { return find_received_files(shared, std::move(wanted)); };
  auto store = [shared](CreateReceivedFile file) {
    file.received_at_ms = static_cast<std::int64_t>(unix_millis_now());
    return store_received_file(shared, std::move(file));
  };
  auto settle = settle_received_file(*transfer->writer, std::move(record), shared->reserved_names, shared->final_steps,
                                     std::move(lookup), std::move(store), log, std::move(last_data));
  co_return co_await std::move(settle);
}

asio::awaitable<void> settle_ahead(SharedState shared, TransferPtr transfer, CreateReceivedFile record, log::Span span,
                                   runtime::OneshotSender<SettleOutcome> tx) {
  auto settle = finish_and_settle(std::move(shared), std::move(transfer), {}, std::move(record), std::move(span));
  tx.send(co_await std::move(settle));
}

// The outcome of the final step started ahead.
asio::awaitable<SettleOutcome> settled_ahead(IncomingTransfer& transfer) {
  auto wait = transfer.settling->receive();
  auto outcome = co_await std::move(wait);
  if (!outcome) runtime::abort_with("Pending task to complete");
  co_return std::move(*outcome);
}

// A failure of this machine: no answer, so that the sender keeps the file for a later attempt.
void leave_unanswered(const log::Logger& log, std::string_view what, std::string_view why) {
  log.warn("Not answering a chunk: {}: {}", what, why);
}

asio::awaitable<void> handle_chunk(SharedState shared, PeerId peer, std::optional<libp2p::Multiaddr> remote,
                                   Received<FileChunk> received, rr::ResponseChannel channel, log::Span span) {
  const log::Logger log(kTarget, span);
  FileChunk& chunk = received.message;
  const std::uint64_t data_size = chunk.data.size();  // a first chunk's data goes with its file's creation
  log.trace("Incoming request:\n\tdropnote_id: {}\n\tfile_name: {}, \n\ttransfer_uuid: {}, \n\tlast: {}",
            printable_name(chunk.dropnote_id), printable_name(chunk.file_name), printable_name(chunk.transfer_uuid), chunk.last);
  auto find = find_or_start_transfer(shared, transfer_source(peer, remote, false), chunk, received.peer_proof, span);
  auto found = co_await std::move(find);
  if (found.other_peer) {
    log.warn("Chunk for transfer {} of another peer refused", printable_name(chunk.transfer_uuid));
    co_return answer(shared, peer, std::move(channel), false);
  }
  if (found.errored) {
    log.warn("File has errored, rejecting request");
    co_return leave_unanswered(log, "writing the file failed", "its data is dropped");
  }
  if (found.failed) {
    if (found.failed->kind == ReceiveFailure::Kind::Io) co_return leave_unanswered(log, "cannot create the file", found.failed->text);
    log.warn("File was rejected: {}", found.failed->text);
    co_return answer(shared, peer, std::move(channel), false);
  }
  auto& transfer = *found.transfer;
  transfer.received += data_size;
  if (transfer.received > transfer.file_size) {
    log.warn("File size exceeded announced size");
    if (transfer.settling) {
      // The announced bytes were complete and are kept with their record; the bytes beyond are
      // refused.
      auto wait = settled_ahead(transfer);
      co_await std::move(wait);
      co_return answer(shared, peer, std::move(channel), false);
    }
    auto discard = transfer.writer->discard();
    co_await std::move(discard);
    co_return answer(shared, peer, std::move(channel), false);
  }
  if (!chunk.last) {
    if (!found.data_queued) transfer.writer->append(std::move(chunk.data));
    if (transfer.received == transfer.file_size && !transfer.settling) {
      // Nothing more may come but the final chunk: its step starts now, behind the writes.
      auto [tx, rx] = runtime::make_oneshot<SettleOutcome>(nullptr);
      transfer.settling.emplace(std::move(rx));
      runtime::spawn(shared->executor, settle_ahead(shared, found.transfer, record_of(transfer, received), span, std::move(tx)),
                     "settle_received_file");
    }
    if (transfer.writer->queued() > kMaxQueuedWriteBytes) {
      auto drain = transfer.writer->drained();
      co_await std::move(drain);
    }
    log.trace("Sending accepted chunk");
    auto back = put_back(shared, chunk.transfer_uuid, found.transfer);
    co_await std::move(back);
    co_return answer(shared, peer, std::move(channel), true);
  }
  auto settle = transfer.settling
                    ? settled_ahead(transfer)
                    : finish_and_settle(shared, found.transfer, std::move(chunk.data), record_of(transfer, received), span);
  auto settled = co_await std::move(settle);
  if (!settled) {
    if (settled.error().kind == ReceiveFailure::Kind::Io) co_return leave_unanswered(log, "finishing the file failed", settled.error().text);
    log.warn("File was rejected: {}", settled.error().text);
    co_return answer(shared, peer, std::move(channel), false);
  }
  log.trace("Sending accepted last chunk");
  answer(shared, peer, std::move(channel), true);
}

asio::awaitable<std::size_t> sweep_idle(SharedState shared, std::chrono::steady_clock::duration limit) {
  auto transfers = co_await shared->incoming_transfers.lock();
  const auto now = std::chrono::steady_clock::now();
  co_return std::erase_if(*transfers, [&](const auto& kv) { return now - kv.second->last_chunk >= limit; });
}
}  // namespace

asio::awaitable<void> handle_dropnote_request(SharedState shared, PeerId peer, std::vector<std::uint8_t> request,
                                              rr::ResponseChannel channel, std::shared_ptr<rr::RequestAssembler> assembled,
                                              std::optional<libp2p::Multiaddr> remote) {
  const auto span = log::make_span(log::Level::Info, kTarget, "handle_dropnote_request", nullptr);
  const log::Logger log(kTarget, span);
  auto chunk = std::dynamic_pointer_cast<ChunkRequestAssembler>(std::move(assembled));
  auto open = chunk ? open_chunk_request(shared, peer, std::move(chunk)) : open_chunk_request(shared, peer, std::move(request));
  auto opened = co_await std::move(open);
  if (auto* unreadable = std::get_if<UnreadableRequest>(&opened)) {
    // Not an envelope at all: nothing to answer under any session.
    log.warn("Unreadable file-push request from {}: {}", peer.to_string(), unreadable->error.display());
    co_return;
  }
  auto& received = std::get<OpenedChunk>(opened);
  if (!received) {
    log.error("Error receiving file chunk. This will lead to inconsistent state and is a memory leak: {}",
              debug_string(received.error()));
    if (received.error().cannot_open()) {
      // This side lost or never had the session the sender used (a restart, say): refusing
      // would end the sender's file for good although nothing refused it. Stay silent so that
      // it fails the request and tries again, and drop the stale session to make it negotiate.
      auto forget = forget_session(shared, peer);
      co_await std::move(forget);
      co_return;
    }
    auto refuse = send_encrypted_chunk_answer(shared, peer, std::move(channel), false);
    co_await std::move(refuse);
    co_return;
  }
  auto handle = handle_chunk(shared, peer, std::move(remote), std::move(*received), std::move(channel), span);
  co_await std::move(handle);
}

asio::awaitable<void> expire_idle_incoming_transfers(std::weak_ptr<EventLoopShared> weak,
                                                     std::chrono::steady_clock::duration limit,
                                                     std::chrono::steady_clock::duration period) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(period);
    co_await timer.async_wait(asio::use_awaitable);
    auto shared = weak.lock();
    if (!shared) co_return;
    auto sweep = sweep_idle(shared, limit);
    const auto closed = co_await std::move(sweep);
    if (closed > 0) log::Logger(kTarget).info("Closed {} incoming transfers idle for too long", closed);
  }
}

}  // namespace dropnote
