// The work of the node commands that need no swarm: queueing files per peer, cancelling queued
// and in-flight files, replacing the identity. Each runs in a task of its own.
#pragma once

#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "library/p2p_node/event_loop/event_loop_shared.hpp"

namespace dropnote {

// Appends each file to its peer's queue in list order; with `start_sending`, starts sending for
// the peer after each file. A file whose peer id does not parse is skipped with a warning.
asio::awaitable<void> queue_files(SharedState shared, std::vector<FileToSend> files, bool start_sending,
                                  log::Span span = nullptr);

// True when the file was queued or in flight and is now dropped.
asio::awaitable<bool> cancel_file(SharedState shared, std::string file_id);
asio::awaitable<bool> cancel_files_for_remote_dropnote(SharedState shared, std::string target_dropnote_id);

// New sessions are signed with the new identity and chunks carry the new contact id; every
// cached session and pending negotiation is dropped.
asio::awaitable<void> update_identity(SharedState shared, std::string contact_id, ContactKeys keys);

}  // namespace dropnote
