// Offscreen tests of the remote dropnotes page against the call-holding fake NodeApi and a real
// AppBloc: the refresh cycle, drops of files on cards, the file picker, the status summary, the
// pending-files selection (and its pruning on reloads), the add dialog's paste and the card's
// rename and delete.
#include "pages/remote_dropnotes_page.hpp"

#include "support/fake_node_api.hpp"
#include "widgets/confirmation_dialog.hpp"
#include "widgets/floating_action_button.hpp"
#include "widgets/remote/pending_files_list.hpp"
#include "widgets/remote/remote_dialogs.hpp"
#include "widgets/remote/remote_dropnote_card.hpp"
#include "widgets/snack_bar.hpp"
#include "widgets/spinner.hpp"
#include "widgets/status_refresh_indicator.hpp"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QDragEnterEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyleHints>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <stdexcept>

namespace fe {
namespace {

using testing::FakeNodeApi;
using namespace std::chrono_literals;

// Without a path the file name is derived from the id, so "p2" becomes "/home/u/p2.txt" and its
// row is expected to show "p2.txt". Pass a path only when the name itself matters.
PendingFilePtr pending(const QString& id, api::SendStatusProto status, const QString& path = {}) {
  return std::make_shared<const PendingFile>(id, path.isEmpty() ? "/home/u/" + id + ".txt" : path, status);
}

// The peer and dropnote ids are derived from the record id: "r1" gives "peer-r1" and "dn-r1",
// which the expected subtitles and titles spell out. An empty name is a valid record and makes the
// page fall back to the dropnote id.
RemoteDropnotePtr remote(const QString& id, const QString& name, QList<PendingFilePtr> files = {}) {
  return std::make_shared<const RemoteDropnote>(id, "peer-" + id, "dn-" + id, name, false, QString(), files);
}

// The page in a window with its snack bar host; the bloc's calls wait for the test.
struct PageFixture {
  // Declared before the bloc because the bloc's initialiser takes its address. Members are
  // destroyed in reverse order, so the fake also outlives the bloc.
  FakeNodeApi api;
  // An hour between the bloc's own refreshes keeps them out of the call counts. Periodic loads in
  // these tests come from the page's period instead.
  std::unique_ptr<AppBloc> bloc = std::make_unique<AppBloc>(&api, AppBlocOptions{.refreshInterval = 1h});
  std::unique_ptr<QWidget> window = std::make_unique<QWidget>();
  // Not owned here: adding the page to the layout makes it a child of the window, so this pointer
  // is valid until the window is reset.
  RemoteDropnotesPage* page;
  SnackBarHost* host;

  // The default period of 10 seconds is longer than these tests normally run, so a periodic
  // refresh doesn't disturb their counts. The refresh test passes 150 ms to see several ticks.
  explicit PageFixture(std::chrono::milliseconds period = 10s) {
    auto* layout = new QVBoxLayout(window.get());
    page = new RemoteDropnotesPage(bloc.get(), nullptr, period);
    layout->addWidget(page);
    host = new SnackBarHost(page);
    window->resize(900, 700);
    // A widget reports isVisible() only when its ancestors are shown too, so the visibility checks
    // and the search for open dialogs need the window on show.
    window->show();
  }
  // The order matters: the bloc is closed before the held calls are failed, and the window goes
  // while the bloc is still alive, because the page was built on a pointer to it. The bloc and
  // then the fake follow as members.
  ~PageFixture() {
    bloc->close();
    api.failAll();
    window.reset();
  }

  // Publishes `list` as the remote dropnotes, as a reload does.
  void load(QList<RemoteDropnotePtr> list) {
    // The answer has to be in place before the event is added. Tests read the cards right after
    // load() returns, without running the event loop in between.
    api.answerNext("getAllRemoteDropnotes", list);
    bloc->add(LoadRemoteDropnotes{});
  }
  // Use it only for an id in the latest load: item() returns null for an id that has gone, and
  // this dereferences it.
  RemoteDropnoteCard* card(const QString& id) const { return page->item(id)->card(); }
  template <class D>
  D* dialog() const {
    // Stays null when no visible dialog of type D turns up within the 2 seconds below, so callers
    // assert on the result. The search covers descendants of the page, not only direct children.
    D* found = nullptr;
    // A dialog answered before may still wait for its deletion: look for the one on show.
    const bool shown = QTest::qWaitFor([&] {
      for (D* d : page->findChildren<D*>()) {
        // The loop doesn't stop at a match, so with several visible dialogs the last one in child
        // order wins.
        if (d->isVisible()) found = d;
      }
      return found != nullptr;
    }, 2000);
    return shown ? found : nullptr;
  }
  // Gives the argument text of each recorded call to one operation, in the order made, whether or
  // not it was answered. An upload of two files to r1 reads "/a/one.txt,/b/two.txt|r1".
  QList<QString> calls(const QString& operation) const {
    QList<QString> out;
    for (const auto& call : api.calls()) {
      if (call->operation == operation) out.append(call->arguments);
    }
    return out;
  }
};

// The caller owns the result. The drag and drop events built below only refer to it, so one object
// can serve several drags and must be deleted by the test after the last of them.
QMimeData* filesMime(const QList<QString>& paths) {
  auto* mime = new QMimeData;
  QList<QUrl> urls;
  // Local paths become file URLs, as in a drag from a file manager. This takes care of the space
  // in a name such as "c d.txt".
  for (const QString& p : paths) urls.append(QUrl::fromLocalFile(p));
  mime->setUrls(urls);
  return mime;
}

// A drag of `paths` entering the card's area, then dropped (or leaving).
void dragOver(QWidget* target, QMimeData* mime) {
  // The event is sent rather than posted, so the target has handled it by the time this returns
  // and the test can check the highlight on the next line.
  QDragEnterEvent enter(target->rect().center(), Qt::CopyAction, mime, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(target, &enter);
}
// As a real drag does, the drop follows an enter.
void drop(QWidget* target, QMimeData* mime) {
  dragOver(target, mime);
  QDropEvent event(QPointF(target->rect().center()), Qt::CopyAction, mime, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(target, &event);
}

// No load is answered in this test, so it also shows that the ticks keep asking while earlier
// requests are still open.
TEST(RemoteDropnotesPage, RefreshesAtOnceAndPeriodicallyOnlyWhileActive) {
  PageFixture f(150ms);
  // 400 ms covers two whole periods of 150 ms, so a timer running on the inactive page would have
  // been caught.
  QTest::qWait(400);
  EXPECT_EQ(f.api.count("getAllRemoteDropnotes"), 0) << "another page is active at start";

  f.bloc->add(SetActivePage{ActivePage::remoteRequests});
  EXPECT_EQ(f.api.count("getAllRemoteDropnotes"), 1) << "switching to the page loads at once";
  EXPECT_TRUE(f.page->isRefreshing());
  // The load made by the switch counts as one, so three means at least two ticks, due after about
  // 300 ms. The limit of 3 seconds leaves room for a slow machine.
  EXPECT_TRUE(QTest::qWaitFor([&] { return f.api.count("getAllRemoteDropnotes") >= 3; }, 3000));

  f.bloc->add(SetActivePage{ActivePage::contacts});
  // The number of ticks so far isn't fixed, so the count is read after leaving the page and later
  // checks are relative to it.
  const int stopped = f.api.count("getAllRemoteDropnotes");
  // More than three periods pass here, enough to expose a timer that was not stopped.
  QTest::qWait(500);
  EXPECT_EQ(f.api.count("getAllRemoteDropnotes"), stopped) << "another page: no refresh";
  EXPECT_FALSE(f.page->isRefreshing());

  f.bloc->add(SetActivePage{ActivePage::remoteRequests});
  EXPECT_EQ(f.api.count("getAllRemoteDropnotes"), stopped + 1) << "back again: at once";

  // The button refreshes at once and restarts the countdown.
  QTest::qWait(100);
  // After 100 ms of the 150 ms period the countdown must have moved off its start. Without this
  // check, the low value after the click would not prove a restart.
  EXPECT_GT(f.page->countdown()->value(), 0.1);
  // Read again after the wait, so that a tick that fell within it isn't taken for the button's
  // call.
  const int before = f.api.count("getAllRemoteDropnotes");
  f.page->refreshButton()->click();
  EXPECT_EQ(f.api.count("getAllRemoteDropnotes"), before + 1);
  EXPECT_LT(f.page->countdown()->value(), 0.1);
}

TEST(RemoteDropnotesPage, EmptyMapShowsTheTextAndCardsFollowTheMapKeptById) {
  PageFixture f;
  EXPECT_TRUE(f.page->emptyText()->isVisible());
  EXPECT_EQ(f.page->emptyText()->text(), "No remote dropnotes found");

  // The second record has no name on purpose: its title must come from the dropnote id, giving
  // "Dropnote ID: dn-r2".
  f.load({remote("r1", "Holiday"), remote("r2", "")});
  ASSERT_EQ(f.page->cards().size(), 2);
  EXPECT_FALSE(f.page->emptyText()->isVisible());
  // Kept to compare addresses after the reload, which proves that the card was reused and not
  // rebuilt with the same look.
  RemoteDropnoteCard* first = f.card("r1");
  EXPECT_EQ(first->title(), "Holiday");
  EXPECT_EQ(first->subtitle(), "Peer: peer-r1");
  EXPECT_EQ(f.card("r2")->title(), "Dropnote ID: dn-r2");

  // The user's state on a card survives a reload that brings new records with the same ids.
  first->setExpanded(true);
  QTest::mouseClick(first->editButton(), Qt::LeftButton);
  first->nameEditor()->setText("Half-typed");
  // This reload changes several things at once: the order is swapped, r1 has a new name and it
  // gains a file. The card has to move and take the new record without losing its fold state or
  // the typed text.
  f.load({remote("r2", "Second"), remote("r1", "Renamed elsewhere", {pending("p1", api::PENDING)})});
  EXPECT_EQ(f.card("r1"), first) << "the same card";
  EXPECT_TRUE(first->isExpanded());
  EXPECT_TRUE(first->isEditing());
  EXPECT_EQ(first->nameEditor()->text(), "Half-typed") << "the editor is filled once only";
  // The card was expanded while it had no files, so the list has to appear once a reload brings
  // the first one.
  ASSERT_NE(first->pendingFilesList(), nullptr);
  EXPECT_EQ(f.page->cards(), (QList<RemoteDropnoteCard*>{f.card("r2"), first})) << "in the map's order";

  // An empty load removes the cards, so the pointer held in first must not be used from here on.
  f.load({});
  EXPECT_TRUE(f.page->emptyText()->isVisible());
  EXPECT_EQ(f.page->item("r1"), nullptr);
}

TEST(RemoteDropnotesPage, DroppedFilesAreConfirmedThenQueuedWithTheirFullPaths) {
  PageFixture f;
  f.load({remote("r1", "Holiday")});
  RemoteDropnoteItem* item = f.page->item("r1");
  const QList<QString> paths = {"/home/u/a.jpg", "/home/u/pics/b.png", "/tmp/c d.txt"};

  // Something that is not files is not for a card.
  auto* text = new QMimeData;
  text->setText("words");
  // An enter event carrying only text must not mark the card as a drag target.
  dragOver(item, text);
  EXPECT_TRUE(f.page->dragSet().isEmpty());

  QMimeData* mime = filesMime(paths);
  dragOver(item, mime);
  EXPECT_EQ(f.page->dragSet(), QList<QString>{"r1"});
  EXPECT_TRUE(item->isHighlighted());
  // Leaving without a drop has to undo both the page's drag set and the highlight, or the card
  // would stay lit after the drag moved on.
  QDragLeaveEvent leave;
  QApplication::sendEvent(item, &leave);
  EXPECT_TRUE(f.page->dragSet().isEmpty());
  EXPECT_FALSE(item->isHighlighted());

  drop(item, mime);
  EXPECT_TRUE(f.page->dragSet().isEmpty()) << "dropping ends the drag";
  auto* ask = f.dialog<SendFilesDialog>();
  ASSERT_NE(ask, nullptr);
  EXPECT_EQ(ask->title(), "Send to \"Holiday\"?");
  // The dialog lists bare file names, while the upload checked at the end must carry the full
  // paths.
  EXPECT_EQ(ask->listedNames(), (QList<QString>{"a.jpg", "b.png", "c d.txt"}));
  QTest::mouseClick(ask->cancelButton(), Qt::LeftButton);
  // Runs the event loop briefly so that work queued by the answer can finish. Only then does a
  // count of zero show that Cancel sent nothing.
  QTest::qWait(10);
  EXPECT_EQ(f.api.count("uploadFilesToPendingFiles"), 0) << "Cancel queues nothing";

  drop(item, mime);
  ask = f.dialog<SendFilesDialog>();
  ASSERT_NE(ask, nullptr);
  QTest::mouseClick(ask->sendButton(), Qt::LeftButton);
  // The three paths are joined by commas and followed by the card's id:
  // "/home/u/a.jpg,/home/u/pics/b.png,/tmp/c d.txt|r1".
  EXPECT_EQ(f.calls("uploadFilesToPendingFiles"), QList<QString>{paths.join(",") + "|r1"});
  delete mime;
  delete text;
}

TEST(RemoteDropnotesPage, ANamelessJustAddedDropnoteIsNamedByItsDropnoteIdInTheDialog) {
  PageFixture f;
  f.load({remote("r9", "")});
  QMimeData* mime = filesMime({"/tmp/x.bin"});
  drop(f.page->item("r9"), mime);
  auto* ask = f.dialog<SendFilesDialog>();
  ASSERT_NE(ask, nullptr);
  // The question uses the bare id, whereas the card's title puts "Dropnote ID: " in front of it.
  // The two fallbacks are separate and both are pinned here.
  EXPECT_EQ(ask->title(), "Send to \"dn-r9\"?");
  EXPECT_EQ(f.card("r9")->title(), "Dropnote ID: dn-r9");
  ask->reject();
  delete mime;
}

TEST(RemoteDropnotesPage, UploadFileQueuesWhatThePickerGivesWithoutAsking) {
  PageFixture f;
  f.load({remote("r1", "Holiday")});
  struct Case {
    const char* name;
    // Takes the place of the system file picker: it receives the parent widget and returns the
    // chosen URLs. An empty list stands for a cancelled picker, and it may throw.
    std::function<QList<QUrl>(QWidget*)> dialog;
    QList<QString> expectedUploads;
    QString snack;
  };
  // A URL without a local path is left out, and when nothing remains no upload call is made at
  // all. An exception from the picker must end up as a message and not escape from the click.
  const std::vector<Case> cases = {
      {"cancelled", [](QWidget*) { return QList<QUrl>{}; }, {}, {}},
      {"two files", [](QWidget*) { return QList<QUrl>{QUrl::fromLocalFile("/a/one.txt"), QUrl::fromLocalFile("/b/two.txt")}; },
       {"/a/one.txt,/b/two.txt|r1"}, {}},
      {"only a file without a local path", [](QWidget*) { return QList<QUrl>{QUrl("https://example.org/x")}; }, {}, {}},
      {"failing", [](QWidget*) -> QList<QUrl> { throw std::runtime_error("portal gone"); }, {}, "Error picking files: portal gone"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Ends the upload that an earlier case left held, so that each case starts with no open call.
    f.api.failAll();
    const int before = f.api.count("uploadFilesToPendingFiles");
    f.page->setOpenDialog(c.dialog);
    QTest::mouseClick(f.card("r1")->uploadButton(), Qt::LeftButton);
    // Recorded calls pile up over the cases, so only those after the earlier count belong to this
    // click. After "two files" one call is on record; the next case therefore looks from index 1
    // and finds none.
    QList<QString> uploads = f.calls("uploadFilesToPendingFiles").mid(before);
    EXPECT_EQ(uploads, c.expectedUploads);
    // Searches directly because dialog() would wait its full 2 seconds for something that should
    // not appear.
    EXPECT_EQ(f.page->findChild<SendFilesDialog*>(), nullptr) << "no confirmation";
    if (!c.snack.isEmpty()) {
      EXPECT_EQ(f.host->currentText(), c.snack);
      EXPECT_EQ(f.host->currentDuration(), 4000ms);
    }
  }
}

TEST(RemoteDropnotesPage, StatusSummaryTakesTheFirstRuleThatMatches) {
  using S = api::SendStatusProto;
  struct Case {
    QList<S> statuses;
    StatusSummary expected;
  };
  // The rows fix the precedence: rejected beats failed, failed beats sending, and sending beats
  // sent. One sent file among pending ones is not enough for AllSent, no files give None rather
  // than AllSent, and a status that matches no rule falls through to Pending.
  const std::vector<Case> cases = {
      {{}, StatusSummary::None},
      {{api::REJECTED, api::SENDING}, StatusSummary::Rejected},
      {{api::FAILED, api::REJECTED, api::SUCCESS}, StatusSummary::Rejected},
      {{api::FAILED, api::SENDING}, StatusSummary::Failed},
      {{api::SENDING, api::SUCCESS}, StatusSummary::Sending},
      {{api::SUCCESS}, StatusSummary::AllSent},
      {{api::SUCCESS, api::SUCCESS}, StatusSummary::AllSent},
      {{api::PENDING, api::SUCCESS}, StatusSummary::Pending},
      {{static_cast<S>(9)}, StatusSummary::Pending},
  };
  // One page serves all the cases, so the card must also replace the sign of the previous case
  // when the same record is reloaded.
  PageFixture f;
  for (const Case& c : cases) {
    QList<PendingFilePtr> files;
    // The index gives each file its own id, such as p0 and p1, since files are told apart by id.
    for (int i = 0; i < c.statuses.size(); ++i) files.append(pending(QString("p%1").arg(i), c.statuses[i]));
    // The leading colons are needed: inside this namespace a plain "testing" would find
    // fe::testing instead of the one from GoogleTest.
    SCOPED_TRACE(::testing::PrintToString(static_cast<int>(c.expected)));
    EXPECT_EQ(statusSummary(files), c.expected);
    // And the card draws it: a spinner for sending, an icon for the others, nothing for none.
    f.load({remote("r1", "Holiday", files)});
    RemoteDropnoteCard* card = f.card("r1");
    EXPECT_EQ(card->shownSummary(), c.expected);
    // Comparing two truth values checks both directions: no sign for None, and a sign for each
    // other summary. The spinner check below works for None too, as qobject_cast of null is null.
    EXPECT_EQ(card->summarySign() == nullptr, c.expected == StatusSummary::None);
    EXPECT_EQ(qobject_cast<Spinner*>(card->summarySign()) != nullptr, c.expected == StatusSummary::Sending);
  }
}

// The card expanded with three pending files.
struct ListFixture : PageFixture {
  PendingFilesList* list = nullptr;
  ListFixture() {
    // Three different statuses let one fixture cover a plain row, a spinner and a failure.
    load({remote("r1", "Holiday",
                 {pending("p1", api::PENDING), pending("p2", api::SENDING), pending("p3", api::FAILED)})});
    // The list exists only while the card is expanded and has files, so this has to come before
    // the pointer is fetched.
    card("r1")->setExpanded(true);
    list = card("r1")->pendingFilesList();
  }
  void longPress(const QString& id) {
    PendingFileRow* row = list->row(id);
    QTest::mousePress(row, Qt::LeftButton, {}, QPoint(40, 10));
    // The hold time comes from the platform's style hints, with 150 ms on top so that the long
    // press has fired before the release. A fixed wait could be too short where the setting is
    // longer.
    QTest::qWait(QGuiApplication::styleHints()->mousePressAndHoldInterval() + 150);
    // Released where it was pressed. The release that ends a long press must not count as a tap,
    // or it would untick the row just selected.
    QTest::mouseRelease(row, Qt::LeftButton, {}, QPoint(40, 10));
  }
  // A click presses and releases without a hold, so it stays a tap and doesn't start a selection.
  void tap(const QString& id) { QTest::mouseClick(list->row(id), Qt::LeftButton, {}, QPoint(40, 10)); }
};

TEST(PendingFilesList, RowsShowNameStatusAndSignAndTheHeaderCountsThem) {
  ListFixture f;
  ASSERT_NE(f.list, nullptr);
  EXPECT_EQ(f.list->height(), 300);
  EXPECT_EQ(f.list->headerTitle(), "Pending Files (3)");
  // isHidden() looks only at the widget's own state, so this check doesn't depend on whether its
  // ancestors are on show.
  EXPECT_FALSE(f.list->hint()->isHidden());
  EXPECT_EQ(f.list->hint()->text(), "Long press to select multiple");
  PendingFileRow* sending = f.list->row("p2");
  // The title is the last part of "/home/u/p2.txt".
  EXPECT_EQ(sending->title(), "p2.txt");
  EXPECT_EQ(sending->subtitle(), "SENDING");
  EXPECT_NE(qobject_cast<Spinner*>(sending->statusSign()), nullptr);
  EXPECT_EQ(f.list->row("p3")->subtitle(), "FAILED");
  EXPECT_FALSE(f.list->row("p1")->deleteButton()->isHidden());
  EXPECT_EQ(f.list->scrollArea()->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn) << "the scrollbar always shows";

  // Tapping a row outside selection mode does nothing.
  f.tap("p1");
  EXPECT_FALSE(f.list->isSelectionMode());
}

TEST(PendingFilesList, LongPressSelectsTapsToggleAndUntickingTheLastLeavesSelectionMode) {
  ListFixture f;
  // A tap before the long press must leave no trace; otherwise the header below would say "2
  // selected".
  f.tap("p1");
  f.longPress("p2");
  ASSERT_TRUE(f.list->isSelectionMode());
  EXPECT_EQ(f.list->headerTitle(), "1 selected");
  EXPECT_FALSE(f.list->hint()->isVisible());
  EXPECT_FALSE(f.list->row("p1")->deleteButton()->isVisible()) << "absent in selection mode";
  EXPECT_TRUE(f.list->row("p1")->checkBox()->isVisible());
  f.tap("p3");
  f.tap("p1");
  // The list shows p1, p2, p3, so this order can come only from the sequence of selecting.
  EXPECT_EQ(f.list->selection(), (QList<QString>{"p2", "p3", "p1"})) << "in the order selected";
  EXPECT_EQ(f.list->headerTitle(), "3 selected");
  EXPECT_TRUE(f.list->row("p3")->isHighlighted());

  f.tap("p2");
  // The check box must untick its row just as a tap does. After these two steps p1 alone is
  // selected, which sets up the last untick.
  QTest::mouseClick(f.list->row("p3")->checkBox(), Qt::LeftButton);
  EXPECT_TRUE(f.list->isSelectionMode());
  f.tap("p1");
  EXPECT_FALSE(f.list->isSelectionMode()) << "the last untick ends selection mode";
  EXPECT_EQ(f.list->headerTitle(), "Pending Files (3)");
  EXPECT_TRUE(f.list->row("p1")->deleteButton()->isVisible());
}

TEST(PendingFilesList, DeleteSelectedAsksAndCancelKeepsTheSelection) {
  ListFixture f;
  // Selecting p3 before p1 makes the selection order differ from the row order, so the order of
  // the delete calls below means something.
  f.longPress("p3");
  f.tap("p1");
  QTest::mouseClick(f.list->deleteSelectedButton(), Qt::LeftButton);
  auto* ask = f.list->findChild<ConfirmationDialog*>();
  ASSERT_NE(ask, nullptr);
  EXPECT_EQ(ask->windowTitle(), "Delete Selected Files");
  EXPECT_EQ(ask->message(), "Are you sure you want to remove 2 file(s) from the pending list?");
  QTest::mouseClick(ask->cancelButton(), Qt::LeftButton);
  // Lets the cancelled dialog be deleted. The later findChild() doesn't check visibility and could
  // otherwise return the old dialog.
  QTest::qWait(10);
  EXPECT_TRUE(f.list->isSelectionMode());
  EXPECT_EQ(f.list->selection(), (QList<QString>{"p3", "p1"}));
  EXPECT_EQ(f.api.count("deletePendingFile"), 0);

  QTest::mouseClick(f.list->deleteSelectedButton(), Qt::LeftButton);
  QTest::qWait(10);
  ask = f.list->findChild<ConfirmationDialog*>();
  ASSERT_NE(ask, nullptr);
  QTest::mouseClick(ask->confirmButton(), Qt::LeftButton);
  // Each file gets its own delete call. The selection ends at once, although the calls are still
  // waiting for an answer.
  EXPECT_EQ(f.calls("deletePendingFile"), (QList<QString>{"p3", "p1"})) << "in selection order";
  EXPECT_FALSE(f.list->isSelectionMode());
}

TEST(PendingFilesList, DeletingOneFileAsksByItsName) {
  ListFixture f;
  // p2 is the file being sent, so this also shows that a file can be removed in that state.
  QTest::mouseClick(f.list->row("p2")->deleteButton(), Qt::LeftButton);
  auto* ask = f.list->findChild<ConfirmationDialog*>();
  ASSERT_NE(ask, nullptr);
  EXPECT_EQ(ask->windowTitle(), "Delete File");
  EXPECT_EQ(ask->message(), "Are you sure you want to remove \"p2.txt\" from the pending list?");
  QTest::mouseClick(ask->confirmButton(), Qt::LeftButton);
  EXPECT_EQ(f.calls("deletePendingFile"), QList<QString>{"p2"});
}

// A reload that removes selected files prunes them from the selection: the count is right, a
// delete names only files still queued, and with none left selection mode ends.
TEST(PendingFilesList, AReloadPrunesTheSelectionAndAnEmptyOneLeavesSelectionMode) {
  ListFixture f;
  f.longPress("p1");
  f.tap("p2");
  f.tap("p3");
  ASSERT_EQ(f.list->headerTitle(), "3 selected");

  // p1 and p3 disappear, p2 returns with another status and p4 is new. The selection is matched by
  // id, so p2 stays selected despite its changed record and p4 doesn't join it.
  f.load({remote("r1", "Holiday", {pending("p2", api::SUCCESS), pending("p4", api::PENDING)})});
  ASSERT_EQ(f.card("r1")->pendingFilesList(), f.list) << "the list and its state stay";
  EXPECT_EQ(f.list->selection(), QList<QString>{"p2"});
  EXPECT_EQ(f.list->headerTitle(), "1 selected");
  QTest::mouseClick(f.list->deleteSelectedButton(), Qt::LeftButton);
  auto* ask = f.list->findChild<ConfirmationDialog*>();
  ASSERT_NE(ask, nullptr);
  EXPECT_EQ(ask->message(), "Are you sure you want to remove 1 file(s) from the pending list?");
  ask->reject();
  QTest::qWait(10);

  // Now p2, the last selected file, is gone as well. Two rows remain, but neither was selected, so
  // the normal header returns.
  f.load({remote("r1", "Holiday", {pending("p4", api::PENDING), pending("p5", api::PENDING)})});
  EXPECT_TRUE(f.list->selection().isEmpty());
  EXPECT_FALSE(f.list->isSelectionMode());
  EXPECT_EQ(f.list->headerTitle(), "Pending Files (2)");
}

TEST(AddRemoteDropnoteDialog, PasteFillsFromADropnoteShareTextOnly) {
  PageFixture f;
  QTest::mouseClick(f.page->addButton()->button(), Qt::LeftButton);
  auto* dialog = f.dialog<AddRemoteDropnoteDialog>();
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->windowTitle(), "Add Remote Dropnote");
  EXPECT_EQ(dialog->pasteButton()->toolTip(), "Paste from clipboard");
  // Paste messages are looked up on the host that belongs to the dialog, not on the fixture's own
  // host pointer.
  auto* dialogHost = SnackBarHost::of(dialog);
  struct Case {
    const char* name;
    QString clipboard;
    QList<QString> fields;  // name, peer id, dropnote id afterwards
    QString snack;
  };
  // Known texts in the three fields make "changes nothing" something that can be checked.
  const QList<QString> typed = {"typed name", "typed peer", "typed id"};
  // Three outcomes are covered: a complete dropnote text replaces all the fields, even with an
  // empty name; a contact text or an empty clipboard does nothing, silently; anything else leaves
  // the fields alone and shows the format message.
  const std::vector<Case> cases = {
      {"a dropnote share text overwrites what was typed",
       R"({"type":"dropnote","name":"Holiday \"24\"","peerId":"12D3KooWPeer","dropnoteId":"d-1"})",
       {"Holiday \"24\"", "12D3KooWPeer", "d-1"}, {}},
      {"members in another order with extras", R"( {"dropnoteId":"d-2","x":1,"peerId":"P","name":"","type":"dropnote"} )",
       {"", "P", "d-2"}, {}},
      {"a contact share text changes nothing", R"({"type":"contact","name":"Ann","peers":[{"id":"1","name":"n","peerId":"p"}]})",
       typed, {}},
      {"arbitrary text", "hello there", typed, "Invalid share data format"},
      {"a dropnote text without its id", R"({"type":"dropnote","name":"a","peerId":"p"})", typed, "Invalid share data format"},
      {"an empty clipboard does nothing", "", typed, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fields are refilled for each case, as an earlier paste may have overwritten them.
    dialog->nameField()->setText(typed[0]);
    dialog->peerIdField()->setText(typed[1]);
    dialog->dropnoteIdField()->setText(typed[2]);
    QGuiApplication::clipboard()->setText(c.clipboard);
    // A message shows for 4 seconds and can outlast its case: the one from the text without an id
    // may still be up when the empty clipboard is pasted. Silence therefore means an unchanged
    // message, not an absent one.
    const auto shownBefore = dialogHost->isShowing() ? dialogHost->currentText() : QString();
    QTest::mouseClick(dialog->pasteButton(), Qt::LeftButton);
    EXPECT_EQ((QList<QString>{dialog->nameField()->text(), dialog->peerIdField()->text(), dialog->dropnoteIdField()->text()}),
              c.fields);
    if (!c.snack.isEmpty()) {
      EXPECT_TRUE(dialogHost->isShowing());
      EXPECT_EQ(dialogHost->currentText(), c.snack);
      EXPECT_EQ(dialogHost->currentDuration(), 4000ms);
    } else {
      EXPECT_EQ(dialogHost->isShowing() ? dialogHost->currentText() : QString(), shownBefore) << "no new message";
    }
  }

  // "Add" takes the texts as typed, untrimmed; the node is asked to store them.
  dialog->nameField()->setText(" Trip ");
  dialog->peerIdField()->setText("peer-x");
  dialog->dropnoteIdField()->setText("");
  QTest::mouseClick(dialog->addButton(), Qt::LeftButton);
  // The recorded arguments are peer id, dropnote id and name, split by bars. The empty id leaves
  // two bars together, and the spaces around "Trip" are kept.
  EXPECT_EQ(f.calls("storeRemoteDropnote"), QList<QString>{"peer-x|| Trip "});
}

TEST(AddRemoteDropnoteDialog, CancelStoresNothing) {
  PageFixture f;
  f.page->showAddRemoteDropnoteDialog();
  auto* dialog = f.dialog<AddRemoteDropnoteDialog>();
  ASSERT_NE(dialog, nullptr);
  dialog->nameField()->setText("x");
  QTest::mouseClick(dialog->cancelButton(), Qt::LeftButton);
  QTest::qWait(10);
  EXPECT_EQ(f.api.count("storeRemoteDropnote"), 0);
}

TEST(RemoteDropnoteCard, SaveRenamesEvenUnchangedAndDeleteAsksFirst) {
  PageFixture f;
  f.load({remote("r1", "Holiday")});
  RemoteDropnoteCard* card = f.card("r1");
  // One button serves both steps: the first click opens the editor with the current name and the
  // second saves it. The tool tip tells which step comes next.
  QTest::mouseClick(card->editButton(), Qt::LeftButton);
  EXPECT_TRUE(card->nameEditor()->isVisible());
  EXPECT_EQ(card->editButton()->toolTip(), "Save");
  EXPECT_EQ(card->nameEditor()->text(), "Holiday");
  QTest::mouseClick(card->editButton(), Qt::LeftButton);
  EXPECT_FALSE(card->isEditing());
  EXPECT_EQ(card->editButton()->toolTip(), "Edit Name");
  ASSERT_EQ(f.calls("updateRemoteDropnote"), QList<QString>{"r1"}) << "Save without a change still renames";

  QTest::mouseClick(card->deleteButton(), Qt::LeftButton);
  auto* ask = f.page->findChild<ConfirmationDialog*>();
  ASSERT_NE(ask, nullptr);
  EXPECT_EQ(ask->windowTitle(), "Confirm delete");
  EXPECT_EQ(ask->message(), "Delete this remote dropnote?");
  ask->reject();
  // The rejected dialog needs a turn of the event loop to be deleted, or the search after the
  // second click could find it again.
  QTest::qWait(10);
  EXPECT_EQ(f.api.count("deleteRemoteDropnote"), 0);
  QTest::mouseClick(card->deleteButton(), Qt::LeftButton);
  QTest::qWait(10);
  ask = f.page->findChild<ConfirmationDialog*>();
  ASSERT_NE(ask, nullptr);
  QTest::mouseClick(ask->confirmButton(), Qt::LeftButton);
  EXPECT_EQ(f.calls("deleteRemoteDropnote"), QList<QString>{"r1"});
}

TEST(RemoteDropnoteCard, ClickingTheRowFoldsAndUnfoldsThePendingFiles) {
  PageFixture f;
  f.load({remote("r1", "Holiday", {pending("p1", api::PENDING)}), remote("r2", "Empty")});
  RemoteDropnoteCard* card = f.card("r1");
  QTest::mouseClick(card->row(), Qt::LeftButton, {}, QPoint(30, 20));
  EXPECT_TRUE(card->isExpanded());
  ASSERT_NE(card->pendingFilesList(), nullptr);
  QTest::mouseClick(card->row(), Qt::LeftButton, {}, QPoint(30, 20));
  // Folding the card takes the list away altogether, so a pointer to it must be fetched again
  // after unfolding.
  EXPECT_EQ(card->pendingFilesList(), nullptr);
  // Without pending files there is no list even while expanded.
  QTest::mouseClick(f.card("r2")->row(), Qt::LeftButton, {}, QPoint(30, 20));
  EXPECT_TRUE(f.card("r2")->isExpanded());
  EXPECT_EQ(f.card("r2")->pendingFilesList(), nullptr);
}

}  // namespace
}  // namespace fe
