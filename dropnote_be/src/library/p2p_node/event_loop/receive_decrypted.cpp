#include "library/p2p_node/event_loop/receive_decrypted.hpp"

#include "library/logging/log.hpp"

namespace dropnote {
namespace {
constexpr std::string_view kTarget = "dropnote_be::library::p2p_node::event_loop";

template <class Message>
using Opened = std::expected<Received<Message>, FilePushSessionError>;

template <class Message>
asio::awaitable<Opened<Message>> open_locked(SharedSecureSession session, Encrypted envelope) {
  auto s = co_await session->lock();
  if constexpr (std::is_same_v<Message, FileChunk>) {
    co_return open_file_chunk(&*s, std::move(envelope), system_wall_clock().now());
  } else {
    co_return open_file_response(&*s, std::move(envelope), system_wall_clock().now());
  }
}

template <class Message>
asio::awaitable<Opened<Message>> receive_decrypted(SharedState shared, PeerId peer, Encrypted envelope) {
  const log::Logger log(kTarget, log::make_span(log::Level::Info, kTarget, "receive_decrypted", nullptr));
  auto lookup = lookup_session(shared, peer, std::nullopt, SessionPurpose::Receiving);
  auto session = co_await std::move(lookup);
  if (!session) {
    log.debug("No session with {} before its deadline", peer.to_string());
    co_return std::unexpected(FilePushSessionError::missing_expected_session());
  }
  auto open = open_locked<Message>(std::move(*session), std::move(envelope));
  co_return co_await std::move(open);
}
}  // namespace

asio::awaitable<Opened<FileChunk>> receive_decrypted_chunk(SharedState shared, PeerId peer, Encrypted envelope) {
  return receive_decrypted<FileChunk>(std::move(shared), std::move(peer), std::move(envelope));
}

asio::awaitable<Opened<FileResponse>> receive_decrypted_response(SharedState shared, PeerId peer, Encrypted envelope) {
  return receive_decrypted<FileResponse>(std::move(shared), std::move(peer), std::move(envelope));
}

}  // namespace dropnote
