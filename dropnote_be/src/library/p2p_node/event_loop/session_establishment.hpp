// Sessions with peers over "/session-establishment/0.0.1": finding a usable one, negotiating a
// new one as initiator (joined by every caller that needs one with the same peer meanwhile), and
// answering the peers' requests as responder.
//
// A negotiation (one SessionBuilder per peer, in the builder map for at most 60 s):
//   prepared -> request sent -> answered with a session (announced, then stored)
//                            -> answered with an error, or a session that cannot be made
//                            -> the request failed on the network (dial, timeout, closed)
//                            -> replaced by a newer negotiation, or expired
// Every end but the first announces "no session"; a caller waits for the announcement at most
// kNegotiationWait, so a lost answer never blocks the peer's files for good.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "libp2p/protocol/request_response_event.hpp"
#include "library/p2p_node/event_loop/event_loop_shared.hpp"
#include "library/p2p_node/session_establishment/negotiation.hpp"

namespace dropnote {

inline constexpr auto kNegotiationWait = std::chrono::seconds(30);

// Announces the outcome of one negotiation to every subscriber, once.
class SessionAnnouncement {
 public:
  using Outcome = std::optional<SharedSecureSession>;  // none: the negotiation made no session
  ~SessionAnnouncement();
  // Empty when the announcement closed without an outcome.
  runtime::OneshotReceiver<Outcome> subscribe();
  void announce(Outcome outcome);

 private:
  std::mutex mutex_;
  std::optional<Outcome> outcome_;
  bool closed_ = false;
  std::vector<runtime::OneshotSender<Outcome>> subscribers_;
};

struct SessionBuilder {
  PendingNegotiation pending;
  std::shared_ptr<SessionAnnouncement> announcement;
};

// A session with the peer that satisfies the requirement, found or negotiated.
asio::awaitable<std::expected<SharedSecureSession, AuthWireError>> get_or_establish_session(
    SharedState shared, PeerId peer, AuthenticationRequirement requirement);

// One event of the session-establishment behaviour.
asio::awaitable<void> handle_session_establishment_event(SharedState shared, libp2p::request_response::Event event);

}  // namespace dropnote
