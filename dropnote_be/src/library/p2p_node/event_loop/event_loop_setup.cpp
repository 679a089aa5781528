/*
 * Brings the node from nothing to a loop that is ready to run. It asks the brain for keys until a
 * round yields an answer or the send fails, decodes the identity, builds the swarm, announces
 * Ready, and then creates the inner-event channel and the shared state. Failures up to and
 * including the Ready send return as an EventLoopError, which debug_write prints. The returned
 * EventLoop owns the swarm and both receivers, while the shared state holds the matching
 * inner-event sender and the brain sender.
 */
#include <chrono>

#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "library/debug_format/debug_format.hpp"
#include "library/logging/log.hpp"
#include "library/p2p_node/event_loop/event_loop.hpp"
#include "library/p2p_node/event_loop/node_swarm.hpp"
#include "library/runtime/oneshot.hpp"
#include "library/runtime/spawn.hpp"

namespace dropnote {
namespace {
constexpr std::string_view kTarget = "dropnote_be::library::p2p_node::event_loop";
constexpr auto kKeyRequestInterval = std::chrono::milliseconds(100);

using KeysOrError = std::expected<NodeKeys, EventLoopError>;

// The source stays empty because debug_write prints only the message for this kind.
EventLoopError communication_error(std::string text) {
  return EventLoopError{EventLoopError::Kind::CommunicationError, std::move(text), {}};
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// One round: send GetNodeInfo and wait. Empty when the brain dropped the request unanswered.
asio::awaitable<std::optional<KeysOrError>> request_keys(ActionSender& brain, const log::Logger& log) {
  auto executor = co_await asio::this_coro::executor;
  // A oneshot carries a single reply and its sender moves into the action, so each round needs a
  // new pair.
  auto [reply_sender, reply] = runtime::make_oneshot<NodeKeys>(executor);
  BrainAction action{P2pAction{p2p_action::GetNodeInfo{BrainRequest<Unit, NodeKeys>(Unit{}, std::move(reply_sender))}}};
  auto send = brain.send(std::move(action));
  // A failed send is returned as an error, which ends the retries in obtain_keys; only an
  // unanswered request leads to another round.
  if (!co_await std::move(send)) {
    co_return KeysOrError(std::unexpected(communication_error("Unable to send GetNodeKeys action to brain")));
  }
  log.info("Setup: Requesting keys from brain");
  auto receive = reply.receive();
  auto keys = co_await std::move(receive);
  if (!keys) co_return std::nullopt;
  co_return KeysOrError(std::move(*keys));
}

// Loops while request_keys returns empty; both keys and a communication error count as an answer
// and end it. A round has no time limit, so a slow brain is waited for rather than asked again.
asio::awaitable<KeysOrError> obtain_keys(ActionSender& brain, const log::Logger& log) {
  for (;;) {
    // Pausing before the request also delays the first one by 100 ms, and keeps a brain that drops
    // requests immediately from being asked in a tight loop.
    auto pause = sleep_for(kKeyRequestInterval);
    co_await std::move(pause);
    auto round = request_keys(brain, log);
    auto answer = co_await std::move(round);
    if (answer) co_return std::move(*answer);
  }
}
}  // namespace

void debug_write(std::string& out, const EventLoopError& e) {
  switch (e.kind) {
    case EventLoopError::Kind::Generic:
      DebugStruct(out, "Generic").field("msg", e.msg).raw_field("source", e.source).finish();
      break;
    case EventLoopError::Kind::CommunicationError:
      DebugTuple(out, "CommunicationError").item(e.msg).finish();
      break;
    case EventLoopError::Kind::RecvError:
      DebugStruct(out, "RecvError").raw_field("source", e.source).finish();
      break;
    case EventLoopError::Kind::Dropnote:
      DebugStruct(out, "Dropnote").raw_field("source", e.source).finish();
      break;
    case EventLoopError::Kind::Validation:
      DebugStruct(out, "Validation").field("msg", e.msg).raw_field("source", e.source).finish();
      break;
  }
}

// Splits the time into whole seconds and a remainder, which is cut, not rounded: 1.2349 s gives 1
// * 1000 + 234900000 / 1000000 = 1234.
unsigned __int128 unix_millis_now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 would turn into a huge number in the unsigned casts below.
  if (since_epoch.count() < 0) runtime::abort_with("Time to be valid");
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds);
  return static_cast<unsigned __int128>(seconds.count()) * 1000 + static_cast<unsigned __int128>(nanos.count() / 1000000);
}

EventLoop::EventLoop(std::unique_ptr<NodeSwarm> swarm, NodeCommandReceiver commands, InnerEventReceiver inner_events,
                     SharedState shared)
    : swarm(std::move(swarm)), commands(std::move(commands)), inner_events(std::move(inner_events)), shared(std::move(shared)) {}
// The move constructor and destructor are defined here because the header only forward-declares
// NodeSwarm, and std::unique_ptr needs the complete type to delete it.
EventLoop::EventLoop(EventLoop&&) noexcept = default;
EventLoop::~EventLoop() = default;

asio::awaitable<std::expected<EventLoop, EventLoopError>> event_loop_setup(EventLoopSettings settings,
                                                                           NodeCommandReceiver commands,
                                                                           ActionSender brain_sender,
                                                                           asio::strand<asio::any_io_executor> strand) {
  const log::Logger log(kTarget, settings.span);
  log.info("Setup: Running P2P node");
  auto obtain = obtain_keys(brain_sender, log);
  auto keys = co_await std::move(obtain);
  if (!keys) co_return std::unexpected(std::move(keys.error()));
  log.info("Setup: Received keys from brain");

  auto identity = libp2p::Ed25519KeyPair::from_protobuf(keys->key_bytes);
  if (!identity) {
    co_return std::unexpected(EventLoopError{EventLoopError::Kind::Validation, "Could not decode stored keys",
                                             libp2p_debug_string(identity.error())});
  }
  // Must be derived before the swarm is created, since that call moves the key pair away.
  const auto peer_id = libp2p::PeerId::from_public_key(identity->public_key());
  log.info("Local peer id: {}", peer_id.to_string());

  auto swarm = NodeSwarm::create(settings.network_mode, strand, std::move(*identity), settings.connection_executors);
  if (!swarm) {
    co_return std::unexpected(EventLoopError{EventLoopError::Kind::Generic, "Unable to create swarm from factory",
                                             libp2p_debug_string(swarm.error())});
  }

  // Sent only after the keys have decoded and the swarm exists, so the brain gets no Ready from a
  // set-up that failed on either. It must also precede the creation of the shared state, which
  // takes over brain_sender.
  BrainAction ready{P2pAction{p2p_action::Ready{}}};
  auto send_ready = brain_sender.send(std::move(ready));
  if (!co_await std::move(send_ready)) co_return std::unexpected(communication_error("Unable to send Ready action to brain"));
  log.info("Starting P2P event loop");

  auto executor = co_await asio::this_coro::executor;
  // The two ends part here: the sender goes into the shared state for tasks to post with, the
  // receiver into the EventLoop for its run loop.
  auto [inner_sender, inner_receiver] = runtime::make_channel<InnerEvent>(executor, kInnerEventCapacity);
  const auto start_timestamp = unix_millis_now();
  auto shared = std::make_shared<EventLoopShared>(executor, NodeIdentity{keys->contact_id, keys->keys}, start_timestamp,
                                                  std::move(brain_sender), std::move(inner_sender), settings.output_dir);
  // Done before the loop runs, so the database's names are reserved before a file can arrive; an
  // empty path reserves nothing.
  if (!settings.db_path.empty()) shared->reserved_names.add_database(settings.output_dir, settings.db_path);
  // Temporaries of transfers that a stop interrupted: their senders send those files again.
  if (const auto removed = remove_abandoned_temporaries(settings.output_dir); removed > 0)
    log.info("Removed {} unfinished received files", removed);
  co_return EventLoop(std::move(*swarm), std::move(commands), std::move(inner_receiver), std::move(shared));
}

}  // namespace dropnote
