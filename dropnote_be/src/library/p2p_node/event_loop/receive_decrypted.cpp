/*
 * Turns the bytes or envelope of a received message into an opened chunk or answer. Each path
 * finds the peer's receiving session, locks it and opens the envelope with the current wall time,
 * either within the coroutine or in a compute pool job that the coroutine awaits while it keeps
 * the lock. For requests the result tells apart bytes that are no envelope (UnreadableRequest)
 * from a session or opening error, which travels inside OpenedChunk.
 */
#include "library/p2p_node/event_loop/receive_decrypted.hpp"

#include "library/logging/log.hpp"
#include "library/runtime/blocking_pool.hpp"
#include "library/runtime/spawn.hpp"

namespace dropnote {
namespace {
constexpr std::string_view kTarget = "dropnote_be::library::p2p_node::event_loop";

template <class Message>
using Opened = std::expected<Received<Message>, FilePushSessionError>;

template <class Message>
asio::awaitable<Opened<Message>> open_locked(SharedSecureSession session, Encrypted envelope) {
  // The clock is read only after the lock is held, so `now` is the time of the opening and not
  // that of the arrival.
  auto s = co_await session->lock();
  // The branch is chosen at compile time because the two calls return different types; a Message
  // other than FileChunk is opened as a response.
  if constexpr (std::is_same_v<Message, FileChunk>) {
    co_return open_file_chunk(&*s, std::move(envelope), system_wall_clock().now());
  } else {
    co_return open_file_response(&*s, std::move(envelope), system_wall_clock().now());
  }
}

// Takes references, so the caller must keep the arguments alive until the result is awaited; both
// callers hold them in their own coroutine frames.
asio::awaitable<std::optional<SharedSecureSession>> receiving_session(const SharedState& shared, const PeerId& peer,
                                                                      const log::Logger& log) {
  auto lookup = lookup_session(shared, peer, std::nullopt, SessionPurpose::Receiving);
  auto session = co_await std::move(lookup);
  if (!session) log.debug("No session with {} before its deadline", peer.to_string());
  co_return session;
}

template <class Message>
asio::awaitable<Opened<Message>> receive_decrypted(SharedState shared, PeerId peer, Encrypted envelope) {
  const log::Logger log(kTarget, log::make_span(log::Level::Info, kTarget, "receive_decrypted", nullptr));
  auto lookup = receiving_session(shared, peer, log);
  auto session = co_await std::move(lookup);
  if (!session) co_return std::unexpected(FilePushSessionError::missing_expected_session());
  auto open = open_locked<Message>(std::move(*session), std::move(envelope));
  co_return co_await std::move(open);
}

// Runs on a pool thread with the session already locked by open_on_pool. A request that fails to
// decode leaves the session untouched.
OpenedRequest decode_and_open(SecureSession* session, std::span<const std::uint8_t> request, WallTime now) {
  auto envelope = decode_encrypted(request, MessageDirection::Request);
  if (!envelope) return UnreadableRequest{std::move(envelope.error())};
  return open_file_chunk(session, std::move(*envelope), now);
}

// A large request: `open` on the compute pool, under the peer's session locked.
template <class Open>
asio::awaitable<OpenedRequest> open_on_pool(SharedState shared, PeerId peer, Open open) {
  const log::Logger log(kTarget, log::make_span(log::Level::Info, kTarget, "receive_decrypted", nullptr));
  auto lookup = receiving_session(shared, peer, log);
  auto session = co_await std::move(lookup);
  // Wrapped as OpenedChunk so that it is not taken for an unreadable request. The session is
  // sought before any decoding on this path, so a large request that is also malformed reports the
  // missing session.
  if (!session) co_return OpenedChunk(std::unexpected(FilePushSessionError::missing_expected_session()));
  auto s = co_await (*session)->lock();
  // The raw pointer stays valid in the job because `session` and the guard `s` live in this frame,
  // which is suspended until the job answers. Returning before the answer would unlock the session
  // under the running job.
  SecureSession* locked = &*s;
  auto job = runtime::run_compute([locked, open = std::move(open)]() mutable { return open(locked, system_wall_clock().now()); });
  auto wait = job.receive();
  auto opened = co_await std::move(wait);
  if (!opened) runtime::abort_with("The compute pool not to drop a job");
  co_return std::move(*opened);
}

asio::awaitable<OpenedRequest> open_in_place(SharedState shared, PeerId peer, WireResult<Encrypted> envelope) {
  // A decoding error ends here, before a session is looked up, so unlike on the pool path it is
  // reported even when the peer has no session.
  if (!envelope) co_return UnreadableRequest{std::move(envelope.error())};
  auto open = receive_decrypted_chunk(std::move(shared), std::move(peer), std::move(*envelope));
  co_return co_await std::move(open);
}
}  // namespace

asio::awaitable<OpenedRequest> open_chunk_request(SharedState shared, PeerId peer, std::vector<std::uint8_t> request) {
  // The limit is inclusive: 65536 bytes are opened in place, 65537 go to the pool.
  if (request.size() <= kOpenInPlaceLimit) {
    auto envelope = decode_encrypted(request, MessageDirection::Request);
    auto open = open_in_place(std::move(shared), std::move(peer), std::move(envelope));
    co_return co_await std::move(open);
  }
  // Decoding and opening, both on the pool.
  auto open = open_on_pool(std::move(shared), std::move(peer), [request = std::move(request)](SecureSession* s, WallTime now) {
    // The decoder gets a view of the bytes, which the closure owns, so they last as long as the
    // job.
    return decode_and_open(s, request, now);
  });
  co_return co_await std::move(open);
}

asio::awaitable<OpenedRequest> open_chunk_request(SharedState shared, PeerId peer,
                                                  std::shared_ptr<ChunkRequestAssembler> assembled) {
  // With no other transfer coming in, nothing waits behind an opening in place, and the two
  // hand-offs to the pool and back would cost a good part of what the opening does.
  if (assembled->size() <= kOpenInPlaceLimit || shared->incoming_transfer_slots->open() <= 1) {
    auto open = open_in_place(std::move(shared), std::move(peer), assembled->finish());
    co_return co_await std::move(open);
  }
  auto open = open_on_pool(std::move(shared), std::move(peer),
                           [assembled = std::move(assembled)](SecureSession* s, WallTime now) -> OpenedRequest {
                             // finish() is called inside the job here, so its work leaves the
                             // network thread along with the opening.
                             auto envelope = assembled->finish();
                             if (!envelope) return UnreadableRequest{std::move(envelope.error())};
                             return open_file_chunk(s, std::move(*envelope), now);
                           });
  co_return co_await std::move(open);
}

// Not a coroutine itself: it moves the arguments into the frame of the one it returns, and nothing
// runs until the caller awaits that.
asio::awaitable<OpenedChunk> receive_decrypted_chunk(SharedState shared, PeerId peer, Encrypted envelope) {
  return receive_decrypted<FileChunk>(std::move(shared), std::move(peer), std::move(envelope));
}

asio::awaitable<Opened<FileResponse>> receive_decrypted_response(SharedState shared, PeerId peer, Encrypted envelope) {
  return receive_decrypted<FileResponse>(std::move(shared), std::move(peer), std::move(envelope));
}

}  // namespace dropnote
