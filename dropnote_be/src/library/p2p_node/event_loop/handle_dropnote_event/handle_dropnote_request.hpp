// The receiving side of file push: each inbound chunk is opened with the sender's session, the
// first chunk of a transfer is checked with the brain while its file is created (a refusal
// removes it again; the answer is as if the file had never been made), later chunks are
// appended in order, the final one is synced and recorded. Every readable request is answered
// once with an encrypted FileResponse.
//
// A transfer: (none) -> between chunks (in incoming_transfers) <-> handling a chunk (taken out)
// -> finished (final chunk, a refusal, a failure, or idle longer than kIncomingTransferIdleLimit).
// A finished transfer leaves either its file under its final name with its record, or nothing.
// The final step (sync, name, record) starts as soon as the announced bytes are all here, while
// the final chunk is on its way, and that chunk is answered once the step is done: a file whose
// final chunk never comes is kept and recorded all the same, complete as announced, and found as
// the earlier copy when its sender sends it again.
// A first chunk of a file closes the same peer's earlier transfers of that file (same dropnote
// and name: its sender started it over). Beyond the open transfers a peer, an address, a prefix
// or the node may have (incoming_transfer_slots.hpp), a transfer of the same peer, or a stalled
// one under the bound reached, is closed to make room; when none may go, the chunk is turned
// away before the access check.
//
// Answers: true goes on; false is a refusal of the file (access, size, name), which the sender
// does not retry; a failure of this machine (disk, free space, database, a bound of open
// transfers) gets no answer at all, so that the sender sees a failed exchange and keeps the file
// for a later attempt.
#pragma once

#include <chrono>
#include <memory>

#include "libp2p/protocol/request_response_event.hpp"
#include "libp2p/core/multiaddr.hpp"
#include "library/p2p_node/event_loop/event_loop_shared.hpp"
#include "library/p2p_node/event_loop/handle_dropnote_event/received_file.hpp"

namespace dropnote {

// A transfer whose sender went silent is closed and forgotten after this long, and its temporary
// removed.
inline constexpr auto kIncomingTransferIdleLimit = std::chrono::minutes(10);

struct IncomingTransfer {
  IncomingTransfer(std::unique_ptr<OrderedFileWriter> writer, std::string dropnote_id, std::uint64_t file_size, PeerId peer,
                   std::string announced_name = {})
      : writer(std::move(writer)),
        dropnote_id(std::move(dropnote_id)),
        file_size(file_size),
        peer(std::move(peer)),
        announced_name(std::move(announced_name)) {}
  std::unique_ptr<OrderedFileWriter> writer;
  std::string dropnote_id;  // the dropnote approved on the first chunk
  std::uint64_t received = 0;
  std::uint64_t file_size = 0;  // announced by the first chunk
  PeerId peer;                  // the transfer belongs to the peer that started it
  std::string announced_name;   // the file name of the first chunk, as the sender sent it
  std::optional<std::string> verified_sender;  // the contact the sender was recognised as on the first chunk
  std::chrono::steady_clock::time_point last_chunk = std::chrono::steady_clock::now();
  TransferSlot slot;  // its place among the open incoming transfers, held while it exists
  // The final step, once started: the final chunk's answer waits for its outcome.
  std::optional<runtime::OneshotReceiver<std::expected<Settled, ReceiveFailure>>> settling;
};

// The request's bytes, or with `assembled` the envelope decoded while it arrived.
asio::awaitable<void> handle_dropnote_request(SharedState shared, PeerId peer, std::vector<std::uint8_t> request,
                                              libp2p::request_response::ResponseChannel channel,
                                              std::shared_ptr<libp2p::request_response::RequestAssembler> assembled = nullptr,
                                              std::optional<libp2p::Multiaddr> remote = std::nullopt);

// Answers an inbound chunk with an encrypted FileResponse through the peer's session; without a
// session nothing is sent.
asio::awaitable<void> send_encrypted_response(SharedState shared, PeerId peer,
                                              libp2p::request_response::ResponseChannel channel, bool accepted);
// The same for a chunk that could not be opened, started directly; a session failure is logged.
asio::awaitable<void> send_encrypted_chunk_answer(SharedState shared, PeerId peer,
                                                  libp2p::request_response::ResponseChannel channel, bool accepted);

// Closes transfers that have been idle longer than the limit; runs until the shared state goes.
asio::awaitable<void> expire_idle_incoming_transfers(std::weak_ptr<EventLoopShared> weak,
                                                     std::chrono::steady_clock::duration limit = kIncomingTransferIdleLimit,
                                                     std::chrono::steady_clock::duration period = std::chrono::minutes(1));

}  // namespace dropnote
