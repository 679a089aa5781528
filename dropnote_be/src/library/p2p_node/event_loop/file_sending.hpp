// The sending side of file push: one file per peer at a time, from the peer's queue, one chunk
// out at a time, each encrypted with the peer's session.
//
// A queued file: queued -> in flight (its context in a task, or in chunk_requests while its
// chunk is on the network) -> done (sent, rejected, missing, read error) or queued again (its
// exchange failed, offered again after a delay that grows while it keeps failing). Answers and
// failures act on a peer's in-flight file only while it is still the file they belong to, so a
// late answer can never touch the next transfer. The bookkeeping is OutgoingTransfers.
#pragma once

#include <asio/awaitable.hpp>

#include "libp2p/protocol/request_response_event.hpp"
#include "library/p2p_node/event_loop/event_loop_shared.hpp"
#include "library/text/utf8.hpp"

namespace dropnote {

// Starts the transfer of the peer's next queued file unless one is already in flight for it.
asio::awaitable<void> send_pending_files(SharedState shared, PeerId peer);
// A discovery of the peer also starts its retries over at the shortest delay.
void spawn_send_pending_files(const SharedState& shared, const PeerId& peer, bool discovered = false);

// One event of the file-push behaviour (requests go to the receiving side).
// `remote`: the address of the connection a request came on, looked up when the event arrived.
asio::awaitable<void> handle_file_push_event(SharedState shared, libp2p::request_response::Event event,
                                             std::optional<libp2p::Multiaddr> remote = std::nullopt);

// The last component of a path as text, invalid UTF-8 replaced by U+FFFD; empty when none.
std::string file_name_of(const std::string& path);

}  // namespace dropnote
