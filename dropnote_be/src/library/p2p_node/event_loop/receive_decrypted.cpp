#include "library/p2p_node/event_loop/receive_decrypted.hpp"

#include "library/logging/log.hpp"

namespace dropnote {
namespace {
constexpr std::string_view kTarget = "dropnote_be::library::p2p_node::event_loop";

asio::awaitable<std::optional<SharedSecureSession>> receiving_session(SharedState shared, PeerId peer) {
  auto lookup = lookup_session(shared, peer, std::nullopt, SessionPurpose::Receiving);
  co_return co_await std::move(lookup);
}

asio::awaitable<std::expected<Received<FileChunk>, FilePushSessionError>> open_chunk(SharedSecureSession session,
                                                                                    Encrypted envelope) {
  auto s = co_await session->lock();
  co_return open_file_chunk(&*s, std::move(envelope), system_wall_clock().now());
}

asio::awaitable<std::expected<Received<FileResponse>, FilePushSessionError>> open_response(SharedSecureSession session,
                                                                                          Encrypted envelope) {
  auto s = co_await session->lock();
  co_return open_file_response(&*s, std::move(envelope), system_wall_clock().now());
}
}  // namespace

asio::awaitable<std::expected<Received<FileChunk>, FilePushSessionError>> receive_decrypted_chunk(SharedState shared,
                                                                                                 PeerId peer,
                                                                                                 Encrypted envelope) {
  const auto span = log::make_span(log::Level::Info, kTarget, "receive_decrypted", nullptr);
  (void)span;
  auto find = receiving_session(shared, peer);
  auto session = co_await std::move(find);
  if (!session) co_return std::unexpected(FilePushSessionError::missing_expected_session());
  auto open = open_chunk(std::move(*session), std::move(envelope));
  co_return co_await std::move(open);
}

asio::awaitable<std::expected<Received<FileResponse>, FilePushSessionError>> receive_decrypted_response(
    SharedState shared, PeerId peer, Encrypted envelope) {
  auto find = receiving_session(shared, peer);
  auto session = co_await std::move(find);
  if (!session) co_return std::unexpected(FilePushSessionError::missing_expected_session());
  auto open = open_response(std::move(*session), std::move(envelope));
  co_return co_await std::move(open);
}

}  // namespace dropnote
