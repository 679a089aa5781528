// The run loop. Three sources feed it: the swarm (polled directly, it wakes the loop when it has
// an event), the node command channel and the inner-event channel (each drained by a pump task
// into a mailbox). Every pass starts at a random source so that none starves the others, and
// handles the first that is ready. The command pump hands over one command at a time and waits
// until the loop took it, so the command channel keeps its back-pressure.
#include <deque>
#include <mutex>
#include <random>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>

#include "libp2p/core/stream.hpp"
#include "library/debug_format/debug_format.hpp"
#include "library/logging/log.hpp"
#include "library/p2p_node/event_loop/commands.hpp"
#include "library/p2p_node/event_loop/handle_dropnote_event/handle_dropnote_request.hpp"
#include "library/p2p_node/event_loop/event_loop.hpp"
#include "library/p2p_node/event_loop/node_swarm.hpp"
#include "library/p2p_node/event_loop/node_swarm_event.hpp"
#include "library/p2p_node/event_loop/swarm_events.hpp"
#include "library/p2p_node/wire/session_messages.hpp"
#include "library/runtime/spawn.hpp"

namespace dropnote {
namespace {
constexpr std::string_view kTarget = "dropnote_be::library::p2p_node::event_loop";

struct Mailbox {
  explicit Mailbox(const asio::any_io_executor& ex) : wake(ex), command_taken(ex) {}
  std::mutex mutex;
  std::optional<NodeCommand> command;
  bool commands_closed = false;
  std::deque<InnerEvent> inner;
  libp2p::Notify wake;
  libp2p::Notify command_taken;
};

// Mailbox updates stay out of the coroutine bodies: GCC 12 mishandles guards in their scopes.
void put_command(Mailbox& box, NodeCommand command) {
  std::lock_guard lock(box.mutex);
  box.command = std::move(command);
}
void close_commands(Mailbox& box) {
  std::lock_guard lock(box.mutex);
  box.commands_closed = true;
}
void put_inner_event(Mailbox& box, InnerEvent event) {
  std::lock_guard lock(box.mutex);
  box.inner.push_back(std::move(event));
}
void drop_inner_events(Mailbox& box) {
  std::deque<InnerEvent> dropped;
  std::lock_guard lock(box.mutex);
  dropped.swap(box.inner);
}

asio::awaitable<void> pump_commands(std::shared_ptr<Mailbox> box, NodeCommandReceiver commands) {
  for (;;) {
    auto receive = commands.receive();
    auto command = co_await std::move(receive);
    if (!command) break;
    put_command(*box, std::move(*command));
    box->wake.signal();
    auto taken = box->command_taken.wait();
    co_await std::move(taken);
  }
  close_commands(*box);
  box->wake.signal();
}

asio::awaitable<void> pump_inner_events(std::weak_ptr<Mailbox> weak_box, InnerEventReceiver events) {
  for (;;) {
    auto receive = events.receive();
    auto event = co_await std::move(receive);
    auto box = weak_box.lock();
    if (!box) break;  // the loop has ended
    // The shared state holds a sender for as long as the loop runs.
    if (!event) runtime::abort_with("Channel to be open");
    put_inner_event(*box, std::move(*event));
    box->wake.signal();
  }
}

// What one poll of a source found.
enum class Polled { Nothing, Handled, Closed };

Polled poll_swarm(EventLoop& loop) {
  auto event = loop.swarm->poll_event();
  if (!event) return Polled::Nothing;
  spawn_swarm_event_handler(loop.shared, std::move(event));
  return Polled::Handled;
}

Polled poll_commands(EventLoop& loop, Mailbox& box) {
  std::optional<NodeCommand> command;
  {
    std::lock_guard lock(box.mutex);
    if (!box.command) return box.commands_closed ? Polled::Closed : Polled::Nothing;
    command = std::exchange(box.command, std::nullopt);
  }
  box.command_taken.signal();
  handle_command(loop, std::move(*command));
  return Polled::Handled;
}

Polled poll_inner(EventLoop& loop, Mailbox& box) {
  std::optional<InnerEvent> event;
  {
    std::lock_guard lock(box.mutex);
    if (box.inner.empty()) return Polled::Nothing;
    event.emplace(std::move(box.inner.front()));
    box.inner.pop_front();
  }
  handle_inner_event(loop, std::move(*event));
  return Polled::Handled;
}

// One pass: the first ready source from a random start. Closed when the command channel ended.
Polled poll_once(EventLoop& loop, Mailbox& box, std::minstd_rand& rng) {
  const unsigned start = rng() % 3;
  for (unsigned i = 0; i < 3; ++i) {
    Polled p = Polled::Nothing;
    switch ((start + i) % 3) {
      case 0: p = poll_swarm(loop); break;
      case 1: p = poll_commands(loop, box); break;
      case 2: p = poll_inner(loop, box); break;
    }
    if (p != Polled::Nothing) return p;
  }
  return Polled::Nothing;
}

template <class T>
void answer_or_stop(runtime::OneshotSender<T>& sender, T value, const char* stop_message) {
  if (!sender.send(std::move(value))) runtime::abort_with(stop_message);
}

asio::awaitable<void> queue_command_files(SharedState shared, std::vector<FileToSend> files, bool start_sending,
                                          runtime::OneshotSender<NodeCommandResult> sender, log::Span span) {
  auto queue = queue_files(shared, std::move(files), start_sending, std::move(span));
  co_await std::move(queue);
  answer_or_stop(sender, NodeCommandResult{}, "Sending value going okay");
}

asio::awaitable<void> run_cancel(SharedState shared, std::string id, bool whole_dropnote,
                                 runtime::OneshotSender<std::expected<bool, std::string>> sender) {
  auto cancel = whole_dropnote ? cancel_files_for_remote_dropnote(shared, std::move(id)) : cancel_file(shared, std::move(id));
  const bool found = co_await std::move(cancel);
  answer_or_stop(sender, std::expected<bool, std::string>(found), "Sending value going okay");
}

asio::awaitable<void> run_get_node_info(SharedState shared, runtime::OneshotSender<LocalNodeInfo> sender,
                                        log::Span span) {
  auto executor = co_await asio::this_coro::executor;
  auto [info_sender, info] = runtime::make_oneshot<LocalNodeInfo>(executor);
  run_on_event_loop(shared->inner_event_sender, [start = shared->start_timestamp, tx = std::move(info_sender)](EventLoop& loop) mutable {
    tx.send(loop.swarm->node_info(start));
  });
  auto receive = info.receive();
  auto answer = co_await std::move(receive);
  if (!answer) runtime::abort_with("Response channel not to be dropped");
  const log::Logger log(kTarget, std::move(span));
  if (log::enabled(log::Level::Debug, kTarget)) {
    std::vector<std::string> internal;
    for (const auto& a : answer->listen_addresses)
      if (a.find("circuit") == std::string::npos) internal.push_back(a);
    log.debug("Local internal addresses: {}", debug_string(internal));
  }
  sender.send(std::move(*answer));
}

asio::awaitable<void> run_update_identity(SharedState shared, std::string contact_id, ContactKeys keys) {
  auto update = update_identity(shared, std::move(contact_id), std::move(keys));
  co_await std::move(update);
}

void start_listening(EventLoop& loop, node_command::StartListening command) {
  auto listened = loop.swarm->listen_on(command.addr);
  if (listened) {
    answer_or_stop(command.sender, NodeCommandResult{}, "Sending value going okay");
  } else {
    answer_or_stop(command.sender, NodeCommandResult(std::unexpected(listened.error().message())),
                   "Sending error going okay");
  }
}

// One handler per node command, and no fallback: a command without one does not compile. Every
// command but StartListening runs in a task of its own, inside the command's span.
struct CommandHandlers {
  EventLoop& loop;
  const log::Span& span;

  void operator()(node_command::StartListening& c) {
    // Posted like any job, so it runs after the jobs queued before it.
    run_on_event_loop(loop.shared->inner_event_sender,
                      [c = std::move(c)](EventLoop& l) mutable { start_listening(l, std::move(c)); });
  }
  void operator()(node_command::SendFiles& c) {
    spawn(queue_command_files(loop.shared, std::move(c.files_to_send), true, std::move(c.sender), span), "send_files");
  }
  void operator()(node_command::InitialFilesToSend& c) {
    spawn(queue_command_files(loop.shared, std::move(c.files_to_send), false, std::move(c.sender), span),
          "initial_files_to_send");
  }
  void operator()(node_command::GetNodeInfo& c) {
    spawn(run_get_node_info(loop.shared, std::move(c.sender), span), "get_node_info");
  }
  void operator()(node_command::CancelFile& c) {
    spawn(run_cancel(loop.shared, std::move(c.file_id), false, std::move(c.sender)), "cancel_file");
  }
  void operator()(node_command::CancelFilesForRemoteDropnote& c) {
    spawn(run_cancel(loop.shared, std::move(c.target_dropnote_id), true, std::move(c.sender)),
          "cancel_files_for_remote_dropnote");
  }
  void operator()(node_command::UpdateIdentity& c) {
    spawn(run_update_identity(loop.shared, std::move(c.contact_id), std::move(c.keys)), "update_identity");
  }

  void spawn(asio::awaitable<void> task, const char* name) { runtime::spawn(loop.shared->executor, std::move(task), name); }
};

asio::awaitable<void> report_file_io_error(SharedState shared, std::string pending_file_id, std::string error) {
  auto send = shared->brain_sender.send(
      BrainAction{P2pAction{p2p_action::FileIoError{InternalId(std::move(pending_file_id)), std::move(error)}}});
  (void)co_await std::move(send);  // a brain that is gone has nothing left to update
}

void reply_on_session_request(EventLoop& loop, libp2p::request_response::ResponseChannel channel,
                              const AuthWireResult& answer) {
  // A channel that closed meanwhile (the peer gave up) drops the answer; the stack reports it.
  (void)loop.swarm->send_response(kSessionBehaviour, std::move(channel), encode_auth_wire_result(answer));
}

// One handler per inner event, and no fallback.
struct InnerEventHandlers {
  EventLoop& loop;

  void operator()(inner_event::SendEncryptedResponse& e) {
    runtime::spawn(loop.shared->executor,
                   send_encrypted_response(loop.shared, std::move(e.peer), std::move(e.channel), e.accepted),
                   "send_encrypted_response");
  }
  void operator()(inner_event::FileIoFailure& e) {
    runtime::spawn(loop.shared->executor,
                   report_file_io_error(loop.shared, std::move(e.pending_file_id), std::move(e.error)),
                   "report_file_io_error");
  }
  void operator()(inner_event::ReplySessionError& e) {
    reply_on_session_request(loop, std::move(e.channel), std::unexpected(std::move(e.error)));
  }
  void operator()(inner_event::ReplySessionEstablished& e) {
    reply_on_session_request(loop, std::move(e.channel), AuthWireResult(std::move(e.response)));
  }
  void operator()(inner_event::RunOnEventLoop& e) {
    auto job = std::move(e.job);
    job(loop);
  }
};
}  // namespace

void post_inner_event(InnerEventSender& sender, InnerEvent event, const char* stop_message) {
  if (!sender.try_send(std::move(event))) runtime::abort_with(stop_message);
}

void handle_command(EventLoop& loop, NodeCommand command) {
  const log::Logger log(kTarget);
  const auto span = log.child_span(log::Level::Info, "handle_command", {{"command", debug_string(command)}});
  std::visit(CommandHandlers{loop, span}, command);
}

void handle_inner_event(EventLoop& loop, InnerEvent event) { std::visit(InnerEventHandlers{loop}, event); }

asio::awaitable<void> event_loop_run(EventLoop loop) {
  auto strand = co_await asio::this_coro::executor;
  auto box = std::make_shared<Mailbox>(strand);
  loop.swarm->set_waker([weak = std::weak_ptr<Mailbox>(box)] {
    if (auto b = weak.lock()) b->wake.signal();
  });
  runtime::spawn(loop.shared->executor, pump_commands(box, std::move(loop.commands)), "event_loop_commands");
  runtime::spawn(loop.shared->executor, pump_inner_events(box, std::move(loop.inner_events)), "event_loop_inner_events");

  runtime::spawn(loop.shared->executor, expire_idle_incoming_transfers(loop.shared), "expire_idle_incoming_transfers");

  std::minstd_rand rng(std::random_device{}());
  for (;;) {
    const Polled p = poll_once(loop, *box, rng);
    if (p == Polled::Closed) break;
    if (p == Polled::Nothing) {
      auto wait = box->wake.wait();
      co_await std::move(wait);
    }
  }
  loop.swarm->set_waker({});
  // Jobs still queued hold references to the shared state; drop them with the loop.
  drop_inner_events(*box);
}

}  // namespace dropnote
