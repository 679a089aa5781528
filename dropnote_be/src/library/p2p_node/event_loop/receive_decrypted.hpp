// Opening a received file-push envelope with the peer's session: the session counts only before
// its deadline, and is held under its lock while the envelope is opened.
//
// Decoding and opening a chunk (up to a megabyte of CBOR, half a megabyte to decrypt) are the
// receiver's heaviest steps. A request's envelope is decoded while the request arrives
// (chunk_request_assembler.hpp); opening one beyond kOpenInPlaceLimit runs on the compute pool
// while other transfers come in (as do both steps for a request handed over whole), so that the
// network thread goes on moving other peers' bytes meanwhile. The peer's
// session is locked first, in the order the requests arrived, and stays locked until the pool
// is done: the nonce window, which takes a session's nonces only in increasing order, sees the
// envelopes in arrival order as it would if they were opened in place. Smaller messages
// (answers, small files) are opened in place, where the hand-off would cost more than the work.
// What waits for the pool is bounded by the inbound requests the request-response layer admits
// (its stream and byte budgets).
#pragma once

#include <expected>
#include <variant>

#include "library/p2p_node/event_loop/chunk_request_assembler.hpp"
#include "library/p2p_node/event_loop/event_loop_shared.hpp"
#include "library/p2p_node/wire/envelope.hpp"
#include "library/p2p_node/wire/file_push_envelope.hpp"

namespace dropnote {

inline constexpr std::size_t kOpenInPlaceLimit = 64 * 1024;

using OpenedChunk = std::expected<Received<FileChunk>, FilePushSessionError>;
// A request that is not an envelope at all.
struct UnreadableRequest {
  WireDecodeError error;
};
using OpenedRequest = std::variant<UnreadableRequest, OpenedChunk>;

// Decodes a file-push request's envelope and opens its chunk under the peer's session.
asio::awaitable<OpenedRequest> open_chunk_request(SharedState shared, PeerId peer, std::vector<std::uint8_t> request);
// The same for a request whose envelope was decoded while it arrived: only the opening is left.
asio::awaitable<OpenedRequest> open_chunk_request(SharedState shared, PeerId peer,
                                                  std::shared_ptr<ChunkRequestAssembler> assembled);

asio::awaitable<OpenedChunk> receive_decrypted_chunk(SharedState shared, PeerId peer, Encrypted envelope);
asio::awaitable<std::expected<Received<FileResponse>, FilePushSessionError>> receive_decrypted_response(
    SharedState shared, PeerId peer, Encrypted envelope);

}  // namespace dropnote
