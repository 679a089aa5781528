// Offscreen tests of the widget kit: what a page relies on when it shows a message, asks a
// question, covers itself while loading or counts down to its next refresh.
#include "widgets/card.hpp"
#include "widgets/confirmation_dialog.hpp"
#include "widgets/copyable_text.hpp"
#include "widgets/floating_action_button.hpp"
#include "widgets/loading_overlay.hpp"
#include "widgets/navigation_bar.hpp"
#include "widgets/screen_stack.hpp"
#include "widgets/snack_bar.hpp"
#include "widgets/spinner.hpp"
#include "widgets/status_refresh_indicator.hpp"
#include "widgets/theme.hpp"

#include <QElapsedTimer>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <memory>
#include <optional>

namespace fe {
namespace {

using namespace std::chrono_literals;

// A window shaped like the home page: a page stack above a navigation bar, the snack bar host
// on the stack.
struct HomeLikeWindow {
  // The window owns the whole tree: the stack and the bar start without a parent, and adding them
  // to the window's layout hands them over. The raw pointers below are therefore valid just as
  // long as `window` lives.
  std::unique_ptr<QWidget> window = std::make_unique<QWidget>();
  QStackedWidget* stack = new QStackedWidget;
  NavigationBar* nav = new NavigationBar;
  SnackBarHost* host;

  HomeLikeWindow() {
    auto* layout = new QVBoxLayout(window.get());
    layout->setContentsMargins(0, 0, 0, 0);
    // Stretch 1 gives the stack the spare height, so the navigation bar stays at the bottom at its
    // own height when a test resizes the window.
    layout->addWidget(stack, 1);
    layout->addWidget(nav);
    nav->addDestination(MaterialIcon::FolderSpecial, "One");
    nav->addDestination(MaterialIcon::Hub, "Two");
    stack->addWidget(new QLabel("page"));
    host = new SnackBarHost(stack);
    window->resize(800, 600);
    window->show();
    // Geometry and visibility mean little before the window is exposed. ASSERT_TRUE returns from
    // the function, which a constructor does not allow, so a failure here is recorded and the test
    // goes on.
    EXPECT_TRUE(QTest::qWaitForWindowExposed(window.get()));
  }
};

TEST(SnackBar, EachMessageStaysForItsDurationAndTheNextFollowsInOrder) {
  HomeLikeWindow home;
  QElapsedTimer clock;
  std::vector<std::pair<QString, qint64>> shown, hidden;
  // Both slots stamp their message with the same clock, so the two lists can be compared with each
  // other and not just within themselves.
  QObject::connect(home.host, &SnackBarHost::messageShown, [&](const QString& t) { shown.emplace_back(t, clock.elapsed()); });
  QObject::connect(home.host, &SnackBarHost::messageHidden, [&](const QString& t) { hidden.emplace_back(t, clock.elapsed()); });

  // Started before the first message, because messageShown can already arrive inside
  // showSnackBar() and its slot reads the clock.
  clock.start();
  showSnackBar(home.stack->widget(0), "first", 400ms);
  showSnackBar(home.stack->widget(0), "second", 250ms);
  // No event loop has run since the two calls, so the first message must be up as soon as
  // showSnackBar() returns. The queue counts the waiting messages without the one on show, hence 1
  // and not 2.
  ASSERT_TRUE(home.host->isVisible());
  EXPECT_EQ(home.host->currentText(), "first");
  EXPECT_EQ(home.host->queuedCount(), 1u);

  // Half of the first message's 400 ms: a bar that let the newcomer replace the current text would
  // read "second" by now.
  QTest::qWait(200);
  EXPECT_EQ(home.host->currentText(), "first") << "a queued message must not cut the one on show short";

  ASSERT_TRUE(QTest::qWaitFor([&] { return hidden.size() == 2; }, 3000));
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].first, "first");
  EXPECT_EQ(shown[1].first, "second");
  // The lower bound is strict and the upper one loose: a message shown at 0 may go at 400 or at
  // 999, but not at 399 or 1000.
  EXPECT_GE(hidden[0].second - shown[0].second, 400);
  EXPECT_LT(hidden[0].second - shown[0].second, 400 + 600) << "gone in about its time, on a busy machine too";
  // The second message may appear in the same millisecond in which the first goes, so equal times
  // pass.
  EXPECT_GE(shown[1].second, hidden[0].second);
  EXPECT_GE(hidden[1].second - shown[1].second, 250);
  EXPECT_FALSE(home.host->isVisible());
  EXPECT_TRUE(home.host->currentText().isEmpty());
}

TEST(SnackBar, LiesOverThePagesAndNeverOverTheNavigationBar) {
  HomeLikeWindow home;
  // A page added after the host must not hide the bar.
  home.stack->addWidget(new QLabel("later page"));
  home.stack->setCurrentIndex(1);
  showSnackBar(home.stack, "hello");
  ASSERT_TRUE(home.host->isVisible());
  // The host, the stack and the navigation bar have different parents, so their rectangles can be
  // compared only after mapping them all into window coordinates.
  const QRect bar(home.host->mapTo(home.window.get(), QPoint(0, 0)), home.host->size());
  const QRect stackRect(home.stack->mapTo(home.window.get(), QPoint(0, 0)), home.stack->size());
  const QRect navRect(home.nav->mapTo(home.window.get(), QPoint(0, 0)), home.nav->size());
  EXPECT_TRUE(stackRect.contains(bar)) << "bar " << bar.y() << "+" << bar.height();
  EXPECT_FALSE(bar.intersects(navRect));
  // Geometry alone would also pass for a bar hidden behind the page. childAt() gives the topmost
  // widget, and it takes stack coordinates, so the stack's offset in the window is subtracted from
  // the bar's centre first.
  EXPECT_EQ(home.stack->childAt(bar.center() - stackRect.topLeft())->window(), home.window.get());
  EXPECT_TRUE(home.host->isAncestorOf(home.stack->childAt(bar.center() - stackRect.topLeft())) ||
              home.stack->childAt(bar.center() - stackRect.topLeft()) == home.host);

  home.window->resize(500, 400);
  // Lets the pending resize and layout events run, so that the positions read next are the new
  // ones.
  QTest::qWait(0);
  const QRect moved(home.host->mapTo(home.window.get(), QPoint(0, 0)), home.host->size());
  EXPECT_TRUE(QRect(home.stack->mapTo(home.window.get(), QPoint(0, 0)), home.stack->size()).contains(moved));
}

// A page of rows (longer than the window) with a floating button: while the bar shows, every
// row and the button the user can see lie above it, and the first click on the lowest visible
// row is the row's; after the bar, the page has its whole height back.
TEST(SnackBar, CoversNoRowNorButtonOfThePageAndGivesItsStripBackAfter) {
  HomeLikeWindow home;
  auto* page = new QWidget;
  auto* pageLayout = new QVBoxLayout(page);
  pageLayout->setContentsMargins(0, 0, 0, 0);
  auto* scroll = new QScrollArea;
  // The rows fill the width of the scroll area, and since 30 of them are taller than the window,
  // some are always cut off at its lower edge, which is where the bar appears.
  scroll->setWidgetResizable(true);
  auto* rows = new QWidget;
  auto* rowsLayout = new QVBoxLayout(rows);
  std::vector<QPushButton*> buttons;
  for (int i = 0; i < 30; ++i) rowsLayout->addWidget(buttons.emplace_back(new QPushButton(QString("row %1").arg(i))));
  scroll->setWidget(rows);
  pageLayout->addWidget(scroll);
  auto* area = new FloatingActionArea(page);
  auto* fab = new FloatingActionButton(MaterialIcon::Add, "Create");
  area->addButton(fab);
  home.stack->addWidget(page);
  home.stack->setCurrentWidget(page);
  QTest::qWait(20);
  // Taken once the layout has settled and before any bar is up; the end of the test compares
  // against it.
  const int fullHeight = scroll->viewport()->height();

  showSnackBar(page, "Failed to delete dropnote: the node did not answer", 500ms);
  QTest::qWait(20);
  const QRect bar(home.host->mapTo(home.window.get(), QPoint(0, 0)), home.host->size());
  const QRect viewport(scroll->viewport()->mapTo(home.window.get(), QPoint(0, 0)), scroll->viewport()->size());
  EXPECT_FALSE(viewport.intersects(bar)) << "the list's visible part ends above the bar";
  QPushButton* lowest = nullptr;
  for (QPushButton* row : buttons) {
    // The part of the row inside the viewport, empty for rows scrolled out of sight. The rows are
    // visited from top to bottom, so the last one that is not empty is the lowest visible row.
    const QRect seen = QRect(row->mapTo(home.window.get(), QPoint(0, 0)), row->size()) & viewport;
    if (seen.isEmpty()) continue;
    EXPECT_FALSE(seen.intersects(bar)) << row->text().toStdString();
    lowest = row;
  }
  const QRect fabRect(fab->button()->mapTo(home.window.get(), QPoint(0, 0)), fab->button()->size());
  EXPECT_FALSE(fabRect.intersects(bar)) << "the floating button stays clear of the bar";
  ASSERT_NE(lowest, nullptr);
  QSignalSpy clicked(lowest, &QPushButton::clicked);
  const QRect lowestSeen = QRect(lowest->mapTo(home.window.get(), QPoint(0, 0)), lowest->size()) & viewport;
  // Asks the window which widget would get a click at that point, instead of sending the click to
  // the row directly, which would succeed even with the bar lying over it.
  QWidget* under = home.window->childAt(lowestSeen.center());
  ASSERT_NE(under, nullptr);
  EXPECT_EQ(under, lowest) << "the bar lies over the lowest row: " << under->metaObject()->className();
  QTest::mouseClick(under, Qt::LeftButton, {}, under->mapFrom(home.window.get(), lowestSeen.center()));
  EXPECT_EQ(clicked.count(), 1) << "the first click is the row's, not spent on the bar";
  // The click must not have dismissed the bar as a side effect.
  EXPECT_TRUE(home.host->isShowing());

  ASSERT_TRUE(QTest::qWaitFor([&] { return !home.host->isShowing(); }, 3000));
  QTest::qWait(20);
  // Checks both ends of the strip's return: the list has its old height, and the stack keeps no
  // margin that would squeeze the pages shown later.
  EXPECT_EQ(scroll->viewport()->height(), fullHeight);
  EXPECT_EQ(home.stack->contentsMargins(), QMargins());
}

TEST(SnackBar, ADialogGetsAHostOfItsOwnAndTheWindowKeepsItsHost) {
  HomeLikeWindow home;
  // The dialog is a child of the main window, so a lookup that simply climbed the parents would
  // end up at the main window's host.
  auto* dialog = new QDialog(home.window.get());
  dialog->resize(400, 300);
  dialog->show();
  showSnackBar(dialog, "in the dialog");
  SnackBarHost* dialogHost = SnackBarHost::find(dialog);
  ASSERT_NE(dialogHost, nullptr);
  EXPECT_NE(dialogHost, home.host);
  EXPECT_EQ(dialogHost->window(), dialog);
  EXPECT_EQ(dialogHost->currentText(), "in the dialog");
  EXPECT_EQ(SnackBarHost::find(home.stack), home.host) << "the dialog's host must not answer for the main window";
  EXPECT_FALSE(home.host->isShowing());
  // Asking again must give the host that showSnackBar() already made for the dialog, not a second
  // one on top of it.
  EXPECT_EQ(SnackBarHost::of(dialog), dialogHost) << "one host per window";
}

TEST(ConfirmationDialog, AnswersYesOnlyThroughItsAffirmativeButton) {
  struct Case {
    const char* name;
    std::function<void(ConfirmationDialog*)> act;
    bool expected;
  };
  // Each case ends a fresh dialog in one way. Return goes to the cancel button, so a stray Enter
  // must count as a refusal, and so must closing the dialog without pressing any button.
  const std::vector<Case> cases = {
      {"Delete", [](ConfirmationDialog* d) { QTest::mouseClick(d->confirmButton(), Qt::LeftButton); }, true},
      {"Cancel", [](ConfirmationDialog* d) { QTest::mouseClick(d->cancelButton(), Qt::LeftButton); }, false},
      {"Escape", [](ConfirmationDialog* d) { QTest::keyClick(d, Qt::Key_Escape); }, false},
      {"Enter on the default button", [](ConfirmationDialog* d) { QTest::keyClick(d->cancelButton(), Qt::Key_Return); }, false},
      {"closed", [](ConfirmationDialog* d) { d->close(); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QWidget parent;
    parent.show();
    std::vector<bool> answers;
    // The QPointer turns null when the dialog is destroyed, which is how the test sees the
    // deletion without touching a dangling pointer.
    QPointer<ConfirmationDialog> dialog = DialogUtils::showConfirmationDialog(
        &parent, "Delete Contact", "Are you sure you want to delete this contact?", [&](bool yes) { answers.push_back(yes); });
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog.data()));
    EXPECT_EQ(dialog->windowTitle(), "Delete Contact");
    EXPECT_EQ(dialog->message(), "Are you sure you want to delete this contact?");
    EXPECT_EQ(dialog->cancelButton()->text(), "Cancel");
    EXPECT_EQ(dialog->confirmButton()->text(), "Delete");
    EXPECT_LT(dialog->cancelButton()->x(), dialog->confirmButton()->x()) << "\"Cancel\" comes first";
    EXPECT_TRUE(answers.empty()) << "the question returns before it is answered";
    c.act(dialog.data());
    // The answers are counted only after the dialog has gone, so a second answer given while it
    // closes or is destroyed would show up as a size of 2.
    ASSERT_TRUE(QTest::qWaitFor([&] { return dialog.isNull(); }, 2000)) << "the dialog deletes itself";
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0], c.expected);
  }
}

TEST(ConfirmationDialog, AQuestionWhosePageIsGoneIsNeverAnswered) {
  auto parent = std::make_unique<QWidget>();
  parent->show();
  bool called = false;
  QPointer<ConfirmationDialog> dialog =
      DialogUtils::showConfirmationDialog(parent.get(), "Delete File", "Sure?", [&](bool) { called = true; });
  // Destroying the parent takes the open question with it. The callback of a real page would refer
  // to that page, so calling it now would reach into a destroyed object.
  parent.reset();
  // Gives anything still queued the chance to call back wrongly before the check.
  QTest::qWait(10);
  EXPECT_TRUE(dialog.isNull());
  EXPECT_FALSE(called);
}

TEST(NavigationBar, AClickAsksForTheDestinationAndTheMarkFollowsTheState) {
  NavigationBar bar;
  for (const char* label : {"A", "B", "C"}) bar.addDestination(MaterialIcon::Person, label);
  bar.setSelectedIndex(0);
  bar.resize(600, 80);
  bar.show();
  QSignalSpy asked(&bar, &NavigationBar::destinationSelected);
  // A click only emits the wanted index, here 2; the selection stays at 0 until the owner calls
  // setSelectedIndex(). The owner can thus refuse or delay the change without the bar showing a
  // wrong mark.
  QTest::mouseClick(bar.destination(2), Qt::LeftButton);
  ASSERT_EQ(asked.count(), 1);
  EXPECT_EQ(asked.at(0).at(0).toInt(), 2);
  EXPECT_EQ(bar.selectedIndex(), 0);
  EXPECT_TRUE(bar.destination(0)->isChecked());
  EXPECT_FALSE(bar.destination(2)->isChecked()) << "the button must not mark itself";
  bar.setSelectedIndex(2);
  EXPECT_FALSE(bar.destination(0)->isChecked());
  EXPECT_TRUE(bar.destination(2)->isChecked());
  // With three destinations the valid indexes are 0 to 2; one outside them clears the selection
  // and is reported as -1.
  bar.setSelectedIndex(7);
  EXPECT_EQ(bar.selectedIndex(), -1);
}

// Pixels of the focus ring's colour (antialiased edges blend; the ring's run of pixels does not).
int focusRingPixels(QWidget* widget) {
  // Rendering through grab() catches what the button really paints, not what its state claims.
  const QImage image = widget->grab().toImage();
  int count = 0;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      const QColor c = image.pixelColor(x, y);
      const QColor& ring = theme::kFocusRing;
      // The three channel differences are added up and must stay below 24. The ring is (63, 81,
      // 181), so (70, 88, 188) is 21 away and counts, while (71, 89, 189) is 24 away and does not.
      if (std::abs(c.red() - ring.red()) + std::abs(c.green() - ring.green()) + std::abs(c.blue() - ring.blue()) < 24) ++count;
    }
  }
  return count;
}

// The kit's painted buttons show where the keyboard is however the focus came to them: by Tab,
// or back from a dialog they opened; the selected destination too. A click does not focus them.
TEST(KitButtons, ShowTheFocusRingWheneverTheyHaveTheFocus) {
  QWidget window;
  auto* layout = new QVBoxLayout(&window);
  auto* fab = new FloatingActionButton(MaterialIcon::Add, "Create");
  auto* extended = FloatingActionButton::extended(MaterialIcon::Send, "Send");
  auto* bar = new NavigationBar;
  bar->addDestination(MaterialIcon::FolderSpecial, "Mine");
  bar->addDestination(MaterialIcon::Hub, "Node");
  bar->setSelectedIndex(0);
  for (QWidget* w : std::initializer_list<QWidget*>{fab, extended, bar}) layout->addWidget(w);
  window.setFocusPolicy(Qt::ClickFocus);  // as the home page, which holds the focus at start
  window.resize(400, 300);
  window.show();
  QApplication::setActiveWindow(&window);
  // hasFocus() is true only in the active window, so without this wait the focus checks below
  // would fail whatever the buttons paint.
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));

  const std::initializer_list<std::pair<const char*, QAbstractButton*>> buttons = {
      {"floating", fab->button()}, {"extended", extended->button()},
      {"selected destination", bar->destination(0)}, {"destination", bar->destination(1)}};
  for (const auto& [name, button] : buttons) {
    for (const Qt::FocusReason reason : {Qt::TabFocusReason, Qt::BacktabFocusReason, Qt::ActiveWindowFocusReason,
                                         Qt::PopupFocusReason, Qt::OtherFocusReason}) {
      // Each round first takes the focus away and checks that no ring is left, so the pixels
      // counted afterwards come from this reason's focus and not from the round before.
      window.setFocus();
      EXPECT_EQ(focusRingPixels(button), 0) << name << " shows a ring without the focus";
      button->setFocus(reason);
      ASSERT_TRUE(button->hasFocus()) << name;
      // More than 60 pixels rules out a few blended edge pixels that happen to be near the ring's
      // colour.
      EXPECT_GT(focusRingPixels(button), 60) << name << " hides the focus (reason " << reason << ")";
    }
    // The focus is moved off the button first, so if it has the focus afterwards, only the click
    // can have given it.
    window.setFocus();
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_FALSE(button->hasFocus()) << name << " took the focus from a click";
  }
  EXPECT_GE(theme::contrastRatio(theme::kFocusRing, theme::kPrimaryContainer), 3.0) << "the ring on a button's face";
  EXPECT_GE(theme::contrastRatio(theme::kFocusRing, theme::kSurfaceContainer), 3.0) << "the ring on the bar";
}

TEST(LoadingOverlay, TheVeilCoversTheContentAndTakesItsClicks) {
  auto* button = new QPushButton("under");
  // The overlay takes the button as its content. The button's geometry is used below as a position
  // in the overlay, which works because it is the overlay's direct child.
  LoadingOverlay overlay(button);
  overlay.resize(300, 200);
  overlay.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&overlay));
  QSignalSpy clicks(button, &QPushButton::clicked);

  overlay.setLoading(true);
  EXPECT_TRUE(overlay.veil()->isVisible());
  EXPECT_EQ(overlay.veil()->geometry(), overlay.rect());
  EXPECT_EQ(overlay.findChild<Spinner*>()->isAnimating(), true);
  // The click goes to whatever is topmost at the button's centre, as a user's would; sent to the
  // button itself, it would bypass the veil.
  QTest::mouseClick(overlay.childAt(button->geometry().center()), Qt::LeftButton);
  EXPECT_EQ(clicks.count(), 0);
  button->setFocus();
  // This key event does go straight to the button, so covering it is not enough: the overlay has
  // to keep the keyboard out as well.
  QTest::keyClick(button, Qt::Key_Space);
  EXPECT_EQ(clicks.count(), 0) << "the keyboard must not reach under the veil either";

  overlay.setLoading(false);
  EXPECT_FALSE(overlay.veil()->isVisible());
  EXPECT_FALSE(overlay.findChild<Spinner*>()->isAnimating()) << "a hidden spinner must not keep a timer running";
  // Both ways in must work again once loading ends. The spy keeps its total, so the click makes it
  // 1 and the key 2.
  QTest::mouseClick(overlay.childAt(button->geometry().center()), Qt::LeftButton);
  EXPECT_EQ(clicks.count(), 1);
  QTest::keyClick(button, Qt::Key_Space);
  EXPECT_EQ(clicks.count(), 2);
}

TEST(StatusRefreshIndicator, FullBeforeTheFirstRefreshAndEmptiesOverThePeriod) {
  // Declared before the indicator, which is given its address, so that it is destroyed after it.
  Countdown countdown(1500ms);
  StatusRefreshIndicator indicator(&countdown);
  indicator.show();
  EXPECT_DOUBLE_EQ(indicator.fill(), 1.0);
  EXPECT_EQ(indicator.size(), QSize(48, 48));

  countdown.restart();
  EXPECT_NEAR(indicator.fill(), 1.0, 0.05);
  // After 300 of 1500 ms the fill should be near 0.8. The wide limits allow for a slow machine:
  // they hold from about 75 to 1425 ms after the restart.
  QTest::qWait(300);
  EXPECT_GT(indicator.fill(), 0.05);
  EXPECT_LT(indicator.fill(), 0.95);
  // The comparison with 0.0 is exact on purpose: the fill has to stop at zero, neither hovering
  // just above it nor going negative.
  ASSERT_TRUE(QTest::qWaitFor([&] { return indicator.fill() == 0.0; }, 5000));

  countdown.restart();
  EXPECT_NEAR(indicator.fill(), 1.0, 0.05) << "a refresh fills the circle again";
}

TEST(CopyableText, ShortensOnScreenButCopiesTheWholeText) {
  const QString peerId = "12D3KooWQYhTNQdmr3ArTeUHRYzFg94BKyTkoWBDWez9kSCVe2Xo";
  std::vector<QString> copied;
  CopyableText text(peerId, [&](const QString& t) { copied.push_back(t); });
  // Far too narrow for the 52 characters of the id, which forces the label to shorten it; U+2026,
  // checked below, is the ellipsis.
  text.resize(160, 30);
  text.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&text));
  auto* label = text.findChild<ElidedLabel*>();
  EXPECT_NE(label->shownText(), peerId);
  EXPECT_TRUE(label->shownText().contains(QChar(0x2026)));
  EXPECT_EQ(text.copyButton()->iconSize(), QSize(16, 16));
  QTest::mouseClick(text.copyButton(), Qt::LeftButton);
  ASSERT_EQ(copied.size(), 1u);
  EXPECT_EQ(copied[0], peerId);
}

TEST(FloatingActionArea, KeepsToTheBottomRightCornerOfItsPage) {
  QWidget page;
  page.resize(400, 300);
  auto* area = new FloatingActionArea(&page);
  auto* refresh = new FloatingActionButton(MaterialIcon::Refresh, "Refresh");
  area->addButton(refresh);
  area->addButton(new FloatingActionButton(MaterialIcon::Add, "Add"));
  page.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
  for (QSize size : {QSize(400, 300), QSize(900, 700), QSize(300, 250)}) {
    page.resize(size);
    QTest::qWait(0);
    // QRect::right() is the last column inside the rectangle, one less than left plus width. With
    // a 16 pixel gap on a page 400 wide, the area must end at column 383.
    EXPECT_EQ(area->geometry().right(), page.width() - 1 - 16);
    EXPECT_EQ(area->geometry().bottom(), page.height() - 1 - 16);
  }
  // The click lands on the inner button, and the surrounding widget has to pass it on as its own
  // signal.
  QSignalSpy pressed(refresh, &FloatingActionButton::clicked);
  QTest::mouseClick(refresh->button(), Qt::LeftButton);
  EXPECT_EQ(pressed.count(), 1);
  EXPECT_EQ(refresh->label(), "Refresh");
}

TEST(FloatingActionArea, MovesAboveASnackBarThatWouldCoverItAndBackAfter) {
  HomeLikeWindow home;
  home.window->resize(520, 500);  // narrow: the bar spans the whole width
  auto* page = home.stack->widget(0);
  auto* area = new FloatingActionArea(page);
  area->addButton(new FloatingActionButton(MaterialIcon::Refresh, "Refresh"));
  QTest::qWait(0);
  const int restingBottom = area->geometry().bottom();
  showSnackBar(page, "a message", std::chrono::milliseconds(150));
  // Measured without running the event loop, so the area must have moved by the time
  // showSnackBar() returns.
  const QRect bar(home.host->mapTo(home.window.get(), QPoint(0, 0)), home.host->size());
  const QRect fab(area->mapTo(home.window.get(), QPoint(0, 0)), area->size());
  // bottom() is the last row the area covers, so an area ending directly above the bar still
  // passes.
  EXPECT_LT(fab.bottom(), bar.top()) << "the button must stay reachable";
  ASSERT_TRUE(QTest::qWaitFor([&] { return !home.host->isShowing(); }, 2000));
  EXPECT_EQ(area->geometry().bottom(), restingBottom);
}

TEST(ScreenStack, APushedScreenTakesTheSnackBarsAndPoppingBringsHomeBackAsItWas) {
  QWidget window;
  auto* layout = new QVBoxLayout(&window);
  auto* home = new QWidget;
  auto* homeLayout = new QVBoxLayout(home);
  auto* pages = new QStackedWidget;
  auto* field = new QLabel("state of home");
  pages->addWidget(field);
  homeLayout->addWidget(pages);
  auto* host = new SnackBarHost(pages);
  auto* screens = new ScreenStack(home, pages);
  layout->addWidget(screens);
  window.resize(600, 400);
  window.show();

  // The QPointer shows later that popping destroys the screen, though not necessarily within pop()
  // itself.
  QPointer<QWidget> screen = new QLabel("pushed");
  screens->push(screen);
  // The home page counts as the first level, so one pushed screen makes the depth 2.
  EXPECT_EQ(screens->depth(), 2);
  EXPECT_EQ(screens->top(), screen.data());
  showSnackBar(screen, "on the screen");
  EXPECT_EQ(host->anchor(), screen.data()) << "a message from the pushed screen must be visible on it";
  EXPECT_TRUE(host->isVisible());

  EXPECT_TRUE(screens->pop());
  // The host must be back on the pages before the popped screen is destroyed; left on it as a
  // child, it would be deleted along with it.
  EXPECT_EQ(host->anchor(), pages);
  EXPECT_EQ(screens->top(), home);
  EXPECT_EQ(field->text(), "state of home");
  ASSERT_TRUE(QTest::qWaitFor([&] { return screen.isNull(); }, 1000));
  EXPECT_FALSE(screens->pop()) << "the home page is never popped";
  EXPECT_EQ(SnackBarHost::find(pages), host) << "the host outlives the screen it was shown on";
}

}  // namespace
}  // namespace fe
