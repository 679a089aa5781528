// Offscreen tests of what every dialog and window does by the kit's rules (dialog_policy.hpp):
// a dialog opens centred over its window and stays inside it at every size down to the window's
// minimum, gets an edge of its own, opens with the focus in its first field; Tab leaves text
// fields, Enter answers the focused button; a dialog's snack bar covers none of its buttons.
// And the theme's colours, checked against WCAG 2.1 AA from their values.
#include "widgets/confirmation_dialog.hpp"
#include "widgets/dialog_policy.hpp"
#include "widgets/snack_bar.hpp"
#include "widgets/theme.hpp"

#include <QDialog>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <memory>

namespace fe {
namespace {

using namespace std::chrono_literals;

struct Window {
  std::unique_ptr<QWidget> window = std::make_unique<QWidget>();
  explicit Window(QSize size = {960, 720}) {
    window->setMinimumSize(480, 420);
    window->resize(size);
    window->move(40, 30);
    window->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(window.get()));
  }
};

// A form dialog: a heading, a one-line and a multi-line field, a check box, Cancel and Save,
// and a body that would like to be taller than a small window.
struct FormDialog : QDialog {
  QLineEdit* line = new QLineEdit;
  QPlainTextEdit* text = new QPlainTextEdit;
  QPushButton* cancel = new QPushButton("Cancel");
  QPushButton* save = new QPushButton("Save");
  QToolButton* tool = new QToolButton;
  int saved = 0;
  int tooled = 0;
  explicit FormDialog(QWidget* parent, int bodyHeight = 200) : QDialog(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel("Heading"));
    layout->addWidget(line);
    layout->addWidget(text);
    auto* body = new QWidget;
    body->setObjectName("body");
    body->setMinimumHeight(60);
    body->setMaximumHeight(bodyHeight);
    body->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);
    layout->addWidget(body, 1);
    auto* row = new QHBoxLayout;
    row->addWidget(tool);
    row->addStretch(1);
    row->addWidget(cancel);
    row->addWidget(save);
    layout->addLayout(row);
    save->setDefault(true);
    connect(save, &QPushButton::clicked, this, [this] { ++saved; });
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(tool, &QToolButton::clicked, this, [this] { ++tooled; });
    resize(420, 150 + bodyHeight);
  }
};

bool inside(const QRect& outer, const QRect& inner) { return outer.contains(inner); }

// The form dialog shown and active over its window, as a user meets it.
struct ActiveForm {
  Window w;
  FormDialog dialog{w.window.get()};
  ActiveForm() {
    dialog.show();
    QApplication::setActiveWindow(&dialog);
    QTest::qWait(10);
  }
};

TEST(Dialogs, OpenCentredOverTheirWindowAndStayInsideItDownToItsMinimumSize) {
  Window w;
  auto* dialog = new FormDialog(w.window.get(), 900);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->open();
  QTest::qWait(20);
  const QRect area = w.window->geometry();
  EXPECT_TRUE(inside(area, dialog->geometry())) << "a dialog taller than the window is held inside it";
  EXPECT_LE(std::abs(dialog->geometry().center().x() - area.center().x()), 1);

  // The window shrinks to its minimum, grows again, moves: the dialog follows, inside and centred.
  for (const QSize size : {QSize(480, 420), QSize(700, 500), QSize(960, 720)}) {
    w.window->resize(size);
    QTest::qWait(20);
    const QRect now = w.window->geometry();
    EXPECT_TRUE(inside(now, dialog->geometry())) << size.width() << "x" << size.height();
    EXPECT_LE(std::abs(dialog->geometry().center().x() - now.center().x()), 1) << size.width();
    EXPECT_LE(std::abs(dialog->geometry().center().y() - now.center().y()), 1) << size.width();
  }
  w.window->move(200, 100);
  QTest::qWait(20);
  EXPECT_LE(std::abs(dialog->geometry().center().x() - w.window->geometry().center().x()), 1);

  // A dialog that grows while open (a view that switches) is centred again, not grown from a corner.
  dialog->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
  dialog->resize(300, 200);
  QTest::qWait(20);
  EXPECT_LE(std::abs(dialog->geometry().center().y() - w.window->geometry().center().y()), 1);
  dialog->close();
}

TEST(Dialogs, HaveAVisibleEdgeOfTheirOwn) {
  Window w;
  FormDialog dialog(w.window.get());
  dialog.show();
  QTest::qWait(10);
  const QImage image = dialog.grab().toImage();
  for (const QPoint p : {QPoint(0, image.height() / 2), QPoint(image.width() / 2, 0),
                         QPoint(image.width() - 1, image.height() / 2), QPoint(image.width() / 2, image.height() - 1)}) {
    EXPECT_EQ(image.pixelColor(p), theme::kControlOutline) << p.x() << "," << p.y();
  }
  EXPECT_GE(theme::contrastRatio(theme::kControlOutline, theme::kSurface), 3.0);
}

TEST(Dialogs, OpenWithTheFocusInTheFirstFieldAndTabLeavesEveryTextField) {
  ActiveForm form;
  FormDialog& dialog = form.dialog;
  EXPECT_EQ(dialog.focusWidget(), dialog.line) << "the first keystrokes go into the first field";
  QTest::keyClick(dialog.line, Qt::Key_Tab);
  EXPECT_EQ(dialog.focusWidget(), dialog.text);
  QTest::keyClicks(dialog.text, "two words");
  QTest::keyClick(dialog.text, Qt::Key_Tab);
  EXPECT_EQ(dialog.text->toPlainText(), "two words") << "Tab typed nothing";
  EXPECT_NE(dialog.focusWidget(), dialog.text) << "Tab moved the focus on";
  QTest::keyClick(dialog.focusWidget(), Qt::Key_Backtab);
  EXPECT_EQ(dialog.focusWidget(), dialog.text);
}

TEST(Dialogs, EnterAnswersTheFocusedButton) {
  ActiveForm form;
  FormDialog& dialog = form.dialog;
  // In a single-line field Enter answers the default button, as before.
  QTest::keyClick(dialog.line, Qt::Key_Return);
  EXPECT_EQ(dialog.saved, 1);
  // On a focused button, that button.
  dialog.tool->setFocus();
  QTest::keyClick(dialog.tool, Qt::Key_Return);
  EXPECT_EQ(dialog.tooled, 1);
  EXPECT_EQ(dialog.saved, 1);
  dialog.cancel->setFocus();
  QTest::keyClick(dialog.cancel, Qt::Key_Enter);
  EXPECT_EQ(dialog.result(), QDialog::Rejected);
  EXPECT_EQ(dialog.saved, 1);
}

TEST(Dialogs, AConfirmationOpensOnItsSafeAnswerAndTabThenEnterAnswersTheFocusedOne) {
  for (const bool tabToDelete : {false, true}) {
    Window w;
    std::optional<bool> answer;
    auto* dialog = DialogUtils::showConfirmationDialog(w.window.get(), "Confirm Delete", "Are you sure?",
                                                       [&](bool yes) { answer = yes; });
    QApplication::setActiveWindow(dialog);
    QTest::qWait(10);
    EXPECT_EQ(dialog->focusWidget(), dialog->cancelButton());
    if (tabToDelete) QTest::keyClick(dialog->focusWidget(), Qt::Key_Tab);
    EXPECT_EQ(dialog->focusWidget(), tabToDelete ? dialog->confirmButton() : dialog->cancelButton());
    QTest::keyClick(dialog->focusWidget(), Qt::Key_Return);
    QTest::qWait(10);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, tabToDelete) << "Enter answers the button that has the focus";
  }
}

TEST(Dialogs, ASnackBarTakesItsOwnRowAndCoversNoButton) {
  // A body that gives way (the room comes from it) and one of a fixed size (the dialog grows for
  // the bar and shrinks back after).
  for (const bool fixedBody : {false, true}) {
    Window w;
    FormDialog dialog(w.window.get());
    if (fixedBody) {
      dialog.findChild<QWidget*>("body")->setFixedHeight(200);
      dialog.text->setFixedHeight(60);
      dialog.adjustSize();
    }
    dialog.show();
    QTest::qWait(10);
    const int before = dialog.height();
    showSnackBar(&dialog, "Share data copied to clipboard", 300ms);
    SnackBarHost* bar = SnackBarHost::find(&dialog);
    ASSERT_NE(bar, nullptr);
    EXPECT_TRUE(bar->isInline());
    QTest::qWait(10);
    const QRect barRect(bar->mapTo(&dialog, QPoint(0, 0)), bar->size());
    EXPECT_TRUE(dialog.rect().contains(barRect));
    for (QWidget* control : std::initializer_list<QWidget*>{dialog.save, dialog.cancel, dialog.tool, dialog.line, dialog.text}) {
      const QRect r(control->mapTo(&dialog, QPoint(0, 0)), control->size());
      EXPECT_FALSE(r.intersects(barRect)) << control->metaObject()->className() << " fixed " << fixedBody;
    }
    if (fixedBody) {
      EXPECT_GT(dialog.height(), before) << "the dialog makes room for the bar";
    }
    // The first click on a button is the button's.
    QTest::mouseClick(dialog.save, Qt::LeftButton);
    EXPECT_EQ(dialog.saved, 1);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !bar->isShowing(); }, 2000));
    QTest::qWait(20);
    EXPECT_EQ(dialog.height(), before) << "the dialog is as it was after, fixed " << fixedBody;
  }
}

// Every text colour against the backgrounds it is drawn on, and every control outline and
// focus ring against the surfaces, from the theme's values.
TEST(Theme, TextsReachFourAndAHalfAndControlOutlinesThreeToOne) {
  using namespace theme;
  struct Pair {
    const char* what;
    QColor foreground;
    QColor background;
  };
  const std::vector<Pair> texts = {
      {"text on surface", kOnSurface, kSurface},
      {"text on cards and fields", kOnSurface, kSurfaceContainer},
      {"secondary text on surface", kOnSurfaceVariant, kSurface},
      {"secondary text on cards", kOnSurfaceVariant, kSurfaceContainer},
      {"secondary text on the camera panel", kOnSurfaceVariant, kCameraPanel},
      {"grey lines (descriptions, sizes) on surface", kGreyText, kSurface},
      {"grey lines on cards", kGreyText, kSurfaceContainer},
      {"primary (text buttons, links) on surface", kPrimary, kSurface},
      {"primary on cards", kPrimary, kSurfaceContainer},
      {"on primary", kOnPrimary, kPrimary},
      {"badge and selected destination", kOnPrimaryContainer, kPrimaryContainer},
      {"label under a selected destination", kOnSurface, kSurfaceContainer},
      {"errors (Required, Delete) on surface", kError, kSurface},
      {"errors on cards", kError, kSurfaceContainer},
      {"the confidential warning", kOnWarningContainer, kWarningContainer},
      {"the QR size hint", kOnWarningContainer, kSurface},
      {"the scanner's status", kOnSurface, kSuccessContainer},
      {"the scanner's paused status", kOnSurface, kWarningContainer},
      {"the cannot-connect notice", kOnErrorContainer, kErrorContainer},
      {"snack bars", kOnSnackBar, kSnackBar},
      {"the scanner's veil", QColor(Qt::white), over(kScrim, kCameraPanel)},
      {"placeholder text in fields", kOnSurfaceVariant, kSurfaceContainer},
  };
  for (const Pair& p : texts) {
    EXPECT_GE(contrastRatio(p.foreground, p.background), 4.5)
        << p.what << ": " << contrastRatio(p.foreground, p.background);
  }
  const std::vector<Pair> outlines = {
      {"control outline on surface", kControlOutline, kSurface},
      {"control outline on cards and fields", kControlOutline, kSurfaceContainer},
      {"control outline on a selected row", kControlOutline, kPrimaryContainer},
      {"focus ring on surface", kFocusRing, kSurface},
      {"focus ring on cards", kFocusRing, kSurfaceContainer},
      {"a ticked check box on its card", kPrimary, kSurfaceContainer},
      {"the tick in a check box", kOnPrimary, kPrimary},
      {"success sign", kSuccess, kSurfaceContainer},
      {"scanner success sign", kSuccess, kSuccessContainer},
      {"paused sign", kOnWarningContainer, kWarningContainer},
      {"paused dropnote's icon", kNeutral, kSurfaceContainer},
  };
  for (const Pair& p : outlines) {
    EXPECT_GE(contrastRatio(p.foreground, p.background), 3.0)
        << p.what << ": " << contrastRatio(p.foreground, p.background);
  }
  // The measure itself: black on white is 21:1, a colour against itself 1:1, and WCAG's example
  // of #777777 on white just below 4.5.
  EXPECT_NEAR(contrastRatio(Qt::black, Qt::white), 21.0, 1e-9);
  EXPECT_NEAR(contrastRatio(kPrimary, kPrimary), 1.0, 1e-9);
  EXPECT_NEAR(contrastRatio(QColor(0x77, 0x77, 0x77), Qt::white), 4.48, 0.01);
}

}  // namespace
}  // namespace fe
