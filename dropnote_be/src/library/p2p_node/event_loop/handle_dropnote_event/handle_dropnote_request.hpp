// The receiving side of file push: each inbound chunk is opened with the sender's session, the
// first chunk of a transfer is checked with the brain and creates the file, later chunks are
// appended in order, the final one is synced and recorded. Every readable request is answered
// once with an encrypted FileResponse.
//
// A transfer: (none) -> between chunks (in incoming_transfers) <-> handling a chunk (taken out)
// -> finished (final chunk, a refusal, or idle longer than kIncomingTransferIdleLimit). A first
// chunk beyond the open transfers a peer or the node may have (incoming_transfer_slots.hpp) is
// refused before the access check.
#pragma once

#include <chrono>
#include <memory>

#include "libp2p/protocol/request_response_event.hpp"
#include "library/p2p_node/event_loop/event_loop_shared.hpp"
#include "library/p2p_node/event_loop/handle_dropnote_event/received_file.hpp"

namespace dropnote {

// A transfer whose sender went silent is closed and forgotten after this long; its partial file
// stays in the output directory.
inline constexpr auto kIncomingTransferIdleLimit = std::chrono::minutes(10);

struct IncomingTransfer {
  IncomingTransfer(int fd, std::string path, std::string dropnote_id, std::uint64_t file_size, PeerId peer)
      : writer(fd, std::move(path)), dropnote_id(std::move(dropnote_id)), file_size(file_size), peer(std::move(peer)) {}
  OrderedFileWriter writer;
  std::string dropnote_id;  // the dropnote approved on the first chunk
  std::uint64_t received = 0;
  std::uint64_t file_size = 0;  // announced by the first chunk
  PeerId peer;                  // the transfer belongs to the peer that started it
  std::chrono::steady_clock::time_point last_chunk = std::chrono::steady_clock::now();
  TransferSlot slot;  // its place among the open incoming transfers, held while it exists
};

asio::awaitable<void> handle_dropnote_request(SharedState shared, PeerId peer, std::vector<std::uint8_t> request,
                                              libp2p::request_response::ResponseChannel channel);

// Closes transfers that have been idle longer than the limit; runs until the shared state goes.
asio::awaitable<void> expire_idle_incoming_transfers(std::weak_ptr<EventLoopShared> weak,
                                                     std::chrono::steady_clock::duration limit = kIncomingTransferIdleLimit,
                                                     std::chrono::steady_clock::duration period = std::chrono::minutes(1));

}  // namespace dropnote
