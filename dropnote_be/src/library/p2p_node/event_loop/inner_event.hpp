// Messages from the node's own tasks to the event loop. The loop is the only place that touches
// the swarm, so a task that must act on it posts a job that the loop runs with the swarm in hand.
#pragma once

#include <memory>
#include <limits>
#include <variant>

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
struct RunOnEventLoop {
  EventLoopJob job;
};
}  // namespace inner_event

using InnerEvent = std::variant<inner_event::RunOnEventLoop>;

using InnerEventSender = runtime::Sender<InnerEvent>;
using InnerEventReceiver = runtime::Receiver<InnerEvent>;

// Unbounded in practice: posting never waits.
inline constexpr std::size_t kInnerEventCapacity = std::numeric_limits<std::size_t>::max();

// Posts a job; a closed channel (the loop has ended) drops it.
inline void run_on_event_loop(InnerEventSender& sender, EventLoopJob job) {
  sender.try_send(InnerEvent{inner_event::RunOnEventLoop{std::move(job)}});
}

}  // namespace dropnote
