#include "library/p2p_node/event_loop/file_sending.hpp"

#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "library/debug_format/debug_format.hpp"
#include "library/logging/log.hpp"
#include "library/p2p_node/event_loop/brain_requests.hpp"
#include "library/p2p_node/event_loop/event_loop.hpp"
#include "library/p2p_node/event_loop/handle_dropnote_event/handle_dropnote_request.hpp"
#include "library/p2p_node/event_loop/node_swarm.hpp"
#include "library/p2p_node/event_loop/node_swarm_event.hpp"
#include "library/p2p_node/event_loop/peer_lookup.hpp"
#include "library/p2p_node/event_loop/receive_decrypted.hpp"
#include "library/p2p_node/event_loop/session_establishment.hpp"
#include "library/p2p_node/file_reader/file_reader.hpp"
#include "library/p2p_node/wire/envelope.hpp"
#include "library/p2p_node/wire/file_push_envelope.hpp"
#include "library/runtime/blocking_pool.hpp"
#include "library/runtime/spawn.hpp"
#include "library/uuid/uuid.hpp"
#include "library/text/printable.hpp"

namespace dropnote {

// A chunk's request, sealed and encoded, or why it could not be made.
struct PreparedChunk {
  struct Ready {
    FileChunk chunk;                   // kept to seal it again under a newer session
    std::vector<std::uint8_t> bytes;   // empty until sealed
    SharedSecureSession sealed_under;  // none when it was prepared ahead without a session
    bool last = false;
  };
  struct ReadFailed {
    std::string message;
  };
  struct NoSession {
    std::string error;
  };
  struct NotEncrypted {
    std::string error;
  };
  std::variant<Ready, ReadFailed, NoSession, NotEncrypted> outcome;
};

// The next chunk of a transfer, prepared while the current one is on its way.
struct NextChunk {
  runtime::OneshotReceiver<PreparedChunk> prepared;
};

// The peer's next queued file as it was when a transfer's final chunk left, opened and its first
// chunk prepared while the answer is awaited. It is used only if that file is still the one taken
// next when the answer comes; otherwise it is dropped (and with it the open file).
struct FollowingFile {
  struct Opened {
    PendingFile file;
    TransferContext ctx;
  };
  runtime::OneshotReceiver<std::optional<Opened>> opened;
};

namespace {
namespace rr = libp2p::request_response;
constexpr std::string_view kTarget = "dropnote_be::library::p2p_node::event_loop";

// send_pending_files, first trying the file opened ahead, if any.
asio::awaitable<void> send_files_from(SharedState shared, PeerId peer, std::shared_ptr<FollowingFile> following);
using Requeue = OutgoingTransfers::Requeue;

asio::awaitable<std::optional<PendingFile>> take_next_file(SharedState shared, PeerId peer) {
  const log::Logger log(kTarget);
  auto transfers = co_await shared->outgoing_transfers.lock();
  if (transfers->sending_to(peer)) {
    log.debug("Already sending files to peer {}", peer.to_string());
    co_return std::nullopt;
  }
  if (log::enabled(log::Level::Trace, kTarget)) {
    std::map<std::string, std::vector<PendingFile>> printable;
    for (const auto& [p, files] : transfers->queues()) printable[p.to_string()] = files;
    log.trace("Currently pending files: {}", debug_string(printable));
  }
  auto queue = transfers->queues().find(peer);
  if (queue == transfers->queues().end()) {
    log.trace("Peer {} has no pending files of all {} pending files", peer.to_string(), transfers->queued_count());
    co_return std::nullopt;
  }
  log.trace("Trying to send {} pending files to {}", queue->second.size(), peer.to_string());
  co_return transfers->start_next(peer);
}

// Frees the peer from a file that cannot be sent at all, so that its other files can go.
asio::awaitable<void> release_in_flight(SharedState shared, PeerId peer, std::string file_id) {
  auto transfers = co_await shared->outgoing_transfers.lock();
  transfers->release(peer, file_id);
}

asio::awaitable<void> mark_retry_due(SharedState shared, PeerId peer) {
  auto transfers = co_await shared->outgoing_transfers.lock();
  transfers->retry_due(peer);
}

asio::awaitable<void> retry_later(SharedState shared, PeerId peer, std::chrono::seconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
  auto due = mark_retry_due(shared, peer);
  co_await std::move(due);
  auto send = send_pending_files(shared, peer);
  co_await std::move(send);
}

// Puts the peer's in-flight file back when it is still `file_id`; the delay of its retry when
// one is to be scheduled.
asio::awaitable<std::optional<std::chrono::seconds>> put_back_in_flight(SharedState shared, PeerId peer, std::string file_id,
                                                                        Requeue where) {
  const log::Logger log(kTarget);
  auto transfers = co_await shared->outgoing_transfers.lock();
  const PendingFile* file = transfers->in_flight(peer);
  const std::string path = file && file->id.value == file_id ? file->file_path : std::string();
  if (!transfers->requeue(peer, file_id, where)) co_return std::nullopt;
  log.warn("File {} failed to send, setting status back to pending", printable_name(path));
  // One retry at a time per peer, however many files failed; later and later while it fails.
  co_return transfers->schedule_retry(peer);
}

asio::awaitable<void> requeue_file(SharedState shared, PeerId peer, std::string file_id, Requeue where = Requeue::Next) {
  auto put_back = put_back_in_flight(shared, peer, std::move(file_id), where);
  auto delay = co_await std::move(put_back);
  if (!delay) co_return;
  log::Logger(kTarget).debug("Offering the files for {} again in {} s", peer.to_string(), delay->count());
  runtime::spawn(shared->executor, retry_later(shared, peer, *delay), "retry_pending_files");
}

asio::awaitable<std::optional<TransferContext>> take_context(SharedState shared, PeerId peer, rr::OutboundRequestId id) {
  auto transfers = co_await shared->outgoing_transfers.lock();
  co_return transfers->take_request(peer, id);
}

asio::awaitable<void> requeue_failed_request(SharedState shared, PeerId peer, rr::OutboundRequestId id, bool relayed,
                                             std::string error) {
  auto take = take_context(shared, peer, id);
  auto ctx = co_await std::move(take);
  if (!ctx) co_return;  // a transfer that was cancelled or already settled
  if (relayed) {
    // The hole punch gave no direct connection, and the circuit broke under the chunk: what a
    // relay ends a circuit at (its limits), or the relay went away.
    log::Logger(kTarget).warn(
        "File {} did not cross the relayed connection to {} ({}): a relay ends a circuit at its limits "
        "(js-libp2p relays: 2 minutes and 128 KiB per direction); the file stays pending and is tried again later",
        printable_name(ctx->file_name), peer.to_string(), error);
  }
  // The session may be one the peer no longer holds (it restarted): the next attempt negotiates.
  auto forget = forget_session(shared, peer);
  co_await std::move(forget);
  // A file too large for the relay goes behind the peer's other files, which may be small enough.
  auto requeue = requeue_file(shared, peer, ctx->pending_file_id, relayed ? Requeue::Last : Requeue::Next);
  co_await std::move(requeue);
}

// Chunks up to this much data are sealed in place: the hand-off to the pool and back would cost
// more than the work.
constexpr std::size_t kSealInPlaceLimit = 64 * 1024;

std::expected<std::vector<std::uint8_t>, SerializeEncryptError> seal_now(SecureSession& session, const FileChunk& chunk) {
  auto envelope = encrypt_file_chunk(session, chunk);
  if (!envelope) return std::unexpected(envelope.error());
  return encode_encrypted(*envelope);
}

// Sealing is the sender's heaviest step; on the compute pool it overlaps the network thread's
// work. The session stays locked meanwhile, so its counter is taken in order. `piece`, when not
// empty, is the chunk's data still in the reader's buffer: it is copied into the chunk where the
// chunk is sealed, so that the copy of a full chunk does not hold up the network thread either.
// A caller already on the pool seals in place.
asio::awaitable<std::expected<std::vector<std::uint8_t>, SerializeEncryptError>> seal_chunk(SharedSecureSession session,
                                                                                          FileChunk& chunk,
                                                                                          std::span<const std::uint8_t> piece = {}) {
  auto s = co_await session->lock();
  SecureSession& locked = *s;
  auto take_piece = [&chunk, piece] {
    if (!piece.empty()) chunk.data.assign(piece.begin(), piece.end());
  };
  if (runtime::compute_pool().get_executor().running_in_this_thread() ||
      std::max(piece.size(), chunk.data.size()) <= kSealInPlaceLimit) {
    take_piece();
    co_return seal_now(locked, chunk);
  }
  auto seal = runtime::run_compute([&locked, &chunk, take_piece] {
    take_piece();
    return seal_now(locked, chunk);
  });
  auto sealed = co_await seal.receive();
  if (!sealed) runtime::abort_with("The compute pool not to drop a job");
  co_return std::move(*sealed);
}

// Seals the chunk under `session`; the failure, if it is not sealed.
asio::awaitable<std::optional<PreparedChunk>> seal_under(SharedSecureSession session, PreparedChunk::Ready& ready,
                                                         std::span<const std::uint8_t> piece) {
  auto seal = seal_chunk(session, ready.chunk, piece);
  auto sealed = co_await std::move(seal);
  if (!sealed) co_return PreparedChunk{PreparedChunk::NotEncrypted{debug_string(sealed.error())}};
  ready.bytes = std::move(*sealed);
  ready.sealed_under = std::move(session);
  co_return std::nullopt;
}

// Seals the chunk under the peer's current session, negotiating one when there is none.
asio::awaitable<std::optional<PreparedChunk>> seal_ready(SharedState shared, const TransferContext& ctx,
                                                         PreparedChunk::Ready& ready, std::span<const std::uint8_t> piece = {}) {
  auto establish = get_or_establish_session(shared, ctx.peer_id, ctx.authentication_requirement);
  auto session = co_await std::move(establish);
  if (!session) co_return PreparedChunk{PreparedChunk::NoSession{debug_string(session.error())}};
  auto seal = seal_under(std::move(*session), ready, piece);
  co_return co_await std::move(seal);
}

// Reads and builds the transfer's next chunk and seals it. Prepared ahead (while the previous
// chunk travels) it never negotiates: a negotiation then would replace the session that the
// chunk on its way was sealed under, and the receiver could not open that chunk.
asio::awaitable<PreparedChunk> prepare_chunk(SharedState shared, TransferContext ctx, bool ahead) {
  const log::Logger log(kTarget);
  auto next = ctx.reader->next_chunk();
  auto piece = co_await std::move(next);
  PreparedChunk::Ready ready;
  FileChunk& chunk = ready.chunk;
  // The data stays in the reader's buffer, which holds it until the next read is asked for (after
  // this chunk has left), and goes into the chunk where it is sealed.
  std::span<const std::uint8_t> data;
  if (auto* read = std::get_if<std::span<const std::uint8_t>>(&piece)) {
    log.trace("Sending chunk");
    data = *read;
  } else if (std::holds_alternative<EndOfFile>(piece)) {
    log.trace("Sending last chunk");
    chunk.last = true;
  } else {
    co_return PreparedChunk{PreparedChunk::ReadFailed{std::get<ReadError>(piece).message}};
  }
  chunk.dropnote_id = ctx.dropnote_id;
  chunk.file_name = ctx.file_name;
  chunk.transfer_uuid = ctx.transfer_uuid;
  chunk.file_size = ctx.file_size;
  chunk.sender_contact_id = shared->own_contact_id.get();
  ready.last = chunk.last;
  if (ahead) {
    auto lookup = lookup_session(shared, ctx.peer_id, ctx.authentication_requirement, SessionPurpose::Sending);
    auto session = co_await std::move(lookup);
    if (!session) {
      chunk.data.assign(data.begin(), data.end());
      co_return PreparedChunk{std::move(ready)};  // sealed when it is sent
    }
    auto seal = seal_under(std::move(*session), ready, data);
    if (auto failed = co_await std::move(seal)) co_return std::move(*failed);
    co_return PreparedChunk{std::move(ready)};
  }
  auto seal = seal_ready(shared, ctx, ready, data);
  if (auto failed = co_await std::move(seal)) co_return std::move(*failed);
  co_return PreparedChunk{std::move(ready)};
}

asio::awaitable<void> deliver_prepared(SharedState shared, TransferContext ctx, runtime::OneshotSender<PreparedChunk> tx) {
  auto prepare = prepare_chunk(std::move(shared), std::move(ctx), true);
  tx.send(co_await std::move(prepare));
}

// The preparation of a transfer's next chunk, made ready to start.
struct Preparation {
  TransferContext ctx;
  runtime::OneshotSender<PreparedChunk> tx;
  // A file of more than one small chunk is prepared on the compute pool, read, copied and sealed
  // there in one go: while a chunk goes out, the network thread encrypts and writes it for the
  // transport and is what bounds the transfer, so any of this work done there lengthens it. A
  // small file's chunks stay where they are: for them the hand-offs to the pool and back would
  // cost more than the work.
  void start(const SharedState& shared) && {
    if (ctx.file_size > kSealInPlaceLimit)
      runtime::spawn(runtime::compute_pool().get_executor(), deliver_prepared(shared, std::move(ctx), std::move(tx)), "prepare_chunk");
    else
      runtime::spawn(shared->executor, deliver_prepared(shared, std::move(ctx), std::move(tx)), "prepare_chunk");
  }
};

std::pair<std::shared_ptr<NextChunk>, Preparation> prepare_next(const TransferContext& ctx) {
  auto [tx, rx] = runtime::make_oneshot<PreparedChunk>(nullptr);
  TransferContext copy = ctx;
  copy.next.reset();
  copy.following.reset();
  return {std::make_shared<NextChunk>(NextChunk{std::move(rx)}), Preparation{std::move(copy), std::move(tx)}};
}

std::shared_ptr<NextChunk> start_preparing(const SharedState& shared, const TransferContext& ctx) {
  auto [next, preparation] = prepare_next(ctx);
  std::move(preparation).start(shared);
  return next;
}

// The peer's next file as it is queued now, if it can be opened.
asio::awaitable<std::optional<FollowingFile::Opened>> open_following(SharedState shared, PeerId peer) {
  std::optional<PendingFile> next;
  {
    auto transfers = co_await shared->outgoing_transfers.lock();
    auto queue = transfers->queues().find(peer);
    if (queue != transfers->queues().end() && !queue->second.empty()) next = queue->second.back();
  }
  if (!next) co_return std::nullopt;
  auto name = file_name_of(next->file_path);
  auto opened = FileReader::open(next->file_path);
  // A file that cannot be sent is reported when it is taken, by the usual way.
  auto* reader = std::get_if<FileReader::Opened>(&opened);
  if (!reader || name.empty()) co_return std::nullopt;
  FollowingFile::Opened out{*next, TransferContext{next->authentication_requirement, next->id.value, next->target_dropnote_id.value,
                                                   std::move(name), new_uuid_v4(), reader->reader, peer, reader->size, false}};
  // Sealed after the final chunk, it takes the session's later counter.
  out.ctx.next = start_preparing(shared, out.ctx);
  co_return out;
}

asio::awaitable<void> deliver_following(SharedState shared, PeerId peer, runtime::OneshotSender<std::optional<FollowingFile::Opened>> tx) {
  auto open = open_following(std::move(shared), std::move(peer));
  tx.send(co_await std::move(open));
}

std::shared_ptr<FollowingFile> start_following(const SharedState& shared, const PeerId& peer) {
  auto [tx, rx] = runtime::make_oneshot<std::optional<FollowingFile::Opened>>(nullptr);
  runtime::spawn(shared->executor, deliver_following(shared, peer, std::move(tx)), "open_following");
  return std::make_shared<FollowingFile>(FollowingFile{std::move(rx)});
}

// Sends the request through the swarm and files its context under the request id while the
// transfers are locked: the answer cannot overtake the registration, a chunk of a file that was
// cancelled meanwhile is not sent at all, and a chunk sealed under a session that is no longer
// the peer's current one is not sent but sealed again.
asio::awaitable<OutgoingTransfers::SendVerdict> try_send(SharedState shared, TransferContext& ctx, PreparedChunk::Ready& ready) {
  auto transfers = co_await shared->outgoing_transfers.lock();
  auto lookup = lookup_session(shared, ctx.peer_id, ctx.authentication_requirement, SessionPurpose::Sending);
  auto current = co_await std::move(lookup);
  const auto verdict = transfers->may_send(ctx, ready.sealed_under.get(), current ? current->get() : nullptr);
  if (verdict != OutgoingTransfers::SendVerdict::Send) co_return verdict;
  // The next chunk is read and sealed while this one travels (dropped with the context when
  // this one fails or the file is cancelled). It starts only now that this one is sealed for
  // good, so that it takes the later nonce of the session, and only once this one is handed to
  // the swarm: the network thread that writes this one out then has nothing of the next one's
  // to do first.
  std::optional<Preparation> preparation;
  if (!ctx.last) {
    auto [next, prepared] = prepare_next(ctx);
    ctx.next = std::move(next);
    preparation.emplace(std::move(prepared));
  } else {
    ctx.following = start_following(shared, ctx.peer_id);
  }
  auto [tx, rx] = runtime::make_oneshot<rr::OutboundRequestId>(nullptr);
  run_on_event_loop(shared->inner_event_sender, [peer = ctx.peer_id, bytes = std::move(ready.bytes), tx = std::move(tx),
                                                 preparation = std::move(preparation)](EventLoop& loop) mutable {
    tx.send(loop.swarm->send_request(kFilePushBehaviour, peer, std::move(bytes)));
    if (preparation) std::move(*preparation).start(loop.shared);
  });
  auto receive = rx.receive();
  auto id = co_await std::move(receive);
  if (!id) runtime::abort_with("Sender not to be dropped");
  transfers->chunk_sent(*id, std::move(ctx));
  co_return verdict;
}

// How often a chunk is sealed again before the transfer gives up for now: sessions do not
// change that fast unless something is wrong.
constexpr int kMaxReseals = 3;

asio::awaitable<void> send_file_chunks(SharedState shared, TransferContext ctx) {
  const log::Logger log(kTarget);
  std::optional<PreparedChunk> prepared;
  if (auto next = std::move(ctx.next)) {
    auto receive = next->prepared.receive();
    prepared = co_await std::move(receive);
    if (!prepared) runtime::abort_with("A chunk's preparation not to be dropped");
  } else {
    auto prepare = prepare_chunk(shared, ctx, false);
    prepared.emplace(co_await std::move(prepare));
  }
  for (int reseals = 0; auto* ready = std::get_if<PreparedChunk::Ready>(&prepared->outcome); ++reseals) {
    ctx.last = ready->last;
    auto send = try_send(shared, ctx, *ready);
    const auto verdict = co_await std::move(send);
    if (verdict != OutgoingTransfers::SendVerdict::Reseal) co_return;
    if (reseals == kMaxReseals) {
      prepared.emplace(PreparedChunk{PreparedChunk::NoSession{"the session kept changing"}});
      break;
    }
    log.debug("Sealing a chunk of file {} again under the current session", ctx.pending_file_id);
    auto seal = seal_ready(shared, ctx, *ready);
    if (auto failed = co_await std::move(seal)) prepared = std::move(failed);
  }
  if (auto* failed = std::get_if<PreparedChunk::ReadFailed>(&prepared->outcome)) {
    log.warn("Error sending file");
    // The brain cancels the file on this report, which frees the peer.
    post_inner_event(shared->inner_event_sender, inner_event::FileIoFailure{ctx.pending_file_id, failed->message},
                     "Inner event sender to not be closed");
  } else if (auto* no_session = std::get_if<PreparedChunk::NoSession>(&prepared->outcome)) {
    // Nothing refused the file: it waits in the queue for the next attempt.
    log.warn("No session for sending file {} to {}: {}", ctx.pending_file_id, ctx.peer_id.to_string(), no_session->error);
    auto requeue = requeue_file(shared, ctx.peer_id, ctx.pending_file_id, Requeue::Last);
    co_await std::move(requeue);
  } else if (auto* not_encrypted = std::get_if<PreparedChunk::NotEncrypted>(&prepared->outcome)) {
    log.warn("Could not encrypt a chunk of file {}: {}", ctx.pending_file_id, not_encrypted->error);
    auto requeue = requeue_file(shared, ctx.peer_id, ctx.pending_file_id);
    co_await std::move(requeue);
  }
}

// The settled outcome of one chunk's answer, decided while the transfers are locked.
enum class Answer { Stale, Unreadable, Rejected, Sent, NextChunk };

struct Settled {
  Answer answer = Answer::Stale;
  std::optional<TransferContext> ctx;
};

// Decides what a chunk's answer means while the transfers are locked: an answer counts only
// for the transfer whose request it answers, while that file is still in flight.
asio::awaitable<Settled> settle_response(SharedState shared, PeerId peer, rr::OutboundRequestId id, std::vector<std::uint8_t> bytes) {
  const log::Logger log(kTarget);
  Settled out;
  auto transfers = co_await shared->outgoing_transfers.lock();
  out.ctx = transfers->take_request(peer, id);
  if (!out.ctx) co_return out;
  auto envelope = decode_encrypted(bytes, MessageDirection::Response);
  if (!envelope) {
    log.error("Session error: {}", envelope.error().display());
    out.answer = Answer::Unreadable;
    co_return out;
  }
  auto open = receive_decrypted_response(shared, peer, std::move(*envelope));
  auto opened = co_await std::move(open);
  if (!opened) {
    log.error("Session error: {}", debug_string(opened.error()));
    out.answer = Answer::Unreadable;
  } else if (!opened->message.accepted) {
    log.warn("Other end rejected file");
    transfers->release(peer, out.ctx->pending_file_id);
    out.answer = Answer::Rejected;
  } else {
    log.trace("Incoming dropnote response");
    out.answer = Answer::NextChunk;
    transfers->reset_backoff(peer);  // the peer takes chunks: its next failure is a new one
    if (out.ctx->last) {
      log.trace("Done sending file");
      transfers->complete(peer, out.ctx->pending_file_id);
      out.answer = Answer::Sent;
    }
  }
  co_return out;
}

asio::awaitable<void> handle_file_push_response(SharedState shared, PeerId peer, rr::OutboundRequestId id, std::vector<std::uint8_t> bytes) {
  const log::Logger log(kTarget);
  auto settle = settle_response(shared, peer, id, std::move(bytes));
  auto settled = co_await std::move(settle);
  switch (settled.answer) {
    case Answer::Stale:
      log.debug("Dropping an answer from {} that belongs to no transfer in flight", peer.to_string());
      break;
    case Answer::Unreadable: {
      auto forget = forget_session(shared, peer);
      co_await std::move(forget);
      auto requeue = requeue_file(shared, peer, settled.ctx->pending_file_id);
      co_await std::move(requeue);
      break;
    }
    case Answer::Rejected: {
      auto report = report_to_brain(shared, P2pAction{p2p_action::FileRejected{InternalId(settled.ctx->pending_file_id)}});
      co_await std::move(report);
      break;
    }
    case Answer::Sent: {
      auto report = report_to_brain(shared, P2pAction{p2p_action::FileSent{InternalId(settled.ctx->pending_file_id)}});
      co_await std::move(report);
      auto next = send_files_from(shared, peer, std::move(settled.ctx->following));
      co_await std::move(next);
      break;
    }
    case Answer::NextChunk: {
      auto next = send_file_chunks(shared, std::move(*settled.ctx));
      co_await std::move(next);
      break;
    }
  }
}

const char* outbound_failure_line(const rr::OutboundError& e) {
  switch (e.kind) {
    case rr::OutboundError::Kind::DialFailure: return "Dial Failure";
    case rr::OutboundError::Kind::Timeout: return "Outbound request timed out";
    case rr::OutboundError::Kind::ConnectionClosed: return "Outbound request connection closed";
    case rr::OutboundError::Kind::UnsupportedProtocols: return "Unsupported protocols";
    case rr::OutboundError::Kind::Io: return nullptr;
  }
  return nullptr;
}
}  // namespace

std::string file_name_of(const std::string& path) {
  std::string_view p(path);
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  const auto slash = p.rfind('/');
  const auto name = slash == std::string_view::npos ? p : p.substr(slash + 1);
  if (name.empty() || name == "." || name == ".." || name == "/") return {};
  return utf8_lossy(name);
}

asio::awaitable<void> send_pending_files(SharedState shared, PeerId peer) {
  auto send = send_files_from(std::move(shared), std::move(peer), nullptr);
  co_await std::move(send);
}

namespace {
asio::awaitable<void> send_files_from(SharedState shared, PeerId peer, std::shared_ptr<FollowingFile> following) {
  const log::Logger log(kTarget);
  for (;;) {
    auto take = take_next_file(shared, peer);
    auto taken = co_await std::move(take);
    if (!taken) co_return;
    const PendingFile& file = *taken;
    if (auto ahead = std::exchange(following, nullptr)) {
      auto wait = ahead->opened.receive();
      auto opened = co_await std::move(wait);
      if (opened && *opened && (*opened)->file.id == file.id && (*opened)->file.file_path == file.file_path) {
        auto send = send_file_chunks(shared, std::move((*opened)->ctx));
        co_await std::move(send);
        co_return;
      }
    }
    auto opened = FileReader::open(file.file_path);
    const auto name = file_name_of(file.file_path);
    if (auto* failed = std::get_if<FileReader::OpenError>(&opened); failed || name.empty()) {
      const std::string reason = failed ? failed->message : "the path names no file";
      if (failed && failed->step == FileReader::OpenError::Step::Metadata) log.error("Error getting file size: {}", reason);
      else log.warn("Error opening file: {}", reason);
      auto report = report_to_brain(shared, P2pAction{p2p_action::FileMissing{file.id}});
      co_await std::move(report);
      // The file cannot leave; the peer's next file can.
      auto release = release_in_flight(shared, peer, file.id.value);
      co_await std::move(release);
      continue;
    }
    auto& reader = std::get<FileReader::Opened>(opened);
    TransferContext ctx{file.authentication_requirement, file.id.value, file.target_dropnote_id.value, name,
                        new_uuid_v4(), reader.reader, peer, reader.size, false};
    auto send = send_file_chunks(shared, std::move(ctx));
    co_await std::move(send);
    co_return;
  }
}
}  // namespace

namespace {
asio::awaitable<void> send_after_discovery(SharedState shared, PeerId peer) {
  {
    auto reset = [](SharedState s, PeerId p) -> asio::awaitable<void> {
      auto transfers = co_await s->outgoing_transfers.lock();
      transfers->reset_backoff(p);
    };
    auto resetting = reset(shared, peer);
    co_await std::move(resetting);
  }
  auto send = send_pending_files(shared, peer);
  co_await std::move(send);
}
}  // namespace

void spawn_send_pending_files(const SharedState& shared, const PeerId& peer, bool discovered) {
  if (discovered) runtime::spawn(shared->executor, send_after_discovery(shared, peer), "send_pending_files");
  else runtime::spawn(shared->executor, send_pending_files(shared, peer), "send_pending_files");
}

asio::awaitable<void> handle_file_push_event(SharedState shared, rr::Event event, std::optional<libp2p::Multiaddr> remote) {
  const log::Logger log(kTarget);
  if (auto* message = std::get_if<rr::Message>(&event)) {
    if (auto* response = std::get_if<rr::Response>(&message->message)) {
      auto handle = handle_file_push_response(shared, message->peer, response->request_id, std::move(response->response));
      co_await std::move(handle);
    } else {
      auto& request = std::get<rr::Request>(message->message);
      auto handle = handle_dropnote_request(shared, message->peer, std::move(request.request), std::move(request.channel),
                                            std::move(request.assembled), std::move(remote));
      co_await std::move(handle);
    }
  } else if (auto* failure = std::get_if<rr::OutboundFailure>(&event)) {
    log.error("Outbound request failed to peer {} with error: {}", failure->peer.to_string(), failure->error.message());
    if (const char* line = outbound_failure_line(failure->error)) log.error("{}", line);
    else log.error("IO error: {}", failure->error.detail);
    if (failure->error.kind == rr::OutboundError::Kind::DialFailure) spawn_peer_lookup(shared, failure->peer);
    auto requeue = requeue_failed_request(shared, failure->peer, failure->request_id, failure->relayed,
                                          failure->error.message());
    co_await std::move(requeue);
  } else if (auto* inbound = std::get_if<rr::InboundFailure>(&event)) {
    log.warn("Inbound request failed from peer {} with error: {}", inbound->peer.to_string(), inbound->error.message());
  } else if (auto* sent = std::get_if<rr::ResponseSent>(&event)) {
    log.trace("Response sent to peer {}", sent->peer.to_string());
  }
}

}  // namespace dropnote
