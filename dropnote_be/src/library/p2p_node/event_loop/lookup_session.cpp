/*
 * Stores, removes and looks up the secure session shared with a peer. A lookup fetches the session
 * under the table's lock, and only after that step has ended locks the session itself to check it,
 * so a slow wait for one session does not block the table. A session that fails the check is
 * reported as absent but stays in the table.
 */
#include "library/p2p_node/event_loop/event_loop_shared.hpp"

namespace dropnote {
namespace {
asio::awaitable<std::optional<SharedSecureSession>> cached_session(const SharedState& shared, const PeerId& peer) {
  auto sessions = co_await shared->sessions.lock();
  co_return sessions->get(peer);
}

asio::awaitable<bool> usable(SharedSecureSession session, std::optional<AuthenticationRequirement> requirement,
                             SessionPurpose purpose, const WallClock& clock) {
  auto s = co_await session->lock();
  // Without a requirement this test is skipped and validity for the purpose alone decides.
  if (requirement && !s->satisfies(*requirement)) co_return false;
  co_return purpose == SessionPurpose::Sending ? s->valid_for_sending(clock) : s->valid_for_decrypting(clock);
}
}  // namespace

asio::awaitable<void> store_session(SharedState shared, PeerId peer, SharedSecureSession session) {
  auto sessions = co_await shared->sessions.lock();
  sessions->insert(peer, std::move(session));
}

asio::awaitable<void> forget_session(SharedState shared, PeerId peer) {
  auto sessions = co_await shared->sessions.lock();
  sessions->remove(peer);
}

// `shared`, `peer` and `clock` are references held across suspensions, so the caller must keep
// them alive until the lookup ends.
asio::awaitable<std::optional<SharedSecureSession>> lookup_session(const SharedState& shared, const PeerId& peer,
                                                                   std::optional<AuthenticationRequirement> requirement,
                                                                   SessionPurpose purpose, const WallClock& clock) {
  auto find = cached_session(shared, peer);
  auto session = co_await std::move(find);
  if (!session) co_return std::nullopt;
  auto check = usable(*session, std::move(requirement), purpose, clock);
  if (!co_await std::move(check)) co_return std::nullopt;
  co_return session;
}

}  // namespace dropnote
