// The wake-up signal every layer waits on: its permit, and its safety when execution contexts
// are torn down under waiting coroutines.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <thread>

#include "libp2p/core/notify.hpp"
#include "test_util.hpp"

using namespace libp2p;
using namespace std::chrono_literals;

TEST(Notify, ASignalWaitsForTheNextWaitAndSignalsDoNotAddUp) {
  test::Runtime rt;
  auto n = std::make_shared<Notify>(rt.ex());
  n->signal();
  n->signal();
  rt.run(n->wait());  // the stored permit: returns at once
  // Two signals left one permit: this wait needs a third, from another thread.
  auto woken = std::make_shared<std::atomic<bool>>(false);
  auto waiting = asio::co_spawn(rt.ex(), [](std::shared_ptr<Notify> n, std::shared_ptr<std::atomic<bool>> woken) -> Task<void> {
    co_await n->wait();
    woken->store(true);
  }(n, woken), asio::use_future);
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
  EXPECT_FALSE(woken->load());
  std::thread([n] { n->signal(); }).join();
  EXPECT_EQ(waiting.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(woken->load());
}

// A coroutine that owns the Notify it waits on is freed when its context goes, in either order
// of the two contexts involved: the one whose executor made the Notify and the waiter's own.
TEST(Notify, ContextsDestroyedUnderAWaitingOwnerInEitherOrderFreeItAndTouchNothingGone) {
  for (bool waiters_context_first : {true, false}) {
    SCOPED_TRACE(waiters_context_first ? "waiter's context first" : "maker's context first");
    auto maker = std::make_unique<asio::io_context>();
    auto waiter = std::make_unique<asio::io_context>();
    auto n = std::make_shared<Notify>(maker->get_executor());
    std::weak_ptr<Notify> alive = n;
    asio::co_spawn(*waiter, [](std::shared_ptr<Notify> n) -> Task<void> { co_await n->wait(); }(std::move(n)),
                   [](std::exception_ptr) {});
    waiter->poll();  // now it waits, and its frame holds the only reference
    ASSERT_FALSE(alive.expired());
    if (waiters_context_first) {
      waiter.reset();
      EXPECT_TRUE(alive.expired());
      maker.reset();
    } else {
      maker.reset();
      EXPECT_FALSE(alive.expired());
      waiter.reset();
      EXPECT_TRUE(alive.expired());
    }
  }
}
