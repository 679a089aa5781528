// Offscreen tests of the window and its home page against a fake NodeApi: how the application
// starts, how the navigation bar and the page stack follow the active page, and what shared
// files open.
#include "main/dropnote_app.hpp"
#include "main/my_home_page.hpp"
#include "pages/share_target_page.hpp"
#include "pages/node_status_page.hpp"
#include "support/answering_node_api.hpp"
#include "widgets/app_bar.hpp"
#include "widgets/navigation_bar.hpp"
#include "widgets/screen_stack.hpp"
#include "widgets/snack_bar.hpp"

#include <QStackedWidget>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

namespace fe {
namespace {

using testing::AnsweringNodeApi;

// Each test builds its own fixture, so the call counts it checks come from that test's application
// alone.
struct ShellFixture {
  AnsweringNodeApi api;
  // Holds a plain pointer to api, which is declared first so that it is built earlier and
  // destroyed later than the application using it.
  std::unique_ptr<DropnoteApp> app;

  ShellFixture() {
    // The answer is in place before the application exists, so no status request can run ahead of
    // it.
    api.nextStatus = AnsweringNodeApi::status(nodestatus::NodeStatus::RUNNING, "12D3KooWShellTest", 0);
    app = std::make_unique<DropnoteApp>(&api);
    app->show();
    // Clicks and isVisible() need a window that is really shown. ASSERT_* returns from the
    // function and so cannot be used in a constructor; a timeout here is recorded as a failure and
    // the test goes on.
    EXPECT_TRUE(QTest::qWaitForWindowExposed(app.get()));
  }
  ~ShellFixture() {
    // Shutdown comes before destruction, while both the window and the fake api are still there.
    app->shutdown();
    app.reset();
  }
  MyHomePage* home() const { return app->homePage(); }
  // Goes through a real mouse click instead of setting the page in the bloc, so the wiring from
  // the bar to the state is tested too. The destination is a position in the bar, 0 to 4.
  void choose(int destination) {
    QTest::mouseClick(home()->navigationBar()->destination(destination), Qt::LeftButton);
  }
};

TEST(Shell, StartsOnMyDropnotesWithMyRequestsSelectedAndOneInitialLoad) {
  ShellFixture f;
  EXPECT_EQ(f.app->windowTitle(), "Dropnote");
  EXPECT_EQ(f.home()->appBar()->title(), "My Dropnotes");
  EXPECT_EQ(f.home()->navigationBar()->selectedIndex(), 0);
  EXPECT_EQ(f.home()->navigationBar()->destination(0)->text(), "My Requests");
  EXPECT_EQ(f.home()->pageStack()->currentIndex(), 0);
  EXPECT_EQ(f.app->bloc()->state().activePage(), ActivePage::myRequests);
  // Only the initial load asks for the peer id (with contacts, dropnotes and remote dropnotes).
  QTest::qWait(50);
  // The 50 ms in the event loop give a repeated load time to show up, so a count of 1 also rules
  // out a second load within that time.
  EXPECT_EQ(f.api.count("getNodePeerId"), 1);
  EXPECT_EQ(f.api.count("getContacts"), 1);
  EXPECT_EQ(f.api.count("getDropnotes"), 1);
  EXPECT_EQ(f.api.count("getAllRemoteDropnotes"), 1);
  EXPECT_EQ(f.api.count("getNodeStatus"), 0) << "the node status page asks only once it is shown";
  EXPECT_EQ(f.app->bloc()->state().nodePeerId(), f.api.peerId);
  // Polls for up to 2000 ms and goes on as soon as the flag is set, so the limit costs time only
  // on failure.
  EXPECT_TRUE(QTest::qWaitFor([&] { return f.home()->isServerInitialized(); }, 2000));
}

TEST(Shell, TheFivePagesInNavigationOrderWithTheirTitlesLabelsAndIcons) {
  // A row's position in the table is the index of both its destination in the bar and its page in
  // the stack.
  struct Expected {
    ActivePage page;
    const char* title;
    const char* label;
    MaterialIcon icon;
  };
  const std::vector<Expected> expected = {
      {ActivePage::myRequests, "My Dropnotes", "My Requests", MaterialIcon::FolderSpecial},
      {ActivePage::remoteRequests, "Remote Dropnotes", "Remote Requests", MaterialIcon::FolderShared},
      {ActivePage::contacts, "Contacts", "Contacts", MaterialIcon::Group},
      {ActivePage::nodeStatus, "Node Status", "Node Status", MaterialIcon::Hub},
      {ActivePage::selfContact, "My Identity", "My Identity", MaterialIcon::Person},
  };
  ShellFixture f;
  auto* nav = f.home()->navigationBar();
  // Both counts are asserted because the loops below use indices 0 to 4 without further checks.
  ASSERT_EQ(nav->count(), 5);
  ASSERT_EQ(f.home()->pageStack()->count(), 5);
  // Taken before the first click, to be compared after all five pages have been visited.
  std::vector<QWidget*> pages;
  for (int i = 0; i < 5; ++i) pages.push_back(f.home()->pageStack()->widget(i));
  EXPECT_EQ(f.home()->page(ActivePage::nodeStatus), f.home()->nodeStatusPage());
  // Round 0 clicks the page that is already active; rounds 1 to 4 are real switches. In round 3,
  // for example, state, title, selected index and stack must all move to Node Status.
  for (int i = 0; i < 5; ++i) {
    const auto& e = expected[static_cast<std::size_t>(i)];
    SCOPED_TRACE(e.label);
    EXPECT_EQ(nav->destination(i)->text(), e.label);
    EXPECT_EQ(nav->destination(i)->icon(), e.icon);
    f.choose(i);
    EXPECT_EQ(f.app->bloc()->state().activePage(), e.page);
    EXPECT_EQ(f.home()->appBar()->title(), e.title);
    EXPECT_EQ(nav->selectedIndex(), i);
    EXPECT_EQ(f.home()->pageStack()->currentIndex(), i);
    EXPECT_TRUE(f.home()->pageStack()->widget(i)->isVisible());
  }
  for (int i = 0; i < 5; ++i) EXPECT_EQ(f.home()->pageStack()->widget(i), pages[static_cast<std::size_t>(i)]) << "pages are made once";
}

TEST(Shell, SwitchingToNodeStatusAndBackKeepsTheFirstPageAsItWas) {
  ShellFixture f;
  // A QPointer turns null when its widget is deleted, so a page that was thrown away is noticed
  // below instead of leaving a dangling pointer.
  QPointer<QWidget> first = f.home()->page(ActivePage::myRequests);
  // Stand-in for whatever the page holds (scroll position, an expanded card): a child that would
  // not survive the page being made anew.
  auto* marker = new QWidget(first);
  marker->setObjectName("stateOfTheFirstPage");

  f.choose(3);
  EXPECT_EQ(f.home()->appBar()->title(), "Node Status");
  EXPECT_TRUE(f.home()->nodeStatusPage()->isPolling());
  // Checked straight after the click with no wait between, so the first request goes out as the
  // page is shown, not a polling interval later.
  EXPECT_EQ(f.api.count("getNodeStatus"), 1);
  EXPECT_FALSE(first->isVisible());

  f.choose(0);
  EXPECT_EQ(f.home()->appBar()->title(), "My Dropnotes");
  EXPECT_EQ(f.home()->navigationBar()->selectedIndex(), 0);
  // Asserted, since the next checks dereference the pointer.
  ASSERT_FALSE(first.isNull());
  EXPECT_EQ(f.home()->page(ActivePage::myRequests), first.data());
  EXPECT_EQ(first->findChild<QWidget*>("stateOfTheFirstPage"), marker);
  EXPECT_TRUE(first->isVisible());
  EXPECT_FALSE(f.home()->nodeStatusPage()->isPolling()) << "leaving the page stops its polling";
  EXPECT_EQ(f.api.count("getNodeStatus"), 1);

  // Choosing the page already shown changes nothing.
  f.choose(0);
  EXPECT_EQ(f.home()->appBar()->title(), "My Dropnotes");
  // Still the one request of the initial load: neither switching pages nor choosing the same one
  // again reloads the data.
  EXPECT_EQ(f.api.count("getNodePeerId"), 1);
}

TEST(Shell, EachDeliveryOfSharedFilesReloadsAndOpensAScreenAndAnEmptyOneNothing) {
  ShellFixture f;
  // Lets the initial load go out first, so that the counts below start from a known 1.
  QTest::qWait(10);
  ASSERT_EQ(f.api.count("getNodePeerId"), 1);

  f.home()->handleSharedFiles({});
  // Depth 1 is the home page alone.
  EXPECT_EQ(f.app->screens()->depth(), 1);
  EXPECT_EQ(f.api.count("getNodePeerId"), 1);

  // Screens and reloads follow deliveries, not files: three files in two deliveries take the depth
  // from 1 to 3 and the peer id requests from 1 to 3.
  f.home()->handleSharedFiles({"/tmp/a.txt", "/tmp/b.txt"});
  f.home()->handleSharedFiles({"/tmp/c.txt"});
  EXPECT_EQ(f.app->screens()->depth(), 3);
  EXPECT_EQ(f.api.count("getNodePeerId"), 3);
  // The cast gives null if another kind of screen is on top, and the assertion then stops the test
  // before top is used.
  auto* top = qobject_cast<ShareTargetPage*>(f.app->screens()->top());
  ASSERT_NE(top, nullptr);
  EXPECT_EQ(top->paths(), QList<QString>({"/tmp/c.txt"}));
  EXPECT_EQ(SnackBarHost::find(f.home())->anchor(), top) << "messages of the top screen show on it";

  // Back from the top screen shows the first one, then the home page as it was.
  QTest::mouseClick(top->findChild<AppBar*>()->findChild<QToolButton*>("appBarBack"), Qt::LeftButton);
  EXPECT_EQ(f.app->screens()->depth(), 2);
  // Two paths identify the first delivery. The stack is asked again for its top, because the
  // screen behind the old pointer has just been closed.
  EXPECT_EQ(qobject_cast<ShareTargetPage*>(f.app->screens()->top())->paths().size(), 2);
  EXPECT_TRUE(f.app->screens()->pop());
  EXPECT_EQ(f.app->screens()->top(), f.home());
  // With the home page on top again, messages are anchored to its page stack instead of the closed
  // screen.
  EXPECT_EQ(SnackBarHost::find(f.home())->anchor(), f.home()->pageStack());
}

}  // namespace
}  // namespace fe
