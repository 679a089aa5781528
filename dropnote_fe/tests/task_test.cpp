// The coroutine plumbing that pages use: results and failures reach their callbacks, a guard
// that went away silences them, and whenAll waits for every task before it reports a failure.
#include "support/fake_node_api.hpp"
#include "support/qt_printing.hpp"
#include "support/run_task.hpp"
#include "utils/task_callbacks.hpp"
#include "utils/when_all.hpp"

#include <gtest/gtest.h>

namespace fe {
namespace {

using testing::FakeNodeApi;

// The tests hold each FakeNodeApi call pending and settle it by hand, so they choose the order in
// which coroutines finish. Expectations follow directly after a call is settled, with no event
// loop run by the test in between.
TEST(WhenDone, DeliversValuesAndFailuresOnlyWhileTheGuardLives) {
  FakeNodeApi api;
  QObject page;
  QString got;
  QString failure;
  whenDone<QString>(api.getNodePeerId(), &page, [&](QString id) { got = id; }, [&](const QString& f) { failure = f; });
  whenDone<QString>(api.getNodePeerId(), &page, [&](QString id) { got = id; }, [&](const QString& f) { failure = f; });
  auto calls = api.allPending("getNodePeerId");
  ASSERT_EQ(calls.size(), 2u);
  api.succeed(calls[0], QStringLiteral("peer"));
  api.failWith(calls[1], "down");
  EXPECT_EQ(got, "peer");
  EXPECT_EQ(failure, "down");

  bool called = false;
  auto dialog = std::make_unique<QObject>();
  // Both callbacks set the same flag, so neither a late success nor a late failure can go
  // unnoticed.
  whenDone<void>(api.updateIdentity({}), dialog.get(), [&] { called = true; }, [&](const QString&) { called = true; });
  dialog.reset();
  api.succeedVoid(api.pending("updateIdentity"));
  EXPECT_FALSE(called) << "the dialog is gone";
}

TEST(WhenAll, WaitsForEveryTaskAndThrowsTheFirstFailure) {
  FakeNodeApi api;
  std::vector<Task<bool>> tasks;
  for (auto id : {"a", "b", "c"}) tasks.push_back(api.deletePendingFile(id));
  auto all = ::fe::testing::start(whenAll(std::move(tasks)));
  auto calls = api.allPending("deletePendingFile");
  ASSERT_EQ(calls.size(), 3u);
  // The middle task fails before the one ahead of it: "first" below therefore means earliest in
  // time, not lowest index.
  api.failWith(calls[1], "first");
  api.failWith(calls[0], "second");
  // Two failures are in, but the third task is still pending, so the outcome must stay open.
  EXPECT_FALSE(all->done);
  api.succeed(calls[2], true);
  ASSERT_TRUE(all->done);
  EXPECT_EQ(all->failureText(), "first");

  std::vector<Task<bool>> fine;
  for (auto id : {"d", "e"}) fine.push_back(api.deletePendingFile(id));
  auto both = ::fe::testing::start(whenAll(std::move(fine)));
  auto more = api.allPending("deletePendingFile");
  // Settled back to front: the second task's true arrives before the first's false, yet the result
  // is {false, true}.
  api.succeed(more[1], true);
  api.succeed(more[0], false);
  ASSERT_TRUE(both->done);
  EXPECT_EQ(*both->value, (std::vector<bool>{false, true})) << "results in the tasks' order";

  // With no tasks, nothing would ever resume the waiter, so whenAll has to finish at once with an
  // empty vector.
  auto none = ::fe::testing::start(whenAll(std::vector<Task<bool>>{}));
  EXPECT_TRUE(none->done);
  EXPECT_TRUE(none->value->empty());
}

}  // namespace
}  // namespace fe
