// Offscreen tests of the share target page against the call-holding fake NodeApi and a real
// AppBloc: what it shows while loading and without remote dropnotes, its cards, and the order in
// which the send button queues the shared files.
#include "pages/share_target_page.hpp"

#include "support/fake_node_api.hpp"
#include "widgets/app_bar.hpp"
#include "widgets/floating_action_button.hpp"
#include "widgets/material_icons.hpp"

#include <QSignalSpy>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

namespace fe {
namespace {

using testing::FakeNodeApi;
using namespace std::chrono_literals;

// Derives the peer and dropnote ids from the given id, so "r1" yields "peer-r1" and "dn-r1", which
// the card test looks for.
RemoteDropnotePtr remote(const QString& id, const QString& name, QList<PendingFilePtr> files = {}) {
  return std::make_shared<const RemoteDropnote>(id, "peer-" + id, "dn-" + id, name, false, QString(), files);
}

// The bloc points to the api and the page to the bloc, so the members are declared in that order.
// The bloc loads its list from the prepared answer before the page is built.
struct ShareFixture {
  FakeNodeApi api;
  // An hour between refreshes keeps the timer from adding calls while a test runs.
  std::unique_ptr<AppBloc> bloc = std::make_unique<AppBloc>(&api, AppBlocOptions{.refreshInterval = 1h});
  std::unique_ptr<ShareTargetPage> page;

  ShareFixture(QList<RemoteDropnotePtr> remotes, QList<QString> paths) {
    // The answer is queued before the event is added; otherwise the call would be held open and
    // the page would start with its spinner.
    api.answerNext("getAllRemoteDropnotes", remotes);
    bloc->add(LoadRemoteDropnotes{});
    page = std::make_unique<ShareTargetPage>(bloc.get(), paths);
    page->resize(800, 600);
    page->show();
  }
  // Closes the bloc first, then fails the calls the fake still holds so that nothing stays waiting
  // on them, and destroys the page while the bloc it points to still exists.
  ~ShareFixture() {
    bloc->close();
    api.failAll();
    page.reset();
  }
  void tap(const QString& id) { QTest::mouseClick(page->card(id), Qt::LeftButton, {}, QPoint(40, 20)); }
  // Collects the upload calls in the order they were made. Each entry is the file paths joined by
  // commas, then '|' and the target's id.
  QList<QString> uploads() const {
    QList<QString> out;
    for (const auto& call : api.calls()) {
      if (call->operation == "uploadFilesToPendingFiles") out.append(call->arguments);
    }
    return out;
  }
};

TEST(ShareTargetPage, SendQueuesAllFilesForEachSelectedTargetInSelectionOrderThenCloses) {
  ShareFixture f({remote("r1", "First"), remote("r2", "Second"), remote("r3", "Third")}, {"/a/1.txt", "/a/2.txt", "/b/3.txt"});
  EXPECT_EQ(f.page->appBar()->title(), "Select Target for Files");
  EXPECT_EQ(f.page->countLine()->text(), "3 file(s) to share");
  EXPECT_EQ(f.page->shownBody(), "list");
  EXPECT_EQ(f.page->sendButton(), nullptr) << "absent while nothing is selected";

  // Tapped against the list order on purpose, so the uploads checked below can only match if the
  // selection order is kept.
  f.tap("r3");
  f.tap("r1");
  EXPECT_TRUE(f.page->card("r3")->isSelected());
  EXPECT_EQ(f.page->card("r3")->mark()->icon(), MaterialIcon::CheckCircle);
  EXPECT_EQ(f.page->card("r2")->mark()->icon(), MaterialIcon::RadioButtonUnchecked);
  ASSERT_NE(f.page->sendButton(), nullptr);
  EXPECT_EQ(f.page->sendButton()->text(), "Send to 2 requests");

  // The spy must exist before the click, as it records only signals emitted after its creation.
  QSignalSpy closed(f.page.get(), &ShareTargetPage::closeRequested);
  f.page->sendButton()->click();
  EXPECT_EQ(f.uploads(), (QList<QString>{"/a/1.txt,/a/2.txt,/b/3.txt|r3", "/a/1.txt,/a/2.txt,/b/3.txt|r1"}));
  EXPECT_EQ(closed.count(), 1);
}

TEST(ShareTargetPage, DeselectingTheOnlySelectedHidesTheButtonAndBackQueuesNothing) {
  ShareFixture f({remote("r1", "First")}, {"/a/1.txt"});
  f.tap("r1");
  ASSERT_NE(f.page->sendButton(), nullptr);
  EXPECT_EQ(f.page->sendButton()->text(), "Send to 1 requests");
  // A second tap on the same card takes it out of the selection, and with nothing selected the
  // button is removed rather than disabled.
  f.tap("r1");
  EXPECT_EQ(f.page->sendButton(), nullptr);
  QSignalSpy closed(f.page.get(), &ShareTargetPage::closeRequested);
  QTest::mouseClick(f.page->appBar()->findChild<QToolButton*>("appBarBack"), Qt::LeftButton);
  EXPECT_EQ(closed.count(), 1);
  EXPECT_TRUE(f.uploads().isEmpty());
}

TEST(ShareTargetPage, WithoutRemoteDropnotesGoBackClosesWithoutQueuing) {
  ShareFixture f({}, {"/a/1.txt", "/a/2.txt"});
  EXPECT_EQ(f.page->shownBody(), "empty");
  QSignalSpy closed(f.page.get(), &ShareTargetPage::closeRequested);
  QTest::mouseClick(f.page->goBackButton(), Qt::LeftButton);
  EXPECT_EQ(closed.count(), 1);
  EXPECT_TRUE(f.uploads().isEmpty());
}

TEST(ShareTargetPage, CardsCountPendingAndSentAndNameNamelessOnesByDropnoteId) {
  ShareFixture f({remote("r1", "Files", {std::make_shared<const PendingFile>("p1", "/x", api::SUCCESS),
                                         std::make_shared<const PendingFile>("p2", "/y", api::SENDING)}),
                  remote("r2", "")},
                 {"/a"});
  EXPECT_EQ(f.page->card("r1")->title(), "Files");
  EXPECT_EQ(f.page->card("r1")->peerLine(), "Peer: peer-r1");
  // The pending figure counts every file of the dropnote, the sent one included: one SUCCESS and
  // one SENDING give 2 pending and 1 sent.
  EXPECT_EQ(f.page->card("r1")->countsLine(), "2 pending, 1 sent");
  EXPECT_EQ(f.page->card("r2")->title(), "Dropnote ID: dn-r2");
  EXPECT_EQ(f.page->card("r2")->countsLine(), "0 pending, 0 sent");
}

TEST(ShareTargetPage, ShowsOnlyTheSpinnerWhileLoadingAndDropsTargetsAReloadRemoved) {
  ShareFixture f({remote("r1", "First"), remote("r2", "Second")}, {"/a"});
  f.tap("r2");
  f.tap("r1");
  // The full reload the shell raises for shared files: only the spinner while it runs.
  f.bloc->add(LoadRemoteDropnotes{});
  EXPECT_EQ(f.page->shownBody(), "spinner");
  // No answer was prepared for this second load, so the fake held it and the spinner stayed until
  // now. The new list lacks r2, so the selection of r2 and r1 shrinks to r1.
  f.api.succeed(f.api.pending("getAllRemoteDropnotes"), QList<RemoteDropnotePtr>{remote("r1", "First")});
  EXPECT_EQ(f.page->shownBody(), "list");
  EXPECT_EQ(f.page->selection(), QList<QString>{"r1"});
  ASSERT_NE(f.page->sendButton(), nullptr);
  EXPECT_EQ(f.page->sendButton()->text(), "Send to 1 requests");
}

}  // namespace
}  // namespace fe
