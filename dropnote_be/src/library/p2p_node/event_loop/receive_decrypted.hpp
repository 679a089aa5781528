// Opening a received file-push envelope with the peer's session: the session counts only before
// its deadline, and is held under its lock while the envelope is opened.
#pragma once

#include <expected>

#include "library/p2p_node/event_loop/event_loop_shared.hpp"
#include "library/p2p_node/wire/file_push_envelope.hpp"

namespace dropnote {

asio::awaitable<std::expected<Received<FileChunk>, FilePushSessionError>> receive_decrypted_chunk(SharedState shared,
                                                                                                 PeerId peer,
                                                                                                 Encrypted envelope);
asio::awaitable<std::expected<Received<FileResponse>, FilePushSessionError>> receive_decrypted_response(
    SharedState shared, PeerId peer, Encrypted envelope);

}  // namespace dropnote
