// Messages from the node's own tasks to the event loop. The loop is the only place that touches
// the swarm, so a task that must act on it posts a job that the loop runs with the swarm in hand.
#pragma once

#include <memory>
#include <string>
#include <limits>
#include <variant>

#include "libp2p/crypto/peer_id.hpp"
#include "libp2p/protocol/request_response_event.hpp"
#include "library/p2p_node/wire/session_messages.hpp"
#include "library/runtime/channel.hpp"

namespace dropnote {

struct EventLoop;

// A one-shot job run on the loop with exclusive access to the swarm. A job that must deliver a
// result carries its own one-shot sender. (Type-erased by hand: the standard wrappers want the
// event loop's type complete here.)
class EventLoopJob {
 public:
  template <class F>
  EventLoopJob(F f) : impl_(std::make_unique<Model<F>>(std::move(f))) {}
  void operator()(EventLoop& loop) { impl_->run(loop); }

 private:
  struct Concept {
    virtual ~Concept() = default;
    virtual void run(EventLoop& loop) = 0;
  };
  template <class F>
  struct Model final : Concept {
    explicit Model(F f) : f(std::move(f)) {}
    void run(EventLoop& loop) override { f(loop); }
    F f;
  };
  std::unique_ptr<Concept> impl_;
};

namespace inner_event {
// Answers an inbound file-push request: its response channel, the requesting peer and whether
// the chunk was accepted. The loop starts the encrypted answer as a task.
struct SendEncryptedResponse {
  libp2p::request_response::ResponseChannel channel;
  libp2p::PeerId peer;
  bool accepted = false;
};
// Reading a file failed: the brain is told, as a task.
struct FileIoFailure {
  std::string pending_file_id;
  std::string error;  // the I/O error's display text
};
// The error answer of an inbound session request, sent on the loop.
struct ReplySessionError {
  libp2p::request_response::ResponseChannel channel;
  AuthWireError error;
};
// The success answer of an inbound session request, sent on the loop.
struct ReplySessionEstablished {
  libp2p::request_response::ResponseChannel channel;
  AuthWireResponse response;
};
struct RunOnEventLoop {
  EventLoopJob job;
};
}  // namespace inner_event

using InnerEvent = std::variant<inner_event::SendEncryptedResponse, inner_event::FileIoFailure,
                                inner_event::ReplySessionError, inner_event::ReplySessionEstablished,
                                inner_event::RunOnEventLoop>;

using InnerEventSender = runtime::Sender<InnerEvent>;
using InnerEventReceiver = runtime::Receiver<InnerEvent>;

// Unbounded in practice: posting never waits.
inline constexpr std::size_t kInnerEventCapacity = std::numeric_limits<std::size_t>::max();

// Posts a job; a closed channel (the loop has ended) drops it.
inline void run_on_event_loop(InnerEventSender& sender, EventLoopJob job) {
  sender.try_send(InnerEvent{inner_event::RunOnEventLoop{std::move(job)}});
}

// Posts an event whose loss would leave a peer or the brain without an answer. The channel stays
// open while the node runs, so a refused post stops the program with `stop_message`.
void post_inner_event(InnerEventSender& sender, InnerEvent event, const char* stop_message);

}  // namespace dropnote
