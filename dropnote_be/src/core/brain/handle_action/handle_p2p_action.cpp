// The brain's answers to the P2P node: access to an inbound file, the node's keys (made once, on
// the first start), readiness with the hand-over of pending files, the end of each outgoing
// transfer, received files (looked up and stored) and contacts' public keys.
#include <sodium.h>

#include <pqcrypto/dilithium5.hpp>

#include "core/brain/handle_action/readiness.hpp"
#include "library/debug_format/debug_format.hpp"
#include "library/runtime/spawn.hpp"
#include "library/sqlite/storage.hpp"
#include "library/uuid/uuid.hpp"

namespace dropnote {
namespace {

// Makes a new contact's two key pairs, Dilithium5 and Ed25519, which get_node_info stores together
// with the node identity. std::copy does not check its destination, so the key types of
// ContactKeys must be at least as long as the arrays pqcrypto returns.
ContactKeys new_contact_keys() {
  ContactKeys keys;
  auto pair = pqcrypto::dilithium5::keypair();
  std::copy(pair.public_key.begin(), pair.public_key.end(), keys.public_keys.dilithium.mutable_bytes().begin());
  std::copy(pair.secret_key.begin(), pair.secret_key.end(), keys.private_keys.dilithium.mutable_bytes().begin());
  // The secret key now lives in keys, so the generator's own copy is overwritten before its memory
  // is released.
  secure_wipe(pair.secret_key.data(), pair.secret_key.size());
  std::array<std::uint8_t, kEd25519KeySize> seed{};
  // The seed alone determines the Ed25519 pair, so it must be filled from libsodium's random
  // source before from_seed reads it. It is wiped afterwards because whoever holds it can rebuild
  // the private key.
  randombytes_buf(seed.data(), seed.size());
  keys.private_keys.ed25519 = Ed25519PrivateKey::from_seed(seed);
  secure_wipe(seed.data(), seed.size());
  // Deriving the public half from the private one guarantees that the two belong together.
  keys.public_keys.ed25519 = keys.private_keys.ed25519.public_key();
  return keys;
}

// Decides whether a contact may drop a file, and responds exactly once on every path. A missing
// dropnote, an inactive one and a contact outside its audience all give the same false; only the
// log tells them apart.
asio::awaitable<void> request_file_drop(p2p_action::RequestFileDrop a, const BrainContext& ctx,
                                        const log::Logger& brain_log) {
  // Its lines belong to the transfer that asks.
  const log::Logger log = brain_log.with_span(a.span ? a.span : brain_log.span());
  // A reference into the action, which this coroutine owns by value, so it stays valid across the
  // storage read below.
  const auto& request = a.req.request;
  auto dropnote = co_await ctx.storage->get_dropnote(request.dropnote_id, log.span());
  if (!dropnote) {
    log.error("Dropnote {} not found", request.dropnote_id.value);
    a.req.respond(false);
    co_return;
  }
  // Checked before the access rule, so an inactive dropnote turns everybody away, even if it is
  // public.
  if (!dropnote->is_active) {
    log.warn("Dropnote is not active");
    a.req.respond(false);
    co_return;
  }
  // A request without a contact id passes only for a public dropnote.
  if (dropnote->access.is_accessible_by(request.contact_id)) {
    a.req.respond(true);
    co_return;
  }
  log.warn("RequestFileDrop is not accessible by: {}", debug_string(request.contact_id));
  a.req.respond(false);
}

// Answers with the stored keys, or makes, stores and then returns a new set. The code after each
// exit_failure dereferences the result just tested, so it relies on that call not returning.
asio::awaitable<void> get_node_info(p2p_action::GetNodeInfo a, const BrainContext& ctx) {
  auto stored = co_await ctx.storage->get_node_keys();
  if (stored) {
    a.req.respond(std::move(*stored));
    co_return;
  }
  // Only the error for data that was never written may lead to new keys. Any other read error
  // could hide an existing identity, and generating here would give the node a second one.
  if (stored.error().kind() != DbError::Kind::DataNotYetInitialized) {
    runtime::exit_failure("Problem querying cryptographic identity of the node. Aborting: " +
                          debug_string(stored.error()));
  }
  auto identity = ctx.node->generate_identity_keypair();
  if (!identity) {
    runtime::exit_failure(std::string("Key generation failed. Cancel execution.: ") +
                          (identity.error() == IdentityKeyError::GenerationError ? "GenerationError" : "SerializationError"));
  }
  NodeKeys keys;
  keys.key_bytes = std::move(*identity);
  keys.contact_id = new_uuid_v4();
  keys.keys = new_contact_keys();
  // The store consumes its argument, while the original is still needed for the answer. The answer
  // goes out only after the save succeeded, so the node never runs on keys that the next start
  // could not load.
  NodeKeys copy = keys;
  auto saved = co_await ctx.storage->store_node_keys(std::move(copy));
  if (!saved) {
    runtime::exit_failure("Storing node keys failed. This is essential for operation. Aborting.: " +
                          saved.error().display());
  }
  a.req.respond(std::move(keys));
}

// Joins the pending files with the remote dropnotes they are meant for and returns what the node
// needs to send them. A file whose target is no longer known is logged and left out, without
// stopping the others.
asio::awaitable<std::vector<FileToSend>> pending_files_to_hand_over(Storage& storage, const log::Logger& log) {
  std::vector<FileToSend> files;
  auto remotes = co_await storage.get_all_remote_dropnotes();
  auto pending = co_await storage.get_all_pending_files();
  // Without both reads nothing can be handed over; the brain still becomes ready, and the files
  // stay Pending for the next start.
  if (!remotes || !pending) {
    log.error("Failed to read the pending files to hand to the P2P node: {}",
              debug_string(!remotes ? remotes.error() : pending.error()));
    co_return files;
  }
  // The map holds pointers into *remotes, so that list must not change while the loop below runs.
  std::map<InternalId, const RemoteDropnote*> by_id;
  for (const auto& r : *remotes) by_id.emplace(r.id, &r);
  for (auto& file : *pending) {
    // Files recorded as Sending, Sent, Rejected or Failed are skipped, so a start does not send
    // them again.
    if (file.status.kind() != FileStatus::Kind::Pending) continue;
    auto remote = by_id.find(file.target_dropnote_id);
    if (remote == by_id.end()) {
      log.warn("Pending file {} has no remote dropnote", file.id.value);
      continue;
    }
    // Two ids are in play: target_dropnote_id matched the id of the local record, while the
    // record's dropnote_id travels with the file. Path and requirement can be moved out because
    // the pending list is discarded on return.
    files.push_back(FileToSend{file.id, remote->second->peer_id, remote->second->dropnote_id, std::move(file.file_path),
                               std::move(file.authentication_requirement)});
  }
  co_return files;
}

// The storage reads finish before the state is locked, so callers of wait_for_ready are not held
// up by them. Under the lock the flag is set, the waiters are answered and the files are handed
// over; a failed hand-over is logged and the brain stays ready.
asio::awaitable<void> ready(const BrainContext& ctx, const log::Logger& log) {
  auto files = co_await pending_files_to_hand_over(*ctx.storage, log);
  auto state = co_await ctx.state->lock();
  state->is_ready = true;
  // Taking the queue out leaves nullopt behind, which makes wait_for_ready answer later callers at
  // once from is_ready instead of queueing them.
  if (auto waiters = std::exchange(state->ready_waiters, std::nullopt)) {
    for (auto& waiter : std::move(*waiters).take_items()) waiter.send(true);
  }
  // Held while the node queues the files, so that readiness and the hand-over are one step.
  auto handed = co_await ctx.node->initial_files_to_send(std::move(files));
  if (!handed) log.error("Failed to send initial files to P2P node: {}", debug_string(handed.error()));
}

asio::awaitable<void> set_status(Storage& storage, const InternalId& id, FileStatus status, const log::Logger& log) {
  auto updated = co_await storage.update_pending_file_status(id, status);
  // The transfer is over either way; the failure is logged by the store and here, never fatal.
  if (!updated) log.error("Failed to record status {} of pending file {}: {}", status.to_text(), id.value,
                          updated.error().display());
}

// One overload for each action the node can send; std::visit picks it by type, so a new
// alternative in P2pAction without an overload does not compile. The overloads take references
// into the action, which must therefore outlive the returned awaitable.
struct P2pHandlers {
  const BrainContext& ctx;
  const log::Logger& log;

  asio::awaitable<void> operator()(p2p_action::RequestFileDrop& a) { co_await request_file_drop(std::move(a), ctx, log); }
  asio::awaitable<void> operator()(p2p_action::GetNodeInfo& a) { co_await get_node_info(std::move(a), ctx); }
  asio::awaitable<void> operator()(p2p_action::Ready&) { co_await ready(ctx, log); }
  asio::awaitable<void> operator()(p2p_action::FileSent& a) {
    co_await set_status(*ctx.storage, a.pending_file_id, FileStatus::sent(), log);
  }
  asio::awaitable<void> operator()(p2p_action::FileRejected& a) {
    log.warn("File transfer rejected by peer. Pending file ID: {}", debug_string(a.pending_file_id));
    co_await set_status(*ctx.storage, a.pending_file_id, FileStatus::rejected(), log);
  }
  asio::awaitable<void> operator()(p2p_action::FileMissing& a) {
    log.error("File missing for pending file ID: {}", debug_string(a.pending_file_id));
    co_await set_status(*ctx.storage, a.pending_file_id, FileStatus::failed(), log);
  }
  asio::awaitable<void> operator()(p2p_action::FileIoError& a) {
    log.error("File IO error for file {}: {}", debug_string(a.file), a.error);
    auto cancelled = co_await ctx.node->cancel_file(a.file.value);
    (void)cancelled;  // known or not, the file is done with
    co_await set_status(*ctx.storage, a.file, FileStatus::failed(), log);
  }
  asio::awaitable<void> operator()(p2p_action::FindReceivedFiles& a) {
    auto files = co_await ctx.storage->find_received_files(a.req.request);
    if (!files) {
      // The storage error is wrapped once, logged, and only then moved into the answer; logging
      // after the move would print an emptied error.
      BrainError error(std::move(files.error()));
      log.error("Failed to look up received files: {}", debug_string(error));
      a.req.respond(std::unexpected(std::move(error)));
      co_return;
    }
    a.req.respond(std::move(*files));
  }
  asio::awaitable<void> operator()(p2p_action::StoreReceivedFile& a) {
    auto id = co_await ctx.storage->create_received_file(a.req.request);
    if (!id) {
      BrainError error(std::move(id.error()));
      log.error("Failed to store received file: {}", debug_string(error));
      a.req.respond(std::unexpected(std::move(error)));
      co_return;
    }
    a.req.respond(InternalId(std::move(*id)));
  }
  asio::awaitable<void> operator()(p2p_action::GetContactPublicKeys& a) {
    auto keys = co_await ctx.storage->get_contact_public_keys(a.req.request);
    // A failed lookup is answered with nullopt rather than an error, so the asker simply gets no
    // keys.
    a.req.respond(keys ? std::move(*keys) : std::nullopt);
  }
};

}  // namespace

asio::awaitable<void> handle_p2p_action(P2pAction action, const BrainContext& context, const log::Logger& log) {
  // The handlers object lives in this frame for the whole wait, so its references stay valid.
  P2pHandlers handlers{context, log};
  // The visit only creates the awaitable; the handler's body starts at the co_await below. The
  // action is a parameter of this coroutine, so it is still there when the body reads it.
  auto work = std::visit(handlers, action);
  co_await std::move(work);
}

}  // namespace dropnote
