// Offscreen tests of the My Dropnotes page against the call-holding fake NodeApi: its three
// states, the cards' width rule from font metrics, the badge and the expanded files list, the
// create/edit dialog (and the audience members it must not lose), pause, delete, sharing, and
// deleting a received file's record.
#include "pages/my_dropnotes_page.hpp"

#include "page_fixture.hpp"
#include "utils/format_utils.hpp"
#include "widgets/floating_action_button.hpp"
#include "widgets/loading_overlay.hpp"
#include "widgets/material_icons.hpp"
#include "widgets/share/share_dialog.hpp"
#include "widgets/theme.hpp"

#include <QCheckBox>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QToolButton>

namespace fe {
namespace {

using namespace std::chrono_literals;

using testing::contact;
using testing::receivedFile;
using Fixture = testing::PageFixture<MyDropnotesPage>;

// Drives the page through its real widgets and checks both what the widgets show and which node
// calls were raised. A test puts contacts, dropnotes and received files into the state with
// `load()`, clicks a button, then finds the held call by operation name with `pending()` and
// resolves it by hand, so the moment before an answer can be checked as well. `processEvents()`
// between the steps lets layouts and deferred work run, and an assertion placed before it often
// checks that something has not happened yet. A few tests skip the page and exercise a card, the
// dialog or the size formatter directly.
DropnotePtr publicNote(const QString& id, const QString& title, const QString& description = {}, bool active = true) {
  return std::make_shared<const PublicDropnote>(id, title, description, active);
}
// The order of `ids` matters to callers: the edit test compares the saved audience as an ordered
// list. The note is active and has an empty description, which leaves the title and the audience
// line to decide the card's width.
DropnotePtr audienceNote(const QString& id, const QString& title, QList<QString> ids) {
  return std::make_shared<const AudienceDropnote>(id, title, QString(), ids, true);
}
// Searches the whole subtree by tooltip and skips buttons hidden in the current layout, so a null
// result also means "not offered at this width". Callers that click the result without a check
// rely on the card being in the layout that has the button.
QToolButton* tool(const QWidget* within, const QString& tooltip) {
  for (auto* button : within->findChildren<QToolButton*>()) {
    // `isVisibleTo(within)` looks only at the widgets up to `within`, so the answer does not
    // depend on whether the window around it is on screen.
    if (button->toolTip() == tooltip && button->isVisibleTo(within)) return button;
  }
  return nullptr;
}

TEST(MyDropnotesPage, ProgressUntilThePeerIdIsKnownThenEmptyTextOrCards) {
  Fixture f;
  EXPECT_EQ(f.page->shown(), MyDropnotesPage::Shown::progress);
  f.bloc->add(LoadInitialData{});  // held: loading with no dropnotes
  EXPECT_EQ(f.page->shown(), MyDropnotesPage::Shown::progress);
  EXPECT_FALSE(f.page->createButton()->isVisible()) << "no Create button beside the progress indicator";
  // Ends the held initial load, so that it is not still waiting when `load()` supplies its own
  // answers.
  f.api.failAll();

  // The arguments are contacts, then dropnotes. With the peer id known and no dropnotes the page
  // must leave the progress state for the empty text, which is what tells "nothing yet" from
  // "nothing there".
  f.load({}, {});
  EXPECT_EQ(f.page->shown(), MyDropnotesPage::Shown::empty);
  EXPECT_EQ(f.page->findChild<QLabel*>("myDropnotesEmpty")->text(), "No dropnotes found");
  EXPECT_TRUE(f.page->createButton()->isVisible());
  EXPECT_EQ(f.page->createButton()->label(), "Create");

  f.load({}, {publicNote("d1", "Photos"), publicNote("d2", "Docs")});
  EXPECT_EQ(f.page->shown(), MyDropnotesPage::Shown::list);
  ASSERT_EQ(f.page->cards().size(), 2);
  EXPECT_EQ(f.page->cards()[0]->dropnote()->id(), "d1");
  EXPECT_FALSE(f.page->overlay()->isLoading());
}

// The spare width is the row's width less the content and 60 pixels, and the inline buttons appear
// once it reaches `kInlineSpareWidth`. With a content of 200 in a row of 2000, the spare width is
// 2000 - 200 - 60 = 1740. The static function is checked first, then a real card is resized to
// both sides of the switch.
TEST(MyDropnotesPage, WidthRuleComesFromFontMetricsAndSwitchesAtItsThreshold) {
  struct Case {
    const char* name;
    DropnotePtr dropnote;
    int content;  // the expected content width, from the fonts' metrics
  };
  // Long enough to be wider than the title, so the description alone sets the content width in its
  // case.
  const QString longDescription(120, QLatin1Char('w'));
  // The title is measured in its bold font and 40 pixels are added to it. Measuring here instead
  // of writing a number keeps the test independent of the fonts installed.
  const int shortTitle = QFontMetrics(theme::textFont(16, QFont::Bold)).horizontalAdvance("Photos") + 40;
  const std::vector<Case> cases = {
      {"short title", publicNote("a", "Photos"), shortTitle},
      {"long description", publicNote("b", "Photos", longDescription),
       QFontMetrics(theme::textFont(14)).horizontalAdvance(longDescription)},
      {"audience line", audienceNote("c", "P", {"x", "y"}),
       std::max(QFontMetrics(theme::textFont(16, QFont::Bold)).horizontalAdvance("P") + 40,
                QFontMetrics(theme::textFont(12)).horizontalAdvance("Shared with 2 contacts"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Guards the next line: with a row of 2000 pixels no measure may reach the cap, or the plain
    // subtraction would no longer be the expected result.
    ASSERT_LT(c.content + 360, 2000) << "each measure is capped at the row's width only";
    EXPECT_EQ(DropnoteCard::spareWidth(*c.dropnote, 2000), 2000 - c.content - 60);
    // A new holder for each case. It takes over the card through its layout, so both are gone at
    // the end of the iteration.
    QWidget holder;
    auto* layout = new QVBoxLayout(&holder);
    auto* card = new DropnoteCard({});
    layout->addWidget(card);
    card->setData(c.dropnote, std::nullopt);
    holder.resize(1200, 200);
    holder.show();
    // The layout has to run before `rowWidth()` is read below, since that width comes from the
    // holder's size.
    QApplication::processEvents();
    // Widen or narrow the holder until the row is exactly at the threshold, then one pixel less.
    const int threshold = c.content + 60 + DropnoteCard::kInlineSpareWidth;
    // The row is narrower than the holder by a fixed amount, so moving the holder by the
    // difference moves the row by the same. If a holder of 1200 gave a row of 1180 and the
    // threshold were 700, the new holder would be 1200 + 700 - 1180 = 720 and the row 700.
    holder.resize(holder.width() + threshold - card->rowWidth(), 200);
    QApplication::processEvents();
    // Without an exact hit here the one pixel step below would not prove where the switch is.
    ASSERT_EQ(card->rowWidth(), threshold);
    EXPECT_TRUE(card->showsInlineActions());
    EXPECT_TRUE(tool(card, "Share via QR") && tool(card, "Copy to Clipboard") && tool(card, "Pause") &&
                tool(card, "Edit") && tool(card, "Delete"));
    // One pixel less leaves a spare width of `kInlineSpareWidth` - 1, the widest row that must
    // still use the menus.
    holder.resize(holder.width() - 1, 200);
    QApplication::processEvents();
    EXPECT_FALSE(card->showsInlineActions());
    EXPECT_TRUE(tool(card, "Share options") && tool(card, "More options"));
    EXPECT_FALSE(tool(card, "Edit"));
  }
}

TEST(MyDropnotesPage, BadgeCountsFilesAndTappingShowsTheirListOnlyWhenThereAreFiles) {
  Fixture f;
  // The lists of files match the dropnotes by position: two files for "d1", an empty list for
  // "d2".
  f.load({}, {publicNote("d1", "Photos"), publicNote("d2", "Empty")},
         {{receivedFile("f1", "d1", "a.jpg", 1536), receivedFile("f2", "d1", "b.bin", 5'000'000'000)}, {}});
  DropnoteCard* withFiles = f.page->card("d1");
  DropnoteCard* without = f.page->card("d2");
  EXPECT_TRUE(withFiles->badge()->isVisible());
  EXPECT_EQ(withFiles->badge()->text(), "2 files");
  EXPECT_FALSE(without->badge()->isVisible());

  // The click is aimed near the row's corner instead of its default centre, to land on the row
  // itself. The expanded flag flips even for a card without files; only the files area stays
  // hidden.
  QTest::mouseClick(without->findChild<QWidget*>("dropnoteRow"), Qt::LeftButton, {}, QPoint(5, 5));
  EXPECT_TRUE(without->isExpanded());
  EXPECT_FALSE(without->filesArea()->isVisible());
  QTest::mouseClick(withFiles->findChild<QWidget*>("dropnoteRow"), Qt::LeftButton, {}, QPoint(5, 5));
  ASSERT_TRUE(withFiles->filesArea()->isVisible());
  QStringList sizes;
  // The sizes are decimal with one digit: 1536 / 1000 gives "1.5 KB". Megabytes are the largest
  // unit used here, so five thousand million bytes read "5000.0 MB".
  for (auto* label : withFiles->findChildren<QLabel*>("receivedFileSize")) sizes << label->text();
  EXPECT_EQ(sizes, (QStringList{"1.5 KB", "5000.0 MB"}));
  EXPECT_TRUE(withFiles->badge()->isVisible()) << "the badge shows whether or not the card is expanded";

  // A new state keeps the card and its flag.
  f.load({}, {publicNote("d1", "Photos renamed")}, {{receivedFile("f1", "d1", "a.jpg", 1536)}});
  // Compares pointers: the card of a dropnote that stays in the list is updated in place, found by
  // its id even though the title changed. Rebuilding it would lose the expanded flag. "d2" has
  // left the list, so `without` must not be used from here on.
  EXPECT_EQ(f.page->card("d1"), withFiles);
  EXPECT_TRUE(withFiles->isExpanded());
  EXPECT_EQ(f.page->cards().size(), 1);
}

// The order of the flow is click, `getContacts`, dialog, save, `createDropnote`. Holding each call
// shows that no step runs before the one it depends on.
TEST(MyDropnotesPage, CreateReloadsContactsThenRaisesCreateWithWhatTheDialogGave) {
  Fixture f;
  f.load({contact("c1", "Ann")}, {});
  QTest::mouseClick(f.page->createButton()->button(), Qt::LeftButton);
  EXPECT_FALSE(f.dialog<DropnoteDialog>()) << "the dialog waits for the contact reload";
  // The reload brings "c2", which the loaded state did not have. The log lines and the dialog must
  // work from this newer list.
  f.api.succeed(f.api.pending("getContacts"), QList<ContactPtr>{contact("c1", "Ann"), contact("c2", "Bo")});
  QApplication::processEvents();
  EXPECT_TRUE(f.lines.contains("Creating dropnote with 2 contacts:"));
  EXPECT_TRUE(f.lines.contains("- Contact: c2, Bo"));
  auto* dialog = f.dialog<DropnoteDialog>();
  ASSERT_TRUE(dialog);
  EXPECT_EQ(dialog->windowTitle(), "Create Dropnote");
  EXPECT_TRUE(dialog->publicSwitch()->isChecked());

  // The title field is still empty, so saving must show the error and leave the dialog open for
  // another try.
  dialog->save();
  EXPECT_TRUE(dialog->titleError()->isVisible()) << "an empty title is refused";
  EXPECT_EQ(dialog->titleError()->text(), "Required");
  ASSERT_TRUE(dialog->isVisible());
  // The title is tested for emptiness without trimming, and the spaces reach the node unchanged.
  dialog->titleField()->setText("  ");
  dialog->descriptionField()->setPlainText("line");
  dialog->publicSwitch()->setChecked(false);
  dialog->save();
  ASSERT_FALSE(dialog->isVisible()) << "a title of spaces passes";
  QApplication::processEvents();
  auto call = f.api.pending("createDropnote");
  ASSERT_TRUE(call);
  // The fake joins title, description and audience with bars. Nothing after the last bar is an
  // audience with no members, which is not the same as the "<public>" expected further down.
  EXPECT_EQ(call->arguments, "  |line|") << "an audience of nobody";

  // Public: no contact ids at all; the selection made before switching back is not sent.
  f.api.failAll();
  QTest::mouseClick(f.page->createButton()->button(), Qt::LeftButton);
  // With the reload failed, the dialog falls back on the contacts already in the state. "c2" can
  // be ticked below because the earlier, successful reload left it there.
  f.api.failWith(f.api.pending("getContacts"), "down");
  QApplication::processEvents();
  dialog = f.dialog<DropnoteDialog>();
  ASSERT_TRUE(dialog) << "a failed reload does not stop the flow";
  dialog->titleField()->setText("T");
  dialog->publicSwitch()->setChecked(false);
  dialog->contactBox("c2")->setChecked(true);
  dialog->contactBox("c1")->setChecked(true);
  // "c2" was ticked first and so comes first, although "c1" precedes it in the contact list.
  EXPECT_EQ(dialog->selectedIds(), (QList<QString>{"c2", "c1"})) << "in the order ticked";
  // The ticks remain from the audience choice. Saving as public must ignore them, or a public
  // dropnote would go out with contact ids.
  dialog->publicSwitch()->setChecked(true);
  dialog->save();
  QApplication::processEvents();
  EXPECT_EQ(f.api.pending("createDropnote")->arguments, "T||<public>");
}

// An audience id the front end does not know (not among the contacts in the state) stays in the
// audience when the dialog is saved: the user never saw it and did not remove it.
TEST(MyDropnotesPage, EditingAnAudienceKeepsMembersTheFrontEndDoesNotKnow) {
  // "ghost" has no matching contact below, so the dialog has no checkbox to carry it and must keep
  // the id by other means.
  const auto original = audienceNote("d1", "Secret", {"ghost", "c1"});
  DropnoteDialog dialog(original, {contact("c1", "Ann"), contact("c2", "Bo")}, nullptr);
  EXPECT_EQ(dialog.windowTitle(), "Edit Dropnote");
  EXPECT_FALSE(dialog.publicSwitch()->isChecked());
  EXPECT_TRUE(dialog.contactBox("c1")->isChecked());
  EXPECT_FALSE(dialog.contactBox("c2")->isChecked());
  // A label tells the user that the audience has members the dialog cannot list.
  ASSERT_TRUE(dialog.findChild<QLabel*>("dropnoteUnknownAudience"));
  dialog.contactBox("c2")->setChecked(true);
  dialog.contactBox("c1")->setChecked(false);
  dialog.save();
  // The cast also checks the kind: an edited audience dropnote must not turn into a public one.
  const auto* saved = dynamic_cast<const AudienceDropnote*>(dialog.result().get());
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->id(), "d1");
  // Traced from {"ghost", "c1"}: ticking "c2" adds it, unticking "c1" removes that one, and the
  // unknown id keeps its place in front.
  EXPECT_EQ(saved->contactIds(), (QList<QString>{"ghost", "c2"}));

  // Through the page: the edit flow raises UpdateDropnote with the dialog's dropnote.
  Fixture f;
  f.load({contact("c1", "Ann")}, {original});
  // Edit opens its dialog within the click, with no `getContacts` to answer first, unlike create.
  // The window is wide enough here for the inline Edit button.
  QTest::mouseClick(tool(f.page->card("d1"), "Edit"), Qt::LeftButton);
  auto* edit = f.dialog<DropnoteDialog>();
  ASSERT_TRUE(edit);
  edit->save();
  QApplication::processEvents();
  ASSERT_TRUE(f.api.pending("updateDropnote"));
  // The fake records only the id for an update, so this half proves that the call is raised; the
  // members are checked on the dialog above.
  EXPECT_EQ(f.api.pending("updateDropnote")->arguments, "d1");
}

// The update stays unanswered for the whole test, which proves that the card changes on the click
// and that Delete can be used while the update is still running.
TEST(MyDropnotesPage, PauseShowsAtOnceAndDeleteAsksFirst) {
  Fixture f;
  f.load({}, {publicNote("d1", "Photos")});
  DropnoteCard* card = f.page->card("d1");
  EXPECT_EQ(card->kindIcon()->icon(), MaterialIcon::Public);
  EXPECT_EQ(card->kindIcon()->color(), theme::kWarning);
  QTest::mouseClick(tool(card, "Pause"), Qt::LeftButton);
  EXPECT_EQ(card->kindIcon()->color(), theme::kNeutral) << "grey before the node answers";
  // The button's tooltip flips with the state, so the same lookup by "Pause" would now return
  // null.
  EXPECT_TRUE(tool(card, "Activate"));
  ASSERT_TRUE(f.api.pending("updateDropnote"));

  QTest::mouseClick(tool(card, "Delete"), Qt::LeftButton);
  auto* question = f.dialog<ConfirmationDialog>();
  ASSERT_TRUE(question);
  EXPECT_EQ(question->windowTitle(), "Confirm Delete");
  EXPECT_EQ(question->message(), "Are you sure?");
  // Declining must leave the node untouched. The calls are counted because a count also shows a
  // call that has already been resolved.
  ASSERT_TRUE(f.confirm(false));
  EXPECT_EQ(f.api.count("deleteDropnote"), 0);
  QTest::mouseClick(tool(card, "Delete"), Qt::LeftButton);
  ASSERT_TRUE(f.confirm(true));
  EXPECT_EQ(f.api.count("deleteDropnote"), 1);
  EXPECT_EQ(f.api.pending("deleteDropnote")->arguments, "d1");
}

TEST(MyDropnotesPage, CopyAndShareCarryTheShareTextAndMenuItemsWaitForTheMenuToClose) {
  Fixture f;
  f.window->resize(420, 600);  // narrow: the menus
  f.load({}, {publicNote("d1", "Photos")});
  DropnoteCard* card = f.page->card("d1");
  QApplication::processEvents();
  ASSERT_FALSE(card->showsInlineActions());
  // Compared as plain text, so the order of the keys and the absence of spaces are part of what is
  // checked. The peer id is the one the fixture's state holds.
  const QString expected =
      QStringLiteral("{\"type\":\"dropnote\",\"name\":\"Photos\",\"peerId\":\"12D3KooWPeerOfThisNode\",\"dropnoteId\":\"d1\"}");

  // The entries are used by position, 1 for copying and 0 for the QR code, so reordering the menu
  // breaks this test.
  QMenu* share = tool(card, "Share options")->menu();
  share->actions()[1]->trigger();  // Copy to Clipboard runs at once
  EXPECT_EQ(QApplication::clipboard()->text(), expected);
  EXPECT_EQ(f.lastMessage(), "Share data copied to clipboard");

  share->actions()[0]->trigger();  // Share via QR waits for the next frame
  // Checked before events are processed: the dialog must not open from inside the menu's own
  // action, only after control is back in the event loop.
  EXPECT_FALSE(f.dialog<ShareDialog>());
  QApplication::processEvents();
  auto* dialog = f.dialog<ShareDialog>();
  ASSERT_TRUE(dialog);
  EXPECT_EQ(dialog->windowTitle(), "Share Dropnote");
  EXPECT_EQ(dialog->mode(), ShareDialogMode::qrCode);
  EXPECT_EQ(dialog->sharableText(), expected);
}

TEST(MyDropnotesPage, DeletingAReceivedFileAsksThenDeletesItsRecordAndRefreshes) {
  Fixture f;
  f.load({}, {publicNote("d1", "Photos")}, {{receivedFile("f1", "d1", "a.jpg", 10)}});
  DropnoteCard* card = f.page->card("d1");
  // The files list is opened first, so that its delete buttons can be clicked.
  card->toggleExpanded();
  auto* remove = card->findChild<QToolButton*>("receivedFileDelete");
  ASSERT_TRUE(remove);
  QTest::mouseClick(remove, Qt::LeftButton);
  ASSERT_TRUE(f.confirm(false));
  EXPECT_EQ(f.api.count("deleteReceivedFile"), 0);
  // Uses the same button again: a declined question must leave the file's row as it was.
  QTest::mouseClick(remove, Qt::LeftButton);
  ASSERT_TRUE(f.confirm(true));
  auto deletion = f.api.pending("deleteReceivedFile");
  ASSERT_TRUE(deletion);
  EXPECT_EQ(deletion->arguments, "f1");
  // A successful deletion makes the page ask for the files of that dropnote again, and that
  // request is already pending when this call returns. The badge follows the refreshed list.
  f.api.succeed(deletion, true);
  auto refresh = f.api.pending("getReceivedFiles");
  ASSERT_TRUE(refresh);
  EXPECT_EQ(refresh->arguments, "d1");
  f.api.succeed(refresh, QList<ReceivedFile>{});
  QApplication::processEvents();
  EXPECT_FALSE(card->badge()->isVisible());

  // A refused deletion is said.
  f.load({}, {publicNote("d1", "Photos")}, {{receivedFile("f2", "d1", "b.jpg", 10)}});
  // `card` is still valid after the second load because the card of "d1" is kept, and it is still
  // expanded.
  card->findChild<QToolButton*>("receivedFileDelete")->click();
  ASSERT_TRUE(f.confirm(true));
  // The message shown is a fixed prefix followed by the node's own error text. No refresh is
  // needed to produce it.
  f.api.failWith(f.api.pending("deleteReceivedFile"), "Database error: no such record");
  EXPECT_EQ(f.lastMessage(), "Failed to delete received file: Database error: no such record");
}

// The unit is chosen from the raw byte count and the rounding comes after. 999999 is below a
// million, so it stays in KB, and 999.999 rounds to "1000.0 KB". Negative counts are below the
// first step and are printed as bytes.
TEST(FormatUtils, FileSizesInDecimalUnits) {
  const std::vector<std::pair<qint64, QString>> cases = {
      {0, "0 B"},           {999, "999 B"},          {-5, "-5 B"},       {1000, "1.0 KB"},
      {1536, "1.5 KB"},     {999999, "1000.0 KB"},   {1000000, "1.0 MB"}, {1050000, "1.1 MB"},
      {5'000'000'000, "5000.0 MB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(FormatUtils::formatFileSize(bytes), text) << bytes;
}

}  // namespace
}  // namespace fe

namespace fe {
namespace {

// Records every card as it is painted: a card painted before the list has laid it out shows
// as a squashed row over the others.
class CardPaints : public QObject {
 public:
  // The values are copied at the moment of painting. Reading them from the card afterwards would
  // give the final layout and hide a bad first frame.
  struct Paint {
    QRect geometry;
    int minimumHeight;
    int listWidth;
  };
  std::vector<Paint> paints;
  // Filtering on the application sees the events of cards that do not exist yet, so the recorder
  // has to be created before the page loads its list.
  CardPaints() { qApp->installEventFilter(this); }
  ~CardPaints() override { qApp->removeEventFilter(this); }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Paint) {
      if (auto* card = qobject_cast<DropnoteCard*>(watched)) {
        // The list's viewport: the width a laid-out row spans (less the list's margins).
        const QWidget* viewport = card->parentWidget()->parentWidget();
        // `geometry()` is relative to the card's parent, the list's content widget; that widget's
        // own parent is the viewport. Moving the card to another depth in the list breaks this
        // walk.
        paints.push_back({card->geometry(), card->minimumSizeHint().height(), viewport->width()});
      }
    }
    // Passing the event on lets the card paint as usual; the recorder only watches.
    return false;
  }
};

TEST(MyDropnotesPage, TheFirstFrameOfALoadedListShowsItsRowsLaidOut) {
  Fixture f;
  CardPaints recorder;
  QList<DropnotePtr> dropnotes;
  for (int i = 0; i < 6; ++i) {
    dropnotes.append(std::make_shared<PublicDropnote>(QString("d%1").arg(i), QString("Dropnote number %1").arg(i),
                                                      "A description long enough to take a line", true));
  }
  f.load({}, dropnotes);
  // Runs the event loop long enough for the paint events to be delivered.
  QTest::qWait(50);
  ASSERT_EQ(f.page->cards().size(), 6);
  // With no paints recorded the loop below would check nothing and pass.
  ASSERT_FALSE(recorder.paints.empty()) << "the cards were never painted";
  for (const auto& paint : recorder.paints) {
    EXPECT_GE(paint.geometry.height(), paint.minimumHeight) << "a squashed row was painted";
    // The list's margins take 24 pixels of the width altogether: in a viewport of 776 a laid-out
    // card is 752 wide.
    EXPECT_EQ(paint.geometry.width() + 24, paint.listWidth) << "a row painted before the list laid it out";
  }
}

}  // namespace
}  // namespace fe

namespace fe {
namespace {

// The keyboard through the create dialog: focus starts in "Title", Tab leaves "Description"
// for "Public Request" without typing a tab, and Enter in "Title" saves.
TEST(MyDropnotesPage, TheCreateDialogIsWorkedByKeyboard) {
  Fixture f;
  f.load({contact("c1", "Ann")}, {});
  // Arranged beforehand, because nothing in this test resolves the contact reload by hand.
  f.api.answerNext("getContacts", QList<ContactPtr>{contact("c1", "Ann")});
  f.page->startCreate();
  DropnoteDialog* dialog = nullptr;
  // The condition also stores the dialog it finds. It is tried repeatedly for up to two seconds,
  // since the dialog opens only after the reload is answered.
  ASSERT_TRUE(QTest::qWaitFor([&] { return (dialog = f.dialog<DropnoteDialog>()) != nullptr; }, 2000));
  // Makes the dialog the active window, so that its fields get keyboard focus without a real
  // window manager.
  QApplication::setActiveWindow(dialog);
  QTest::qWait(10);
  EXPECT_EQ(dialog->focusWidget(), dialog->titleField());
  QTest::keyClicks(dialog->titleField(), "Scans");
  QTest::keyClick(dialog->titleField(), Qt::Key_Tab);
  EXPECT_EQ(dialog->focusWidget(), dialog->descriptionField());
  QTest::keyClicks(dialog->descriptionField(), "For the tax office");
  QTest::keyClick(dialog->descriptionField(), Qt::Key_Tab);
  // A plain text editor takes Tab as text by default, so this fails if the description field loses
  // its special handling of the key.
  EXPECT_EQ(dialog->descriptionField()->toPlainText(), "For the tax office") << "Tab typed a tab";
  EXPECT_EQ(dialog->focusWidget(), dialog->publicSwitch()) << "Tab reaches Public Request";
  // Turning the switch off by keyboard opens the audience choice, which is why the next Tab can
  // land on a contact.
  QTest::keyClick(dialog->publicSwitch(), Qt::Key_Space);
  EXPECT_FALSE(dialog->publicSwitch()->isChecked());
  QTest::keyClick(dialog->publicSwitch(), Qt::Key_Tab);
  EXPECT_EQ(dialog->focusWidget(), dialog->contactBox("c1")) << "then the contacts";
  dialog->titleField()->setFocus();
  QTest::keyClick(dialog->titleField(), Qt::Key_Return);
  QTest::qWait(10);
  ASSERT_EQ(f.api.count("createDropnote"), 1) << "Enter in Title saves";
  // The creation is the last call made, so nothing else was asked of the node after Enter.
  EXPECT_EQ(f.api.calls().back()->operation, "createDropnote");
}

}  // namespace
}  // namespace fe
