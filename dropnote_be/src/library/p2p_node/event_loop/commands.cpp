#include "library/p2p_node/event_loop/commands.hpp"

#include "library/logging/log.hpp"
#include "library/p2p_node/event_loop/file_sending.hpp"
#include "library/p2p_node/event_loop/peer_lookup.hpp"
#include "library/text/printable.hpp"

namespace dropnote {
namespace {
constexpr std::string_view kTarget = "dropnote_be::library::p2p_node::event_loop";

PendingFile pending_file_from(const FileToSend& f) {
  return PendingFile{f.id, f.file_path, f.dropnote_id, f.authentication_requirement, FileStatus::pending()};
}

// Lock scopes live in coroutines of their own: GCC 12 mishandles guards in nested scopes of a
// coroutine body.
asio::awaitable<void> append_to_queue(SharedState shared, PeerId peer, PendingFile file) {
  auto transfers = co_await shared->outgoing_transfers.lock();
  transfers->enqueue(peer, std::move(file));
}
asio::awaitable<void> clear_session_builders(SharedState shared) {
  auto builders = co_await shared->session_builders.lock();
  builders->clear();
}
asio::awaitable<void> clear_sessions(SharedState shared) {
  auto sessions = co_await shared->sessions.lock();
  sessions->clear();
}
}  // namespace

asio::awaitable<void> queue_files(SharedState shared, std::vector<FileToSend> files, bool start_sending, log::Span span) {
  const log::Logger log(kTarget, std::move(span));
  for (const auto& file : files) {
    auto peer = libp2p::PeerId::from_string(file.peer_id.value);
    if (!peer) {
      // The brain answered success for the whole list; the file would otherwise vanish unseen.
      log.warn("Skipping file {} ({}): {:?} is not a peer id", file.id.value, printable_name(file.file_path), file.peer_id.value);
      continue;
    }
    auto append = append_to_queue(shared, *peer, pending_file_from(file));
    co_await std::move(append);
    // Files queued at start-up leave at the next occasion; once the DHT's first bootstrap has
    // ended, or when mDNS found the peer before the files were queued, that occasion is now.
    if (start_sending || offers_queued_files_at_once(shared, *peer)) spawn_send_pending_files(shared, *peer);
  }
}

asio::awaitable<bool> cancel_file(SharedState shared, std::string file_id) {
  auto transfers = co_await shared->outgoing_transfers.lock();
  co_return transfers->cancel(file_id);
}

asio::awaitable<bool> cancel_files_for_remote_dropnote(SharedState shared, std::string target_dropnote_id) {
  auto transfers = co_await shared->outgoing_transfers.lock();
  co_return transfers->cancel_dropnote(target_dropnote_id);
}

asio::awaitable<void> update_identity(SharedState shared, std::string contact_id, ContactKeys keys) {
  shared->own_contact_id.set(contact_id);
  shared->identity.set(NodeIdentity{std::move(contact_id), std::move(keys)});
  auto builders = clear_session_builders(shared);
  co_await std::move(builders);
  auto sessions = clear_sessions(shared);
  co_await std::move(sessions);
}

}  // namespace dropnote
