// Offscreen tests of the whole window while the node does not answer: what the user sees while
// the initial load keeps failing, and that every action that fails says so in a snack bar (in
// the window, or in the dialog that gives the user's input back) instead of looking as if
// nothing happened.
#include "main/dropnote_app.hpp"
#include "main/my_home_page.hpp"
#include "pages/contacts_page.hpp"
#include "pages/my_dropnotes_page.hpp"
#include "pages/remote_dropnotes_page.hpp"
#include "pages/self_contact_page.hpp"
#include "widgets/remote/remote_dialogs.hpp"
#include "pages/tests/page_fixture.hpp"
#include "support/fake_node_api.hpp"
#include "widgets/confirmation_dialog.hpp"
#include "widgets/snack_bar.hpp"
#include "widgets/navigation_bar.hpp"
#include "widgets/spinner.hpp"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

namespace fe {
namespace {

using namespace std::chrono_literals;
using testing::FakeNodeApi;

// The error text that the tests inject. The messages are expected to end with it unchanged, so the
// checks append it to each action's own wording.
const QString kRefused = QStringLiteral("gRPC error 14 (UNAVAILABLE): failed to connect to all addresses");

// The whole application on a fake node whose calls wait until a test answers or fails them. `api`
// is declared before `app` because the application holds a pointer to it and has to be destroyed
// first.
struct AwayFixture {
  FakeNodeApi api;
  std::unique_ptr<DropnoteApp> app;

  AwayFixture() {
    // An hour between refreshes keeps periodic loads out of a test's run, and a 30 ms retry delay
    // lets several retries fit into its short waits.
    app = std::make_unique<DropnoteApp>(&api, AppBlocOptions{.refreshInterval = 1h, .retryDelay = 30ms});
    app->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(app.get()));
  }
  ~AwayFixture() {
    // The order matters: the application is shut down, then the calls still waiting are failed
    // while it exists, and only then is it destroyed.
    app->shutdown();
    api.failAll();
    app.reset();
  }
  MyHomePage* home() const { return app->homePage(); }
  AppBloc* bloc() const { return app->bloc(); }
  MyDropnotesPage* dropnotes() const { return home()->findChild<MyDropnotesPage*>(); }
  SnackBarHost* windowBar() const { return SnackBarHost::find(home()->pageStack()); }

  // Answers the initial load that waits now (or, when none waits, the next retry).
  void answerLoad(const QList<DropnotePtr>& dropnotes) {
    // Answers are queued by operation name, with one getReceivedFiles for each dropnote.
    // getContacts comes last, so the other answers are in place before a waiting call is resolved
    // and the load can go on.
    api.answerNext("getDropnotes", dropnotes);
    api.answerNext("getAllRemoteDropnotes", QList<RemoteDropnotePtr>{});
    api.answerNext("getNodePeerId", QStringLiteral("12D3KooWAwayTest"));
    for (qsizetype i = 0; i < dropnotes.size(); ++i) api.answerNext("getReceivedFiles", QList<ReceivedFile>{});
    if (auto call = api.pending("getContacts")) api.succeed(call, QList<ContactPtr>{});
    else api.answerNext("getContacts", QList<ContactPtr>{});
  }
};

TEST(NodeAway, StartingBeforeTheNodeSaysCannotConnectWhileTheLoadRetriesAndClearsWhenItAnswers) {
  AwayFixture f;
  // The standing failure covers the calls made from now on; one that is already waiting has to be
  // failed by hand, as below.
  f.api.alwaysFail("getContacts", kRefused);
  // The first try is already waiting for its answer: the node is not there.
  if (auto first = f.api.pending("getContacts")) f.api.failWith(first, kRefused);
  QWidget* notice = f.home()->connectionNotice();
  ASSERT_TRUE(QTest::qWaitFor([&] { return notice->isVisible(); }, 2000)) << "no notice while the node is away";
  EXPECT_EQ(notice->findChild<QLabel*>("connectionNoticeText")->text(), "Cannot connect to backend - is it running?");
  auto* spinner = notice->findChild<Spinner*>();
  ASSERT_NE(spinner, nullptr);
  EXPECT_TRUE(spinner->isVisible() && spinner->isAnimating()) << "the notice shows that it keeps trying";
  // The page itself still shows progress: the failure is told by the notice alone, and the list is
  // not passed off as empty.
  EXPECT_EQ(f.dropnotes()->shown(), MyDropnotesPage::Shown::progress);
  // It stays while the retries go on, through the loading state of each try.
  const int tries = f.api.count("getContacts");
  QTest::qWait(150);
  // With 30 ms between tries, 150 ms has room for about four. Asking for two leaves slack for a
  // slow machine.
  EXPECT_GE(f.api.count("getContacts"), tries + 2) << "the initial load is retried";
  EXPECT_TRUE(notice->isVisible());

  // The node comes up: the next try fills the page and the notice goes.
  f.api.clearAnswers();
  // The standing failure has just been cleared; otherwise the retries would go on failing. An
  // empty list of dropnotes should lead to the empty view, not to the list.
  f.answerLoad({});
  ASSERT_TRUE(QTest::qWaitFor([&] { return !notice->isVisible(); }, 2000));
  EXPECT_EQ(f.dropnotes()->shown(), MyDropnotesPage::Shown::empty);
  EXPECT_FALSE(f.bloc()->initialLoadFailing());
}

TEST(NodeAway, AFailedCreateSaysWhyInTheDialogThatGivesTheTypedTextBack) {
  AwayFixture f;
  f.answerLoad({});
  ASSERT_TRUE(QTest::qWaitFor([&] { return f.dropnotes()->shown() == MyDropnotesPage::Shown::empty; }, 2000));
  // The initial load has used up its own getContacts answer, so opening the dialog needs another
  // one.
  f.api.answerNext("getContacts", QList<ContactPtr>{});
  f.dropnotes()->startCreate();
  DropnoteDialog* dialog = nullptr;
  // The predicate looks the dialog up again on each pass, because it may not exist yet when
  // startCreate() returns. The last pass leaves the pointer in `dialog`.
  ASSERT_TRUE(QTest::qWaitFor([&] { return (dialog = f.app->findChild<DropnoteDialog*>()) && dialog->isVisible(); }, 2000));
  dialog->titleField()->setText("Holiday photos");
  dialog->descriptionField()->setPlainText("All of them, please");
  // Queued before save(), so the failure is ready when the request is made.
  f.api.failNext("createDropnote", kRefused);
  dialog->save();

  // The dialog comes back with what was typed, and the reason shows inside it.
  DropnoteDialog* again = nullptr;
  ASSERT_TRUE(QTest::qWaitFor([&] {
    for (auto* d : f.app->findChildren<DropnoteDialog*>()) {
      // The first dialog may still be among the children, so the one wanted is visible and a
      // different object. The old pointer is only compared here, not followed.
      if (d->isVisible() && d != dialog) again = d;
    }
    return again != nullptr;
  }, 2000));
  EXPECT_EQ(again->windowTitle(), "Create Dropnote");
  EXPECT_EQ(again->titleField()->text(), "Holiday photos");
  EXPECT_EQ(again->descriptionField()->toPlainText(), "All of them, please");
  // The test did not touch the switch, so this checks that a field left alone comes back as well.
  EXPECT_TRUE(again->publicSwitch()->isChecked());
  // Looked up from the dialog and not from the window, whose bar would be behind it.
  SnackBarHost* bar = SnackBarHost::find(again);
  ASSERT_NE(bar, nullptr);
  EXPECT_TRUE(bar->isShowing());
  EXPECT_EQ(bar->currentText(), "Failed to create dropnote: " + kRefused);
}

TEST(NodeAway, EveryFailedActionIsToldWithItsFailureText) {
  AwayFixture f;
  const DropnotePtr groceries = std::make_shared<PublicDropnote>("d1", "Groceries", "", true);
  f.answerLoad({groceries});
  ASSERT_TRUE(QTest::qWaitFor([&] { return f.dropnotes()->shown() == MyDropnotesPage::Shown::list; }, 2000));
  QStringList shown;
  // Each message is recorded as it is shown, so one that has gone again by the time of the check
  // still counts.
  QObject::connect(f.windowBar(), &SnackBarHost::messageShown, [&](const QString& text) { shown.append(text); });
  // Gives the event loop 20 ms, takes the newest message and clears the record. It then clicks the
  // bar until nothing is showing, so the next action starts with an idle bar. An empty string
  // means that no message came, which the last check of this test relies on.
  auto lastShown = [&] {
    QTest::qWait(20);
    QString text = shown.isEmpty() ? QString() : shown.last();
    shown.clear();
    while (f.windowBar()->isShowing()) QTest::mouseClick(f.windowBar(), Qt::LeftButton);
    return text;
  };

  // Pause: shown at once, back when the node fails, and said so.
  f.api.failNext("updateDropnote", kRefused);
  f.dropnotes()->toggleActive(groceries);
  // Read straight after toggleActive(), without a wait in between: the undo has to be in the state
  // by then.
  EXPECT_TRUE(f.bloc()->state().dropnotes().find("d1")->get()->isActive()) << "the pause was undone";
  EXPECT_EQ(lastShown(), "Failed to pause dropnote: " + kRefused);

  // Delete through its question: a failure, and an answer that deleted nothing.
  for (const bool fails : {true, false}) {
    if (fails) f.api.failNext("deleteDropnote", kRefused);
    else f.api.answerNext("deleteDropnote", false);
    f.dropnotes()->startDelete("d1");
    ConfirmationDialog* question = nullptr;
    ASSERT_TRUE(QTest::qWaitFor([&] { return (question = f.app->findChild<ConfirmationDialog*>()) && question->isVisible(); }, 2000));
    question->confirmButton()->click();
    EXPECT_EQ(lastShown(), fails ? "Failed to delete dropnote: " + kRefused
                                 : QStringLiteral("Failed to delete dropnote: the node did not delete it"));
    // The dropnote must survive both rounds; the second round also needs it there to delete.
    EXPECT_TRUE(f.bloc()->state().dropnotes().contains("d1"));
    // Lets the answered question go before the next round, since findChild takes the first dialog
    // of that type it meets.
    QTest::qWait(20);
  }

  // The other actions, raised as their pages raise them.
  const auto remote = std::make_shared<RemoteDropnote>("r1", "12D3KooWOther", "their-d", "Their photos");
  // `operation` is the node call to fail and `message` only the start of the text, which kRefused
  // completes.
  struct Case {
    AppEvent event;
    QString operation;
    QString message;
  };
  // The operation is not always named like its event: CreateRemoteDropnote, for example, ends in
  // storeRemoteDropnote. A wrong name here would leave the failure queued and the real call
  // waiting, so no message would be seen.
  const std::vector<Case> cases = {
      {UploadFileToPendingFiles{{"/tmp/a.txt"}, "r1"}, "uploadFilesToPendingFiles", "Failed to send files: "},
      {UpdateRemoteDropnote{remote}, "updateRemoteDropnote", "Failed to rename remote dropnote: "},
      {DeleteRemoteDropnote{"r1"}, "deleteRemoteDropnote", "Failed to delete remote dropnote: "},
      {CreateRemoteDropnote{remote}, "storeRemoteDropnote", "Failed to add remote dropnote: "},
      {UpdateContact{std::make_shared<Contact>("c1", "Ann")}, "updateContact", "Failed to rename contact: "},
      {DeleteContact{"c1"}, "deleteContact", "Failed to delete contact: "},
      {DeletePendingFiles{{"p1"}}, "deletePendingFile", "Failed to delete pending files: "},
      {UpdateSelfContactNameEvent{"New me"}, "updateSelfContactName", "Failed to change your name: "},
  };
  for (const Case& c : cases) {
    f.api.failNext(c.operation, kRefused);
    // The event goes directly to the bloc, so no page or dialog has to be operated for these
    // cases.
    f.bloc()->add(c.event);
    EXPECT_EQ(lastShown(), c.message + kRefused) << c.operation.toStdString();
  }

  // Background work is not an action of the user's: a failed refresh shows nothing.
  f.api.failNext("getAllRemoteDropnotes", kRefused);
  f.bloc()->add(LoadRemoteDropnotes{});
  // The record was cleared by the previous call, so the empty string shows that the refresh added
  // nothing.
  EXPECT_EQ(lastShown(), QString());
}

TEST(NodeAway, ARefusedRenameOrAddOpensItsDialogAgainWithWhatWasTyped) {
  AwayFixture f;
  f.answerLoad({});
  ASSERT_TRUE(QTest::qWaitFor([&] { return f.bloc()->state().nodePeerId().has_value(); }, 2000));
  // The pointer argument only carries the dialog type for the template and may be null, as it is
  // not used. The result is null until a dialog of that type is visible, which lets the callers
  // poll it.
  auto visible = [&]<class D>(D*) -> D* {
    for (auto* d : f.app->findChildren<D*>()) {
      if (d->isVisible()) return d;
    }
    return nullptr;
  };

  // The rename is raised as an event, without its dialog ever having been open. The page it
  // belongs to is made active first, as it would be for a user.
  f.bloc()->add(SetActivePage{ActivePage::contacts});
  QTest::qWait(20);
  f.api.failNext("updateContact", kRefused);
  f.bloc()->add(UpdateContact{std::make_shared<Contact>("c1", "Annie")});
  ContactDialog* rename = nullptr;
  ASSERT_TRUE(QTest::qWaitFor([&] { return (rename = visible(static_cast<ContactDialog*>(nullptr))) != nullptr; }, 2000));
  // "Annie" was known only to the refused event, so the dialog must have been filled from it.
  EXPECT_EQ(rename->findChild<QLineEdit*>("contactNameField")->text(), "Annie");
  EXPECT_EQ(SnackBarHost::find(rename)->currentText(), "Failed to rename contact: " + kRefused);
  // Closed before the next half, so that the second dialog opens over the page alone.
  rename->reject();

  f.bloc()->add(SetActivePage{ActivePage::remoteRequests});
  QTest::qWait(20);
  f.api.failNext("storeRemoteDropnote", kRefused);
  // The arguments come back in separate fields below: the second as the peer id, the third as the
  // dropnote id and the fourth as the name.
  f.bloc()->add(CreateRemoteDropnote{std::make_shared<RemoteDropnote>("their-d", "12D3KooWOther", "their-d", "Their photos")});
  AddRemoteDropnoteDialog* add = nullptr;
  ASSERT_TRUE(QTest::qWaitFor([&] { return (add = visible(static_cast<AddRemoteDropnoteDialog*>(nullptr))) != nullptr; }, 2000));
  EXPECT_EQ(add->nameField()->text(), "Their photos");
  EXPECT_EQ(add->peerIdField()->text(), "12D3KooWOther");
  EXPECT_EQ(add->dropnoteIdField()->text(), "their-d");
  EXPECT_EQ(add->focusWidget(), add->nameField()) << "the dialog opens with the focus in its first field";
  EXPECT_EQ(SnackBarHost::find(add)->currentText(), "Failed to add remote dropnote: " + kRefused);
  add->reject();
}

// The own name: a rename the node refuses leaves the name the node holds on the page (not the
// typed one, as if saved), says why, and the next edit starts from the typed name, which a
// reload of the name in between does not take away.
TEST(NodeAway, ARefusedRenameOfTheOwnNameShowsTheNameKeptAndTheNextEditGivesTheTypedOneBack) {
  AwayFixture f;
  f.answerLoad({});
  ASSERT_TRUE(QTest::qWaitFor([&] { return f.bloc()->state().nodePeerId().has_value(); }, 2000));
  // The enum value serves as the index of the destination in the navigation bar. Clicking it goes
  // the user's way to the page, which then asks for the name.
  f.home()->findChild<NavigationBar*>()->destination(static_cast<int>(ActivePage::selfContact))->click();
  auto* page = f.home()->findChild<SelfContactPage*>();
  ASSERT_TRUE(QTest::qWaitFor([&] { return f.api.pending("getSelfContactDisplay") != nullptr; }, 2000));
  api::ContactProto self;
  self.set_id("self");
  self.set_name("Eve");
  f.api.succeed(f.api.pending("getSelfContactDisplay"), self);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !page->showsProgress(); }, 2000));

  QTest::mouseClick(page->editButton(), Qt::LeftButton);
  page->nameField()->setText("Evelyn");
  QTest::keyClick(page->nameField(), Qt::Key_Return);
  // The call is held without an answer, so the label can be checked while the rename is still
  // undecided.
  auto rename = f.api.pending("updateSelfContactName");
  ASSERT_TRUE(rename);
  EXPECT_EQ(page->nameLabel()->text(), "Eve") << "not shown as saved before the node has taken it";
  f.api.failWith(rename, kRefused);
  QTest::qWait(20);
  EXPECT_EQ(f.windowBar()->currentText(), "Failed to change your name: " + kRefused);
  EXPECT_FALSE(page->isEditing());
  EXPECT_TRUE(page->nameLabel()->isVisible());
  EXPECT_EQ(page->nameLabel()->text(), "Eve");
  // The state must hold the old name as well, or the next redraw from it could show the typed one.
  EXPECT_EQ(f.bloc()->state().selfContactName(), "Eve");

  // Answers with the same "Eve" as before. The label follows the node's name, while the typed
  // "Evelyn" must outlive this reload.
  f.bloc()->add(LoadSelfContactForDisplayEvent{});
  f.api.succeed(f.api.pending("getSelfContactDisplay"), self);
  QTest::qWait(20);
  QTest::mouseClick(page->editButton(), Qt::LeftButton);
  EXPECT_EQ(page->nameField()->text(), "Evelyn") << "the typed name is given back to try again";
  // Nothing is typed this time: Return alone must send the text that was given back.
  QTest::keyClick(page->nameField(), Qt::Key_Return);
  rename = f.api.pending("updateSelfContactName");
  ASSERT_TRUE(rename);
  // The fake keeps the arguments of a call as text, which shows that the restored name was sent
  // and not the one on the label.
  EXPECT_EQ(rename->arguments, "Evelyn");
  // Only now does the label change, in contrast to the refused attempt above.
  f.api.succeedVoid(rename);
  QTest::qWait(20);
  EXPECT_EQ(page->nameLabel()->text(), "Evelyn");
  QTest::mouseClick(page->editButton(), Qt::LeftButton);
  EXPECT_EQ(page->nameField()->text(), "Evelyn") << "an edit after a rename that was taken starts from the name";
}

}  // namespace
}  // namespace fe
