/*
 * Drives a live brain loop through its action channel and checks how requests to wait for
 * readiness are queued, refused and answered, and that a shutdown request is answered while the
 * loop goes on serving. SetUp starts the loop on the runner's executor; each helper then runs a
 * short coroutine to its end on that runner, so the tests read as sequential code. A request
 * carries the sending half of a oneshot channel and the test keeps the receiving half, whose
 * lifetime tells the loop whether the caller still waits. The number of waiters is read from the
 * shared BrainState under its lock.
 */
#include <gtest/gtest.h>

#include "core/brain/brain.hpp"
#include "brain_test_support.hpp"

namespace dropnote {
namespace {

using namespace std::chrono_literals;

// The brain loop over a real database and a scripted node.
struct Readiness : testing::BrainWithDatabase {
  testing::AsyncRunner& rt = rt_;
  ActionSender sender;
  std::shared_ptr<BrainState> state;

  void SetUp() override {
    BrainWithDatabase::SetUp();
    keeps_storage_ = true;
    state = ctx_.state;
    auto [tx, rx] = runtime::make_channel<BrainAction>(rt.executor(), 16);
    sender = tx;
    asio::co_spawn(rt.executor(), brain_loop(tx, std::move(rx), ctx_, nullptr), asio::detached);
  }

  // Sends WaitForReady and returns the reply channel without waiting on it.
  runtime::OneshotReceiver<bool> wait_for_ready() {
    return rt.run([this]() -> asio::awaitable<runtime::OneshotReceiver<bool>> {
      auto [tx, rx] = runtime::make_oneshot<bool>(rt.executor());
      BrainAction action{ClientAction{client_action::WaitForReady{BrainRequest<Unit, bool>(Unit{}, std::move(tx))}}};
      co_await sender.send(std::move(action));
      co_return std::move(rx);
    }());
  }
  void ready() {
    rt.run([this]() -> asio::awaitable<void> {
      BrainAction action{P2pAction{p2p_action::Ready{}}};
      co_await sender.send(std::move(action));
    }());
  }
  std::optional<bool> answer(runtime::OneshotReceiver<bool>& rx) {
    return rt.run([&]() -> asio::awaitable<std::optional<bool>> { co_return co_await rx.receive(); }());
  }
  std::size_t waiting() {
    return rt.run([this]() -> asio::awaitable<std::size_t> {
      auto s = co_await state->lock();
      // An absent waiter list counts as zero, so the result does not tell it from an empty one.
      co_return s->ready_waiters ? s->ready_waiters->size() : 0;
    }());
  }
  // A finished send means the action is queued, not handled. The pause gives the loop time to
  // handle it before a test reads the state.
  void settle() { std::this_thread::sleep_for(50ms); }
};

TEST_F(Readiness, TwentyFiveWaitUntilReadyAndTheTwentySixthIsRefused) {
  auto& brain = *this;
  std::vector<runtime::OneshotReceiver<bool>> waiters;
  for (int i = 0; i < 25; ++i) waiters.push_back(brain.wait_for_ready());
  brain.settle();
  ASSERT_EQ(brain.waiting(), 25u);
  // The 25 places are taken, so this receiver closes at once instead of waiting for the Ready
  // action sent below.
  auto refused = brain.wait_for_ready();
  EXPECT_EQ(brain.answer(refused), std::nullopt);  // closed without an answer
  brain.ready();
  for (auto& w : waiters) EXPECT_EQ(brain.answer(w), std::optional<bool>(true));
  auto late = brain.wait_for_ready();
  EXPECT_EQ(brain.answer(late), std::optional<bool>(true));
}

TEST_F(Readiness, CallersThatGaveUpDoNotKeepTheirPlace) {
  auto& brain = *this;
  {
    std::vector<runtime::OneshotReceiver<bool>> impatient;
    for (int i = 0; i < 25; ++i) impatient.push_back(brain.wait_for_ready());
    // The requests have to reach the waiter list while their receivers still exist; otherwise the
    // test would not cover places left behind by callers that went away.
    brain.settle();
  }  // all 25 requesters go away
  std::vector<runtime::OneshotReceiver<bool>> waiters;
  for (int i = 0; i < 25; ++i) waiters.push_back(brain.wait_for_ready());
  brain.settle();
  EXPECT_EQ(brain.waiting(), 25u);
  brain.ready();
  for (auto& w : waiters) EXPECT_EQ(brain.answer(w), std::optional<bool>(true));
}

TEST_F(Readiness, ShutdownAnswersTrueAndEndsNothing) {
  auto& brain = *this;
  // The second round gets an answer only if the loop survived the first shutdown.
  for (int i = 0; i < 2; ++i) {
    auto reply = brain.rt.run([&]() -> asio::awaitable<std::optional<BrainResult<bool>>> {
      auto [tx, rx] = runtime::make_oneshot<BrainResult<bool>>(brain.rt.executor());
      BrainAction action{ClientAction{client_action::Shutdown{BrainRequest<Unit, BrainResult<bool>>(Unit{}, std::move(tx))}}};
      co_await brain.sender.send(std::move(action));
      co_return co_await rx.receive();
    }());
    // Two layers are checked before the value: the optional is empty if the channel closed
    // unanswered, and the result inside it may hold an error.
    ASSERT_TRUE(reply && *reply);
    EXPECT_TRUE(**reply);
  }
}

}  // namespace
}  // namespace dropnote
