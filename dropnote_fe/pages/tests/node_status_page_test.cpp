// Offscreen tests of the node status page against a fake NodeApi: what it shows while a request
// runs, after an answer and after a failure, when it polls, and what copying the peer id does.
#include "pages/node_status_page.hpp"

#include "support/answering_node_api.hpp"
#include "widgets/copyable_text.hpp"
#include "widgets/floating_action_button.hpp"
#include "widgets/material_icons.hpp"
#include "widgets/snack_bar.hpp"
#include "widgets/status_refresh_indicator.hpp"
#include "widgets/theme.hpp"

#include <QClipboard>
#include <QDateTime>
#include <QGuiApplication>
#include <QLabel>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

#include <gtest/gtest.h>

namespace fe {
namespace {

using testing::AnsweringNodeApi;
using State = nodestatus::NodeStatus;

// Follows status requests from the page to what it displays. The fake either holds each request in
// a list, to be answered or failed by its index in any order, or answers at once with a prepared
// status. Calling `setActive(true)` sends the first request and starts polling; `refresh()` adds a
// request of its own. Most checks compare the visible body, the state card or the number of
// requests after such a step.
constexpr const char* kPeerId = "12D3KooWQYhTNQdmr3ArTeUHRYzFg94BKyTkoWBDWez9kSCVe2Xo";

// The page inside a window with its snack bar host, as the shell places it.
struct PageFixture {
  // Declared before the window and so destroyed after it: the page keeps a pointer to this object
  // and must not outlive it.
  AnsweringNodeApi api;
  std::unique_ptr<QWidget> window = std::make_unique<QWidget>();
  // The window owns the page and the host, so these pointers end with it.
  NodeStatusPage* page;
  SnackBarHost* host;

  PageFixture() {
    // Set before the page exists, so that no request can slip through unheld. Tests that want
    // immediate answers turn it off again.
    api.holdStatus = true;
    auto* layout = new QVBoxLayout(window.get());
    page = new NodeStatusPage(&api);
    layout->addWidget(page);
    host = new SnackBarHost(window.get());
    window->resize(800, 600);
    window->show();
  }
  // Destroys the page while the fake node is still alive, whatever the order of the members.
  ~PageFixture() { window.reset(); }

  // Compares the current body with the two named children. "spinner" is the remaining case,
  // returned for a body that is neither of them.
  QString shown() const {
    if (page->body() == page->findChild<QLabel*>("nodeStatusFailure")) return "failure";
    if (page->body() == page->findChild<QWidget*>("nodeStatusView")) return "status";
    return "spinner";
  }
  NodeStatusView* view() const { return page->findChild<NodeStatusView*>(); }
};

// Answered requests keep their place in `held`, so the indices count up through the whole test: 0
// fails, 1 succeeds, 2 and 3 fail, 4 succeeds.
TEST(NodeStatusPage, ShowsTheSpinnerWhileLoadingThenTheStatusOrTheFailureText) {
  PageFixture f;
  EXPECT_EQ(f.shown(), "spinner") << "before the page is first shown";
  EXPECT_EQ(f.api.count("getNodeStatus"), 0) << "nothing is asked before the page is active";

  f.page->setActive(true);
  ASSERT_EQ(f.api.held.size(), 1u);
  EXPECT_EQ(f.shown(), "spinner");
  f.api.fail(0);
  EXPECT_EQ(f.shown(), "failure");
  EXPECT_EQ(f.page->findChild<QLabel*>("nodeStatusFailure")->text(), "Failed to load node status");
  EXPECT_FALSE(f.host->isShowing()) << "a failed request shows no message";

  // No status has been received so far, so a new request goes back to the spinner and drops the
  // failure text.
  f.page->refresh();
  EXPECT_EQ(f.shown(), "spinner");
  f.api.answer(1, AnsweringNodeApi::status(State::RUNNING, kPeerId, 1700000000123));
  ASSERT_EQ(f.shown(), "status");
  // This pointer is used to the end of the test, through later failures and answers: the page
  // updates the card in place.
  auto* card = f.view()->statusCard();
  EXPECT_EQ(card->stateIcon()->icon(), MaterialIcon::CheckCircle);
  EXPECT_EQ(card->stateIcon()->color(), theme::kSuccess);
  EXPECT_EQ(card->stateLine()->text(), "State: RUNNING");
  EXPECT_EQ(card->startedLine()->text(),
            "Started: " + QDateTime::fromMSecsSinceEpoch(1700000000123, Qt::LocalTime).toString("yyyy-MM-dd HH:mm:ss.zzz"));
  EXPECT_EQ(f.view()->infoCard()->peerIdTile()->value()->text(), kPeerId);
  EXPECT_FALSE(f.view()->isStale());

  // A node that stops answering after a good answer is not shown as running: the card says it
  // is not answering, with a red sign and the start time as the last one known (no message);
  // the next answer, from a node started again, shows its state and its new start time.
  const auto startedText = [](qint64 ms) {
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::LocalTime).toString("yyyy-MM-dd HH:mm:ss.zzz");
  };
  f.page->refresh();
  f.api.fail(2);
  // Once a good answer is there, a failure no longer switches to the failure text. The status
  // stays visible and is marked stale instead.
  EXPECT_EQ(f.shown(), "status");
  EXPECT_EQ(card->stateLine()->text(), "State: not answering");
  EXPECT_EQ(card->startedLine()->text(), "Last known start: " + startedText(1700000000123));
  EXPECT_EQ(card->stateIcon()->icon(), MaterialIcon::Error);
  EXPECT_EQ(card->stateIcon()->color(), theme::kError);
  // The peer id is kept, as the last one known, while the state line changes.
  EXPECT_EQ(f.view()->infoCard()->peerIdTile()->value()->text(), kPeerId);
  EXPECT_FALSE(f.host->isShowing());
  EXPECT_TRUE(f.view()->isStale());
  f.page->refresh();
  f.api.fail(3);
  EXPECT_EQ(card->stateLine()->text(), "State: not answering") << "a second failure keeps saying so";
  f.page->refresh();
  // The new start time is 999333 ms after the first, so a card still showing the old time would be
  // noticed.
  f.api.answer(4, AnsweringNodeApi::status(State::RUNNING, kPeerId, 1700000999456));
  EXPECT_FALSE(f.view()->isStale());
  EXPECT_EQ(card->stateLine()->text(), "State: RUNNING");
  EXPECT_EQ(card->startedLine()->text(), "Started: " + startedText(1700000999456));
  EXPECT_EQ(card->stateIcon()->icon(), MaterialIcon::CheckCircle);
}

TEST(NodeStatusPage, EveryStateButRunningShowsTheRedErrorWithItsName) {
  // 42 is no named state. It stands for a value from a node that knows more states, and its number
  // is shown in place of a name.
  const std::vector<std::pair<int, QString>> cases = {
      {State::UNKNOWN, "UNKNOWN"}, {State::STARTING, "STARTING"}, {State::STOPPING, "STOPPING"},
      {State::STOPPED, "STOPPED"}, {State::ERROR, "ERROR"},       {42, "42"},
  };
  for (const auto& [state, name] : cases) {
    SCOPED_TRACE(name.toStdString());
    // A fresh page for each case, so its request is index 0 and no earlier status can remain on
    // the card.
    PageFixture f;
    f.page->setActive(true);
    nodestatus::NodeStatus status = AnsweringNodeApi::status(State::RUNNING, kPeerId, 0);
    // The helper built a running status; the cast replaces its state with the raw number, which is
    // how 42 gets in.
    status.set_state(static_cast<State::State>(state));
    f.api.answer(0, status);
    ASSERT_EQ(f.shown(), "status");
    EXPECT_EQ(f.view()->statusCard()->stateIcon()->icon(), MaterialIcon::Error);
    EXPECT_EQ(f.view()->statusCard()->stateIcon()->color(), theme::kError);
    EXPECT_EQ(f.view()->statusCard()->stateLine()->text(), "State: " + name);
  }
}

TEST(NodeStatusPage, TimestampsAreLocalTimeWithMilliseconds) {
  EXPECT_EQ(formatNodeTimestamp(0), QDateTime::fromMSecsSinceEpoch(0, Qt::LocalTime).toString("yyyy-MM-dd HH:mm:ss.zzz"));
  // 10 characters of date, a space and 12 of time make 23. The length does not depend on the time
  // zone.
  EXPECT_EQ(formatNodeTimestamp(0).size(), 23);
  // Small values show the padding: 7 seconds become "07" and 8 milliseconds "008". The time is
  // built as local and printed as local, so the expected text holds in any zone.
  const QDateTime t(QDate(2026, 3, 4), QTime(5, 6, 7, 8), Qt::LocalTime);
  EXPECT_EQ(formatNodeTimestamp(t.toMSecsSinceEpoch()), "2026-03-04 05:06:07.008");
}

TEST(NodeStatusPage, TheLastAnswerToArriveIsTheOneShown) {
  PageFixture f;
  f.page->setActive(true);
  f.page->refresh();
  ASSERT_EQ(f.api.held.size(), 2u) << "a press while a request runs starts a second one";
  // The answers arrive in reverse. The page does not compare the age of requests, so the older
  // one, arriving last, replaces "second" with "first".
  f.api.answer(1, AnsweringNodeApi::status(State::RUNNING, "second", 0));
  f.api.answer(0, AnsweringNodeApi::status(State::STOPPED, "first", 0));
  EXPECT_EQ(f.view()->infoCard()->peerIdTile()->value()->text(), "first");
  EXPECT_EQ(f.view()->statusCard()->stateLine()->text(), "State: STOPPED");
}

TEST(NodeStatusPage, PollsOnlyWhileActiveAndEveryReturnRefreshesAtOnce) {
  PageFixture f;
  // From here on a request is answered as soon as it is made, so the counts can be read straight
  // after each call.
  f.api.holdStatus = false;
  f.api.nextStatus = AnsweringNodeApi::status(State::RUNNING, kPeerId, 0);
  EXPECT_FALSE(f.page->isPolling());

  f.page->setActive(true);
  EXPECT_EQ(f.api.count("getNodeStatus"), 1) << "the first request goes out at once";
  EXPECT_TRUE(f.page->isPolling());

  f.page->setActive(false);
  EXPECT_FALSE(f.page->isPolling());
  // Gives the event loop a chance to send a request left over from the active time; the count must
  // stay at 1.
  QTest::qWait(50);
  EXPECT_EQ(f.api.count("getNodeStatus"), 1);

  // Coming back does not wait for the next tick: the count goes from 1 to 2 within this call.
  f.page->setActive(true);
  EXPECT_EQ(f.api.count("getNodeStatus"), 2);
  // The refresh button asks at once and leaves the timer alone.
  QTest::mouseClick(f.page->findChild<FloatingActionButton*>("nodeStatusRefresh")->button(), Qt::LeftButton);
  EXPECT_EQ(f.api.count("getNodeStatus"), 3);
  EXPECT_TRUE(f.page->isPolling());
}

TEST(NodeStatusPage, AsksOncePerPeriodWhileShownAndNotAfterLeaving) {
  AnsweringNodeApi api;
  api.nextStatus = AnsweringNodeApi::status(State::RUNNING, kPeerId, 0);
  // Pins the normal period, since the page below is given a short one to keep the test quick.
  EXPECT_EQ(NodeStatusPage::kRefreshPeriod, std::chrono::milliseconds(10000));
  NodeStatusPage page(&api, nullptr, std::chrono::milliseconds(100));
  page.show();
  page.setActive(true);
  // One request at once and ticks at 100 to 600 ms make 7 at most.
  QTest::qWait(650);
  const int asked = api.count("getNodeStatus");
  // One at once, then one per period (a busy machine may drop a tick, never add one).
  EXPECT_GE(asked, 4);
  EXPECT_LE(asked, 7);
  page.setActive(false);
  // Three periods long, so a timer still running would add to the count.
  QTest::qWait(300);
  EXPECT_EQ(api.count("getNodeStatus"), asked);
}

TEST(NodeStatusPage, CopyingThePeerIdPutsExactlyItOnTheClipboardAndSaysSoForOneSecond) {
  PageFixture f;
  f.page->setActive(true);
  f.api.answer(0, AnsweringNodeApi::status(State::RUNNING, kPeerId, 0));
  // Known other text, so that finding the peer id afterwards proves this click put it there.
  QGuiApplication::clipboard()->setText("something else");
  std::vector<QString> messages;
  QObject::connect(f.host, &SnackBarHost::messageShown, [&](const QString& m) { messages.push_back(m); });

  QTest::mouseClick(f.view()->infoCard()->peerIdTile()->value()->copyButton(), Qt::LeftButton);
  EXPECT_EQ(QGuiApplication::clipboard()->text(), kPeerId);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0], "Copied to clipboard");
  // Checks the duration that was set; the wait below then checks that the message really goes
  // away.
  EXPECT_EQ(f.host->currentDuration(), std::chrono::milliseconds(1000));
  ASSERT_TRUE(QTest::qWaitFor([&] { return !f.host->isShowing(); }, 3000));
  // Hiding the message must not announce another one.
  EXPECT_EQ(messages.size(), 1u);
}

TEST(NodeStatusPage, AnAnswerAfterThePageIsGoneIsDropped) {
  AnsweringNodeApi api;
  api.holdStatus = true;
  auto page = std::make_unique<NodeStatusPage>(&api);
  page->setActive(true);
  page->refresh();
  ASSERT_EQ(api.held.size(), 2u);
  // Destroys the page with both requests open. The fake node stays alive to resolve them, once
  // with a status and once with a failure, as each takes its own path.
  page.reset();
  // Both resume after the page is gone: AddressSanitizer stops the test at any touch of it.
  api.answer(0, AnsweringNodeApi::status(State::RUNNING, kPeerId, 0));
  api.fail(1);
  // Both calls ran to their end although nobody was left to show the result.
  EXPECT_TRUE(api.held[0]->done && api.held[1]->done);
}

TEST(NodeStatusPage, EachRefreshFillsTheCountdownCircleAgain) {
  PageFixture f;
  f.api.holdStatus = false;
  auto* indicator = f.page->findChild<StatusRefreshIndicator*>();
  ASSERT_NE(indicator, nullptr);
  EXPECT_DOUBLE_EQ(indicator->fill(), 1.0) << "full before the first refresh";
  f.page->setActive(true);
  // 300 ms is 3 percent of the normal period of 10 seconds, so the circle must have started to
  // empty but still be far from half.
  QTest::qWait(300);
  const qreal later = indicator->fill();
  EXPECT_LT(later, 1.0);
  EXPECT_GT(later, 0.5);
  f.page->refresh();
  // Compared with the earlier value instead of 1.0, because the circle starts to empty again as
  // soon as it is filled.
  EXPECT_GT(indicator->fill(), later);
}

}  // namespace
}  // namespace fe
