#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include "library/bounded_list/bounded_list.hpp"
#include "library/runtime/async_mutex.hpp"
#include "library/runtime/channel.hpp"
#include "library/runtime/cpus.hpp"
#include "library/runtime/oneshot.hpp"
#include "library/runtime/spinning_run.hpp"
#include "test_support.hpp"

namespace dropnote {
namespace {

using namespace std::chrono_literals;
using testing::AsyncRunner;

// Coroutines take their inputs as parameters: a lambda's captures die with the lambda object.
asio::awaitable<void> send_then_flag(runtime::Sender<int> tx, int value, std::shared_ptr<std::atomic<bool>> flag) {
  co_await tx.send(value);
  *flag = true;
}

asio::awaitable<void> lock_and_record(runtime::AsyncMutex& mutex, std::vector<int>& order, int i,
                                      runtime::Sender<int> done) {
  auto guard = co_await mutex.lock();
  order.push_back(i);  // guarded by the mutex
  guard.unlock();
  co_await done.send(i);
}

TEST(Channel, DeliversBufferedValuesInOrderAfterTheLastSenderIsGone) {
  AsyncRunner rt;
  auto received = rt.run([&]() -> asio::awaitable<std::vector<int>> {
    auto [tx, rx] = runtime::make_channel<int>(rt.executor(), 4);
    {
      auto tx2 = tx;
      for (int i = 0; i < 4; ++i) EXPECT_TRUE(co_await tx2.send(i));
    }
    { auto gone = std::move(tx); }  // the buffer is full when the last sender goes
    std::vector<int> out;
    while (auto v = co_await rx.receive()) out.push_back(*v);
    co_return out;
  }());
  EXPECT_EQ(received, (std::vector<int>{0, 1, 2, 3}));
}

TEST(Channel, SenderWaitsWhileFullAndFailsOnceTheReceiverIsGone) {
  AsyncRunner rt;
  rt.run([&]() -> asio::awaitable<void> {
    auto [tx, rx] = runtime::make_channel<int>(rt.executor(), 1);
    EXPECT_TRUE(co_await tx.send(1));
    EXPECT_FALSE(tx.try_send(2));  // full
    auto second_sent = std::make_shared<std::atomic<bool>>(false);
    asio::co_spawn(rt.executor(), send_then_flag(tx, 2, second_sent), asio::detached);
    co_await testing::sleep_for(50ms);
    EXPECT_FALSE(second_sent->load());
    EXPECT_EQ(*co_await rx.receive(), 1);
    EXPECT_EQ(*co_await rx.receive(), 2);
    { auto drop = std::move(rx); }
    EXPECT_FALSE(co_await tx.send(3));
    EXPECT_TRUE(tx.is_closed());
  }());
}

TEST(Oneshot, BothEndsSeeTheOtherGo) {
  AsyncRunner rt;
  rt.run([&]() -> asio::awaitable<void> {
    {
      auto [tx, rx] = runtime::make_oneshot<std::string>(rt.executor());
      EXPECT_TRUE(tx.send("answer"));
      EXPECT_EQ(co_await rx.receive(), std::optional<std::string>("answer"));
    }
    {
      auto [tx, rx] = runtime::make_oneshot<std::string>(rt.executor());
      { auto drop = std::move(tx); }
      EXPECT_EQ(co_await rx.receive(), std::nullopt);
    }
    {
      auto [tx, rx] = runtime::make_oneshot<std::string>(rt.executor());
      EXPECT_FALSE(tx.is_closed());
      { auto drop = std::move(rx); }
      EXPECT_TRUE(tx.is_closed());
      EXPECT_FALSE(tx.send("lost"));
    }
  }());
}

TEST(AsyncMutex, HandsTheLockOverInArrivalOrder) {
  AsyncRunner rt;
  auto order = rt.run([&]() -> asio::awaitable<std::vector<int>> {
    runtime::AsyncMutex mutex(rt.executor());
    std::vector<int> order;
    auto first = co_await mutex.lock();
    auto [done_tx, done_rx] = runtime::make_channel<int>(rt.executor(), 8);
    for (int i = 0; i < 5; ++i) {
      asio::co_spawn(rt.executor(), lock_and_record(mutex, order, i, done_tx), asio::detached);
      while (mutex.waiting() < static_cast<std::size_t>(i + 1)) co_await testing::sleep_for(1ms);  // queued in order
    }
    EXPECT_TRUE(order.empty());
    first.unlock();
    for (int i = 0; i < 5; ++i) co_await done_rx.receive();
    co_return order;
  }());
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(BoundedList, RefusesBeyondItsLimitAndHandsTheItemBack) {
  BoundedList<std::string> list(2);
  EXPECT_EQ(list.push("a"), std::nullopt);
  EXPECT_EQ(list.push("b"), std::nullopt);
  EXPECT_EQ(list.push("c"), std::optional<std::string>("c"));
  list.remove_if([](const std::string& s) { return s == "a"; });
  EXPECT_EQ(list.push("d"), std::nullopt);
  EXPECT_EQ(std::move(list).take_items(), (std::vector<std::string>{"b", "d"}));
}

// Looked at often: the polling tests time the gaps between their steps in milliseconds.
template <class Done>
bool comes_true(Done done) {
  return testing::eventually(done, 2s, 100us);
}

TEST(RunSpinning, RunsWhatIsPostedOrBecomesReadyWhilePollingOrBlockedAndEndsOnStop) {
  // No polling; polling that has ended before the second step; polling all through it.
  for (const auto window : {0us, 200us, 5000us}) {
    SCOPED_TRACE(window.count());
    asio::io_context io(1);
    auto guard = asio::make_work_guard(io);
    std::atomic<int> ran{0};
    std::thread runner([&io, window] { runtime::run_spinning(io, window); });
    asio::post(io, [&ran] { ++ran; });
    EXPECT_TRUE(comes_true([&] { return ran == 1; }));
    std::this_thread::sleep_for(2ms);
    // A timer is ready only through the reactor, which a polling thread must ask too.
    asio::steady_timer timer(io);
    asio::post(io, [&timer, &ran] {
      timer.expires_after(1ms);
      timer.async_wait([&ran](std::error_code ec) { if (!ec) ++ran; });
    });
    EXPECT_TRUE(comes_true([&] { return ran == 2; }));
    io.stop();
    runner.join();
  }
}

// The scheduler's state of a thread of this process: 'S' while it blocks, 'R' while it runs or
// waits for a core. Unlike its CPU time, this does not depend on how busy the machine is.
char thread_state(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto name_end = text.rfind(')');
  return name_end == std::string::npos || name_end + 2 >= text.size() ? '?' : text[name_end + 2];
}

TEST(RunSpinning, PollsOnlyWhileWorkComesCloseTogether) {
  asio::io_context io(1);
  auto guard = asio::make_work_guard(io);
  std::atomic<int> ran{0};
  std::atomic<pid_t> tid{0};
  constexpr auto window = 300ms;
  // The gap that counts as close is far above the short sleep below, so that a loaded machine's
  // scheduling delays do not make it long.
  std::thread runner([&io, &tid, window] {
    tid = static_cast<pid_t>(::syscall(SYS_gettid));
    runtime::run_spinning(io, window, 200ms);
  });
  std::this_thread::sleep_for(600ms);
  // Woken after a long sleep: it blocks again at once.
  asio::post(io, [&ran] { ++ran; });
  EXPECT_TRUE(comes_true([&] { return ran == 1; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(thread_state(tid), 'S');
  std::this_thread::sleep_for(300ms);
  // Woken again after a long sleep, then soon after that: now it polls through its window.
  asio::post(io, [&ran] { ++ran; });
  EXPECT_TRUE(comes_true([&] { return ran == 2; }));
  std::this_thread::sleep_for(5ms);
  asio::post(io, [&ran] { ++ran; });
  EXPECT_TRUE(comes_true([&] { return ran == 3; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(thread_state(tid), 'R');
  // And blocks once the window has passed.
  EXPECT_TRUE(testing::eventually([&] { return thread_state(tid) == 'S'; }, 2s));
  io.stop();
  runner.join();
}

TEST(RunSpinning, ReturnsOnceNothingIsLeftToRun) {
  asio::io_context io(1);
  int ran = 0;
  asio::post(io, [&ran] { ++ran; });
  runtime::run_spinning(io, 1ms);
  EXPECT_EQ(ran, 1);
}

// A node under taskset or in a cpuset counts the CPUs it may use, not the machine's. Checked on
// a thread of its own, whose mask narrows to one CPU and then to two.
TEST(UsableCpus, CountsOnlyTheCpusOfTheAffinityMask) {
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  std::vector<int> allowed;
  for (int cpu = 0; cpu < CPU_SETSIZE && allowed.size() < 2; ++cpu)
    if (CPU_ISSET(cpu, &all)) allowed.push_back(cpu);
  EXPECT_EQ(runtime::usable_cpus(), static_cast<unsigned>(CPU_COUNT(&all)));
  std::thread([&] {
    for (size_t n = 1; n <= allowed.size(); ++n) {
      cpu_set_t narrowed;
      CPU_ZERO(&narrowed);
      for (size_t i = 0; i < n; ++i) CPU_SET(allowed[i], &narrowed);
      ASSERT_EQ(sched_setaffinity(0, sizeof narrowed, &narrowed), 0);
      EXPECT_EQ(runtime::usable_cpus(), n);
    }
  }).join();
}

}  // namespace
}  // namespace dropnote
