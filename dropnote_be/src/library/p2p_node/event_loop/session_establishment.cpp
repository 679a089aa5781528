/*
 * Finds or negotiates secure sessions with peers, in both roles. A caller of
 * get_or_establish_session first looks for a stored session, then joins a negotiation already
 * running with that peer, and only then starts its own; it waits on a oneshot receiver while the
 * answer arrives separately, as an event. handle_session_establishment_event takes that answer,
 * removes the peer's SessionBuilder from the map in the shared state and wakes the waiters through
 * its SessionAnnouncement. The builder must be in the map before the request leaves, or the answer
 * would find nothing to complete. A peer's own request needs no builder: it is answered in a
 * single step.
 */
#include "library/p2p_node/event_loop/session_establishment.hpp"

#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "libp2p/swarm/types.hpp"
#include "library/debug_format/debug_format.hpp"
#include "library/logging/log.hpp"
#include "library/p2p_node/event_loop/brain_requests.hpp"
#include "library/p2p_node/event_loop/event_loop.hpp"
#include "library/p2p_node/event_loop/node_swarm.hpp"
#include "library/p2p_node/event_loop/peer_lookup.hpp"
#include "library/p2p_node/event_loop/node_swarm_event.hpp"
#include "library/runtime/spawn.hpp"

namespace dropnote {
namespace {
namespace rr = libp2p::request_response;
constexpr std::string_view kTarget = "dropnote_be::library::p2p_node::event_loop::session_establishment";
// Only a joined negotiation that ends without a session leads to another pass; all other paths
// through the loop return.
constexpr int kPasses = 2;

using Outcome = SessionAnnouncement::Outcome;

PeerIdWrapper wrap(const PeerId& p) { return PeerIdWrapper(p.to_string()); }

// Ends every wait on the announcement after kNegotiationWait, answered or not.
asio::awaitable<void> expire_announcement(std::weak_ptr<SessionAnnouncement> weak) {
  // The task holds the announcement weakly, so a running timer does not keep a dropped
  // negotiation's waiters from seeing their channel close.
  asio::steady_timer timer(co_await asio::this_coro::executor, kNegotiationWait);
  co_await timer.async_wait(asio::use_awaitable);
  // Does nothing if an outcome was announced within the 30 seconds, since the first one stands.
  if (auto announcement = weak.lock()) announcement->announce(std::nullopt);
}

// The result has two layers: an empty outer optional means the channel closed without an outcome,
// an empty inner one means the negotiation announced that it made no session. Callers must test
// both before they use the session.
asio::awaitable<std::optional<Outcome>> wait_for(runtime::OneshotReceiver<Outcome> receiver) {
  auto receive = receiver.receive();
  co_return co_await std::move(receive);
}

asio::awaitable<bool> satisfies(const SharedSecureSession& session, const AuthenticationRequirement& requirement) {
  auto s = co_await session->lock();
  co_return s->satisfies(requirement);
}

// The builder's announcement for the peer, subscribed while the map is locked so that its
// outcome cannot be missed.
asio::awaitable<std::optional<runtime::OneshotReceiver<Outcome>>> join_negotiation(SharedState shared, PeerId peer) {
  auto builders = co_await shared->session_builders.lock();
  auto builder = builders->get(peer);
  // A null entry counts as no negotiation, here and in take_builder, so callers may dereference
  // what they get.
  if (!builder || !*builder) co_return std::nullopt;
  co_return (*builder)->announcement->subscribe();
}

asio::awaitable<void> insert_builder(SharedState shared, PeerId peer, std::shared_ptr<SessionBuilder> builder) {
  auto builders = co_await shared->session_builders.lock();
  builders->insert(peer, std::move(builder));
}

asio::awaitable<std::optional<std::shared_ptr<SessionBuilder>>> take_builder(SharedState shared, PeerId peer) {
  auto builders = co_await shared->session_builders.lock();
  // Lookup and removal happen under one lock, so when two handlers end a negotiation with the same
  // peer, only one of them gets the builder.
  auto builder = builders->remove(peer);
  if (builder && !*builder) co_return std::nullopt;
  co_return builder;
}

// Starts a negotiation; the receiver gets its outcome.
asio::awaitable<std::expected<runtime::OneshotReceiver<Outcome>, AuthWireError>> start_negotiation(
    SharedState shared, PeerId peer, AuthenticationRequirement requirement) {
  const auto own_contact_id = shared->own_contact_id.get();
  // The request is prepared inside the read callback because the private keys are only borrowed
  // there; what leaves it is the finished request and the pending half kept for the answer.
  auto prepared = shared->identity.read([&](const NodeIdentity& identity) {
    return prepare_session_request(requirement, own_contact_id, identity.keys.private_keys);
  });
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  // Once this coroutine returns, the builder holds the only strong reference, so dropping the
  // builder destroys the announcement and closes the channels of those still waiting.
  auto announcement = std::make_shared<SessionAnnouncement>();
  auto outcome = announcement->subscribe();
  auto builder = std::make_shared<SessionBuilder>(SessionBuilder{std::move(prepared->pending), announcement});
  // The builder goes into the map before the request is sent: the answer is matched to it by peer,
  // and other callers can join from here on.
  auto insert = insert_builder(shared, peer, std::move(builder));
  co_await std::move(insert);
  runtime::spawn(shared->executor, expire_announcement(announcement), "expire_session_negotiation");
  auto request = encode_auth_wire_request(prepared->request);
  // The swarm is used on the event loop only, so the send is posted there. The closure owns the
  // encoded request, as this coroutine may have ended when it runs.
  run_on_event_loop(shared->inner_event_sender, [peer, request = std::move(request)](EventLoop& loop) mutable {
    loop.swarm->send_request(kSessionBehaviour, peer, std::move(request));
  });
  co_return std::move(outcome);
}

// The responder asks the brain for the initiator's keys; the initiator for the responder's.
constexpr BrainStopTexts kResponderStops{"Brain action sender to be alive", "Keys response to be received"};
constexpr BrainStopTexts kInitiatorStops{"Brain receiver to be alive", "Brain to respond"};

// Takes over the response channel and moves it into exactly one event, a session answer or an
// error, so each request gets one reply.
void reply(SharedState& shared, rr::ResponseChannel channel, AuthWireResult answer) {
  constexpr const char* kStop = "Inner event sender to be alive";
  if (answer) {
    post_inner_event(shared->inner_event_sender, inner_event::ReplySessionEstablished{std::move(channel), std::move(*answer)},
                     kStop);
  } else {
    post_inner_event(shared->inner_event_sender, inner_event::ReplySessionError{std::move(channel), std::move(answer.error())},
                     kStop);
  }
}

asio::awaitable<void> answer_request(SharedState shared, PeerId peer, rr::Request request, log::Logger log) {
  auto decoded = decode_auth_wire_request(request.request);
  if (!decoded) {
    // Nothing is answered to what cannot be read: the requester sees its request fail.
    log.warn("Undecodable session request from {}: {}", peer.to_string(), decoded.error().display());
    co_return;
  }
  // Stays empty when the request names no contact to verify. The keys are fetched before the
  // identity is read, because that callback is synchronous and cannot await the brain.
  std::optional<ContactPublicKeys> sender_keys;
  if (auto contact = initiator_contact_to_verify(*decoded)) {
    auto ask = ask_contact_public_keys(shared, *contact, kResponderStops);
    sender_keys = co_await std::move(ask);
  }
  const auto own_contact_id = shared->own_contact_id.get();
  auto answer = shared->identity.read([&](const NodeIdentity& identity) {
    return answer_session_request(*decoded, sender_keys, wrap(peer), own_contact_id, identity.keys.private_keys);
  });
  if (answer.session) {
    log.debug("Session with {} made as responder to {}: {}", peer.to_string(), debug_string(decoded->authentication_requirement),
              debug_string(answer.session->requirement()));
    // Stored before the reply is posted, so this node already has the session when the initiator
    // starts to use it.
    auto store = store_session(shared, peer, make_shared_session(shared->executor, std::move(*answer.session)));
    co_await std::move(store);
  }
  reply(shared, std::move(request.channel), std::move(answer.answer));
}

asio::awaitable<void> complete_negotiation(SharedState shared, PeerId peer, libp2p::swarm::ConnectionId connection,
                                           rr::Response response, log::Logger log) {
  auto decoded = decode_auth_wire_result(response.response);
  // Taken before the answer is examined, so that whatever branch follows, the negotiation has left
  // the map and a later caller starts afresh.
  auto take = take_builder(shared, peer);
  auto builder = co_await std::move(take);
  if (!decoded) {
    // An answer that does not decode fails the request, as a failure on its stream would.
    const rr::OutboundError error{rr::OutboundError::Kind::Io, decoded.error().display()};
    log.error("Outbound failure: {} for peer {} with connection {} and request {}", error.message(), peer.to_string(),
              connection.value, response.request_id.value);
    if (builder) (*builder)->announcement->announce(std::nullopt);
    co_return;
  }
  // The answer was readable but carries the peer's refusal. Its details are only logged here; the
  // waiters just learn that there is no session.
  if (!*decoded) {
    if (!builder) co_return;
    log.error("Session establishment error: {}", debug_string(decoded->error()));
    (*builder)->announcement->announce(std::nullopt);
    co_return;
  }
  // Without the builder the pending half of the negotiation is gone, and the peer's answer alone
  // cannot make a session.
  if (!builder) {
    log.error("No session builder found for peer {}", peer.to_string());
    co_return;
  }
  std::optional<ContactPublicKeys> responder_keys;
  if (auto contact = responder_contact_to_verify((*builder)->pending.level)) {
    auto ask = ask_contact_public_keys(shared, *contact, kInitiatorStops);
    responder_keys = co_await std::move(ask);
  }
  // Combines the pending half kept since the request with the peer's answer; responder_keys is
  // empty when the negotiated level names no contact to verify.
  auto session = finish_initiator_session((*builder)->pending, **decoded, responder_keys, wrap(peer));
  if (!session) {
    log.error("Error during session creation: {}", debug_string(session.error()));
    co_return;  // the builder goes, closing its announcement
  }
  log.debug("Session with {} made as initiator of {}: {}", peer.to_string(), debug_string((*builder)->pending.level),
            debug_string(session->requirement()));
  // Waiters and the session store share this one object. An answer that comes after the 30 second
  // expiry changes nothing for the waiters, but its session is still stored for the next lookup.
  auto shared_session = make_shared_session(shared->executor, std::move(*session));
  (*builder)->announcement->announce(shared_session);
  auto store = store_session(shared, peer, shared_session);
  co_await std::move(store);
}

// A request that failed on the network gets no answer: end its negotiation now rather than
// letting its waiters sit until the builder expires.
asio::awaitable<void> abandon_negotiation(SharedState shared, PeerId peer) {
  auto take = take_builder(shared, peer);
  auto builder = co_await std::move(take);
  if (builder) (*builder)->announcement->announce(std::nullopt);
}
}  // namespace

SessionAnnouncement::~SessionAnnouncement() {
  // Subscribers still waiting see the channel close without an outcome.
  std::vector<runtime::OneshotSender<Outcome>> dropped;
  // Locked after `dropped` is declared, so the mutex is released first and the senders are
  // destroyed outside it.
  std::lock_guard lock(mutex_);
  dropped.swap(subscribers_);
}

runtime::OneshotReceiver<SessionAnnouncement::Outcome> SessionAnnouncement::subscribe() {
  auto [tx, rx] = runtime::make_oneshot<Outcome>(nullptr);
  std::lock_guard lock(mutex_);
  // Checked under the same lock that announce takes: a subscriber either finds the outcome here or
  // is in the list before announce empties it.
  if (outcome_) {
    tx.send(*outcome_);
  } else {
    subscribers_.push_back(std::move(tx));
  }
  return std::move(rx);
}

void SessionAnnouncement::announce(Outcome outcome) {
  std::vector<runtime::OneshotSender<Outcome>> subscribers;
  {
    std::lock_guard lock(mutex_);
    // The first outcome wins. This lets the answer, a network failure and the timer all call
    // announce without coordinating.
    if (outcome_) return;
    outcome_ = outcome;
    subscribers.swap(subscribers_);
  }
  // Sent after the mutex is released, so a woken receiver never runs while it is held.
  for (auto& s : subscribers) s.send(outcome);
}

asio::awaitable<std::expected<SharedSecureSession, AuthWireError>> get_or_establish_session(
    SharedState shared, PeerId peer, AuthenticationRequirement requirement) {
  // Example: pass 0 joins a negotiation that ends with none; pass 1 repeats the lookup, finds no
  // builder in the map, starts its own negotiation and returns what that gives.
  for (int pass = 0; pass < kPasses; ++pass) {
    auto lookup = lookup_session(shared, peer, requirement, SessionPurpose::Sending);
    if (auto found = co_await std::move(lookup)) co_return std::move(*found);

    auto join = join_negotiation(shared, peer);
    if (auto joined = co_await std::move(join)) {
      auto wait = wait_for(std::move(*joined));
      auto outcome = co_await std::move(wait);
      if (!outcome || !*outcome) continue;  // none or closed: look again
      // The joined negotiation was started for another caller's requirement, which may be weaker
      // than this one. If its session does not suffice, a new negotiation starts in the same pass.
      auto check = satisfies(**outcome, requirement);
      if (co_await std::move(check)) co_return std::move(**outcome);
    }

    auto start = start_negotiation(shared, peer, requirement);
    auto started = co_await std::move(start);
    if (!started) co_return std::unexpected(std::move(started.error()));
    auto wait = wait_for(std::move(*started));
    auto outcome = co_await std::move(wait);
    // A refusal by the peer, a network failure, a session that could not be made and the expiry
    // all reach the caller as this one error; the log tells them apart.
    if (!outcome || !*outcome) co_return std::unexpected(AuthWireError::no_response());
    co_return std::move(**outcome);
  }
  co_return std::unexpected(AuthWireError::internal("Did not obtain a session in two loops which should be impossible"));
}

asio::awaitable<void> handle_session_establishment_event(SharedState shared, rr::Event event) {
  const log::Logger log(kTarget, log::make_span(log::Level::Info, kTarget, "handle_session_establishment_event", nullptr));
  if (auto* message = std::get_if<rr::Message>(&event)) {
    if (auto* request = std::get_if<rr::Request>(&message->message)) {
      auto answer = answer_request(shared, message->peer, std::move(*request), log);
      co_await std::move(answer);
    } else {
      auto complete =
          complete_negotiation(shared, message->peer, message->connection_id, std::move(std::get<rr::Response>(message->message)), log);
      co_await std::move(complete);
    }
  } else if (auto* failure = std::get_if<rr::OutboundFailure>(&event)) {
    log.error("Outbound failure: {} for peer {} with connection {} and request {}", failure->error.message(),
              failure->peer.to_string(), failure->connection_id.value, failure->request_id.value);
    // No address of the peer is known, or none answered: the DHT may know where it is now.
    if (failure->error.kind == rr::OutboundError::Kind::DialFailure) spawn_peer_lookup(shared, failure->peer);
    // The lookup runs on its own and is not awaited: the present waiters end now, and what it
    // finds can only serve later attempts.
    auto abandon = abandon_negotiation(shared, failure->peer);
    co_await std::move(abandon);
  } else if (auto* inbound = std::get_if<rr::InboundFailure>(&event)) {
    // This node was the responder here, so no builder and no waiter depends on the request, and
    // logging is enough.
    log.error("Inbound failure: {} for peer {} with connection {} and request {}", inbound->error.message(),
              inbound->peer.to_string(), inbound->connection_id.value, inbound->request_id.value);
  }
}

}  // namespace dropnote
