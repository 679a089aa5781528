// The event loop's shared state without a swarm, for tests that inject events and commands: the
// state with brain and inner-event channels of its own, the log lines captured on request, and
// the jobs posted for the loop run against a loop without a swarm. The logger goes back to its
// defaults after every test.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "library/logging/log.hpp"
#include "library/p2p_node/event_loop/event_loop.hpp"
#include "library/p2p_node/event_loop/node_swarm.hpp"
#include "test_support.hpp"

namespace dropnote::testing {

class EventLoopFixture : public ::testing::Test {
 public:
  explicit EventLoopFixture(unsigned threads = 4) : runner(threads) {}

  void SetUp() override {
    auto [brain, brain_rx] = runtime::make_channel<BrainAction>(runner.executor(), 16);
    auto [inner, inner_rx] = runtime::make_channel<InnerEvent>(runner.executor(), kInnerEventCapacity);
    brain_rx_.emplace(std::move(brain_rx));
    inner_rx_.emplace(std::move(inner_rx));
    shared = std::make_shared<EventLoopShared>(runner.executor(), NodeIdentity{"self", {}}, unix_millis_now(), brain,
                                               inner, "/tmp");
  }
  void TearDown() override {
    if (!capturing_) return;
    log::set_capture(nullptr);
    log::init(log::Filter::info(), true);
  }

  // From here on, log lines that pass `filter` are kept in `lines` instead of being written.
  void capture_logs(std::string_view filter = "debug") {
    log::init(log::Filter::parse(filter), false);
    log::set_capture(&lines);
    capturing_ = true;
  }
  // The captured lines that contain `text`; safe while tasks still log.
  std::vector<std::string> lines_with(const std::string& text) {
    std::lock_guard lock(log::stdout_lock());
    std::vector<std::string> found;
    for (const auto& l : lines)
      if (l.find(text) != std::string::npos) found.push_back(l);
    return found;
  }
  bool logged(const std::string& text) { return !lines_with(text).empty(); }
  void clear_lines() {
    std::lock_guard lock(log::stdout_lock());
    lines.clear();
  }

  // Runs the jobs posted for the event loop so far on `loop`, as the run loop would.
  std::size_t run_posted_jobs(EventLoop& loop) {
    std::size_t n = 0;
    while (auto event = inner_rx_->try_receive()) {
      handle_inner_event(loop, std::move(*event));
      ++n;
    }
    return n;
  }
  // A loop around the shared state with `swarm` (none: jobs that need it must not come).
  EventLoop loop_with(std::unique_ptr<NodeSwarm> swarm = nullptr) {
    auto [commands_tx, commands_rx] = runtime::make_channel<NodeCommand>(runner.executor(), 1);
    auto [inner_tx, inner_rx] = runtime::make_channel<InnerEvent>(runner.executor(), 1);
    return EventLoop(std::move(swarm), std::move(commands_rx), std::move(inner_rx), shared);
  }

  AsyncRunner runner;
  SharedState shared;
  std::optional<runtime::Receiver<BrainAction>> brain_rx_;
  std::optional<InnerEventReceiver> inner_rx_;
  std::vector<std::string> lines;

 private:
  bool capturing_ = false;
};

}  // namespace dropnote::testing
