// Offscreen tests of the share dialog (views, paging, copying, the QR scale and its hint) and of
// the scanner dialog (injected detections, refusals, duplicates, the pause, completion by paste,
// and the state without a camera).
#include "widgets/share/choice_dialog.hpp"
#include "widgets/share/qr_scanner_dialog.hpp"
#include "widgets/share/share_dialog.hpp"

#include "page_fixture.hpp"
#include "widgets/theme.hpp"

#include <QImage>
#include <QLabel>
#include <QProgressBar>
#include <QToolButton>

namespace fe {
namespace {

using namespace std::chrono_literals;

using testing::setClipboard;

// The window owns the host through Qt parenting, hence the raw pointer. Member order matters: the
// host needs the window and the log needs the host, and since members are destroyed in reverse,
// the log goes before the window and host it refers to.
struct Opener {
  std::unique_ptr<QWidget> window = std::make_unique<QWidget>();
  SnackBarHost* host = new SnackBarHost(window.get());
  testing::MessageLog messages{host};
  explicit Opener(QSize size = {900, 700}) {
    window->resize(size);
    window->show();
  }
};

// Asks whether the label would be visible inside the dialog, so the answer does not depend on the
// dialog itself being on screen. A missing label also gives "<hidden>", so a test that expects
// this value cannot tell an absent label from a hidden one.
QString textOf(const QWidget* dialog, const char* name) {
  auto* label = dialog->findChild<QLabel*>(name);
  return label && label->isVisibleTo(dialog) ? label->text() : QStringLiteral("<hidden>");
}
// Null when the dialog has no push button of that name. The tests use the result unchecked, so the
// names must stay in step with the object names the dialog sets.
QPushButton* button(const QWidget* dialog, const char* name) { return dialog->findChild<QPushButton*>(name); }

TEST(ShareDialog, OnePieceHasNoPagingAndItsCodeDecodesToTheChunk) {
  Opener opener;
  ShareDialog dialog(QStringLiteral("Share Dropnote"), ShareDataString{QStringLiteral("{\"type\":\"dropnote\"}")},
                     std::nullopt, ShareDialogMode::options, opener.window.get());
  dialog.show();
  EXPECT_EQ(button(&dialog, "shareShowQr")->text(), "Show QR Code");
  EXPECT_FALSE(dialog.findChild<QWidget*>("shareWarning")) << "no warning was given";
  QTest::mouseClick(button(&dialog, "shareShowQr"), Qt::LeftButton);
  EXPECT_EQ(dialog.mode(), ShareDialogMode::qrCode);
  EXPECT_FALSE(dialog.findChild<QWidget*>("sharePosition")->isVisibleTo(&dialog));
  EXPECT_FALSE(dialog.findChild<QWidget*>("sharePaging")->isVisibleTo(&dialog));
  const auto decoded = decodeQrImage(dialog.currentImage());
  ASSERT_TRUE(decoded.has_value());
  // The header is compact JSON with a zero-based index, then one '|', then the text unchanged.
  // Type 0 marks a string payload; the binary series further down carries type 1.
  EXPECT_EQ(*decoded, QByteArray("{\"index\":0,\"total\":1,\"type\":0}|{\"type\":\"dropnote\"}"));
}

// The options view is as tall as its own content: no blank space under "Cancel" for the taller
// QR view it shares the dialog with; switching views fits the dialog to each.
TEST(ShareDialog, EachViewGivesTheDialogItsOwnHeight) {
  Opener opener;
  ShareDialog dialog(QStringLiteral("Share Contact"), ShareDataBinary{QByteArray(3000, '\x5a')}, std::nullopt,
                     ShareDialogMode::options, opener.window.get());
  dialog.show();
  // Layout changes are applied through posted events, so the event loop has to run before heights
  // are measured, here and after each switch of view.
  QTest::qWait(20);
  // Maps the button's top edge into dialog coordinates, adds its height to get its bottom edge and
  // takes that from the dialog's height. In a dialog 300 high, a button at y 240 that is 36 high
  // leaves 300 - 276 = 24, inside the limit of 32.
  auto gapBelow = [&](const char* name) {
    QWidget* last = button(&dialog, name);
    return dialog.height() - (last->mapTo(&dialog, QPoint(0, 0)).y() + last->height());
  };
  EXPECT_LE(gapBelow("shareCancel"), 32) << "blank space under Cancel";
  const int optionsHeight = dialog.height();
  QTest::mouseClick(button(&dialog, "shareShowQr"), Qt::LeftButton);
  QTest::qWait(20);
  EXPECT_GT(dialog.height(), optionsHeight + 100) << "the QR view gets the room of its code";
  EXPECT_LE(gapBelow("shareClose"), 32);
  QTest::mouseClick(dialog.findChild<QToolButton*>("shareBack"), Qt::LeftButton);
  QTest::qWait(20);
  EXPECT_EQ(dialog.height(), optionsHeight) << "back in the options, the dialog is as it was";
}

TEST(ShareDialog, PagesThroughASeriesAndTheBackArrowKeepsThePosition) {
  Opener opener;
  // 5001 bytes is one more than the first two pieces hold together, which forces a third piece
  // with a single byte.
  ShareDialog dialog(QStringLiteral("Share Contact Invite"), ShareDataBinary{QByteArray(5001, 'x')},
                     QStringLiteral("This data is confidential. Keep it secret."), ShareDialogMode::options,
                     opener.window.get());
  dialog.show();
  EXPECT_EQ(button(&dialog, "shareShowQr")->text(), "Show QR Codes");
  EXPECT_EQ(textOf(&dialog, "shareWarningText"), "This data is confidential. Keep it secret.");
  dialog.setMode(ShareDialogMode::qrCode);
  auto* previous = dialog.findChild<QToolButton*>("sharePrevious");
  auto* next = dialog.findChild<QToolButton*>("shareNext");
  auto* progress = dialog.findChild<QProgressBar*>("shareProgress");
  EXPECT_EQ(textOf(&dialog, "sharePosition"), "QR Code 1 of 3");
  EXPECT_FALSE(previous->isEnabled());
  EXPECT_TRUE(next->isEnabled());
  // Two steps lead from piece 1 to piece 3, where the bar must be full and the next button
  // disabled, so the pager cannot run past the end.
  QTest::mouseClick(next, Qt::LeftButton);
  QTest::mouseClick(next, Qt::LeftButton);
  EXPECT_EQ(textOf(&dialog, "sharePosition"), "QR Code 3 of 3");
  EXPECT_EQ(progress->value(), progress->maximum());
  EXPECT_FALSE(next->isEnabled());
  const auto last = decodeQrImage(dialog.currentImage());
  ASSERT_TRUE(last.has_value());
  // The header counts from zero while the position line counts from one, so the piece shown as "3
  // of 3" carries index 2.
  EXPECT_TRUE(last->startsWith("{\"index\":2,\"total\":3,\"type\":1}|")) << last->left(40).toStdString();
  // The header holds no '|', so the first one is the separator, and this counts the bytes after
  // it.
  EXPECT_EQ(last->size() - last->indexOf('|') - 1, 1) << "the last piece holds the one remaining byte";

  QTest::mouseClick(dialog.findChild<QToolButton*>("shareBack"), Qt::LeftButton);
  EXPECT_EQ(dialog.mode(), ShareDialogMode::options);
  dialog.setMode(ShareDialogMode::qrCode);
  // The index belongs to the dialog and not to the QR view, so leaving for the options and
  // returning must not reset it to the first piece.
  EXPECT_EQ(dialog.index(), 2);
}

TEST(ShareDialog, CopyClosesAndTellsTheOpenerWhileCopyAllStaysOpen) {
  Opener opener;
  auto* dialog = ShareDialog::openOver(opener.window.get(), QStringLiteral("Share Contact"),
                                       ShareDataBinary{QByteArray("\x01\x02\x03", 3)}, std::nullopt,
                                       ShareDialogMode::options);
  // The dialog may be deleted once it closes, and the guarded pointer then turns null instead of
  // dangling. The check below accepts either outcome, deleted or merely hidden.
  QPointer<ShareDialog> alive(dialog);
  QTest::mouseClick(button(dialog, "shareCopy"), Qt::LeftButton);
  QApplication::processEvents();
  // A binary payload is copied as Base64: the bytes 1, 2, 3 form the six-bit groups 0, 16, 8, 3,
  // which are the letters A, Q, I, D. A string payload, tested below, is copied as it is.
  EXPECT_EQ(QApplication::clipboard()->text(), "AQID");
  EXPECT_FALSE(alive && alive->isVisible());
  EXPECT_EQ(opener.messages.all(), QStringList{"Share data copied to clipboard"});

  setClipboard(QString());
  ShareDialog stays(QStringLiteral("Share Dropnote"), ShareDataString{QStringLiteral("text")}, std::nullopt,
                    ShareDialogMode::qrCode, opener.window.get());
  stays.show();
  QTest::mouseClick(button(&stays, "shareCopyAll"), Qt::LeftButton);
  EXPECT_EQ(QApplication::clipboard()->text(), "text");
  EXPECT_TRUE(stays.isVisible());
  // The first dialog is gone after copying, so its message had to reach the opener's log. This one
  // stays open, and its message is read from the host found for the dialog itself.
  auto* own = SnackBarHost::find(&stays);
  ASSERT_TRUE(own);
  EXPECT_EQ(own->currentText(), "Share data copied to clipboard");
}

// The scale is the largest whole number of pixels per module inside min(0.7 w, 0.5 h) of the
// opener's window, and it follows the window's size; a small code comes with no hint (the window
// is the user's to resize).
TEST(ShareDialog, QrScaleIsTheLargestWholeScaleInsideTheBoundWithoutAHint) {
  Opener opener({900, 700});
  ShareDialog dialog(QStringLiteral("Share Contact"), ShareDataBinary{QByteArray(2500, 'k')}, std::nullopt,
                     ShareDialogMode::qrCode, opener.window.get());
  dialog.show();
  // Builds the symbol of the first piece separately from the dialog, so the expected scale rests
  // on the real module count and not on what the dialog reports.
  const auto symbol = encodeQrSymbol(chunkContent(splitToChunks(ShareData{ShareDataBinary{QByteArray(2500, 'k')}})[0]));
  ASSERT_TRUE(symbol.isSuccess());
  // The quiet zone lies on both sides of the symbol, so it counts twice in the width.
  const int modules = symbol.value().width + 2 * kQrQuietZoneModules;

  struct Case {
    QSize window;
  };
  for (const Case& c : {Case{{900, 700}}, Case{{1600, 1200}}, Case{{400, 300}}, Case{{2400, 1000}}}) {
    opener.window->resize(c.window);
    QApplication::processEvents();
    // In all four cases half the height is the smaller term: 900x700 gives min(630, 350) = 350,
    // and the others give 600, 150 and 500.
    const int bound = static_cast<int>(std::min(0.7 * c.window.width(), 0.5 * c.window.height()));
    ASSERT_EQ(dialog.qrBound(), bound);
    // Integer division keeps whole pixels per module. If the width were 185 modules, a bound of
    // 600 would give 3 and a bound of 150 would give 0, which is raised to 1 so that a code is
    // still drawn.
    const int expected = std::max(1, bound / modules);
    EXPECT_EQ(dialog.currentPixelsPerModule(), expected) << c.window.width() << "x" << c.window.height();
    EXPECT_EQ(dialog.currentImage().width(), modules * expected);
    // The image may exceed the bound only at the minimum scale of 1, when its width equals the
    // module count.
    EXPECT_LE(dialog.currentImage().width(), std::max(bound, modules));
    for (auto* label : dialog.findChildren<QLabel*>()) {
      EXPECT_FALSE(label->text().contains(QStringLiteral("Enlarge"))) << c.window.width() << "x" << c.window.height();
    }
  }
}

// ---- scanner ----

QByteArray content(const QrChunk& chunk) { return chunkContent(chunk); }

// A shown scanner dialog with the camera switched off, so codes arrive only through
// handleDetection or the paste button. The log attaches to the dialog's own host and is therefore
// declared after the dialog.
struct Scanner {
  Opener opener;
  QRScannerDialog dialog{opener.window.get(), /*useCamera=*/false};
  testing::MessageLog log{SnackBarHost::of(&dialog)};
  Scanner() { dialog.show(); }
  // Reading the messages also checks that each one recorded so far was shown for 8000 ms, so any
  // test that calls this verifies the duration too. A mismatch is reported without ending the
  // test.
  QStringList messages() const {
    const QStringList shown = log.all();
    for (auto duration : log.durations()) EXPECT_EQ(duration, std::chrono::milliseconds(8000));
    return shown;
  }
  QString text(const char* name) const { return textOf(&dialog, name); }
  // Waits until the pause flag is clear and the veil is hidden. Detections are dropped during the
  // pause, so a test must call this after an accepted or duplicate code before it injects the next
  // one.
  void waitOutPause() {
    testing::runUntil([this] { return !dialog.isPaused() && !dialog.findChild<QWidget*>("scannerVeil")->isVisible(); },
                      std::chrono::seconds(3));
  }
};

// The scan-or-paste question: the focused entry carries the focus ring round the whole entry,
// clear of its text (a padded entry had the style's ring drawn round the text, through it).
TEST(ChoiceDialog, TheFocusedEntryHasItsRingRoundItNotThroughItsText) {
  Opener opener;
  ChoiceDialog dialog(QStringLiteral("Add Contact"),
                      {{MaterialIcon::QrCodeScanner, QStringLiteral("Scan QR Code")},
                       {MaterialIcon::ContentPaste, QStringLiteral("Paste Contact Data")}},
                      opener.window.get());
  dialog.show();
  QApplication::setActiveWindow(&dialog);
  // Qt gives a widget keyboard focus only in the active window, so without this wait the grabbed
  // image might show no ring at all.
  ASSERT_TRUE(QTest::qWaitForWindowActive(&dialog));
  for (int focused : {0, 1}) {
    dialog.entry(focused)->setFocus(Qt::TabFocusReason);
    const QImage image = dialog.entry(focused)->grab().toImage();
    auto isRing = [&](int x, int y) { return image.pixelColor(x, y) == theme::kFocusRing; };
    // A ring's side is a long run of its colour (the entry's icon, in the same colour, is not).
    auto longestRun = [&](int y) {
      // A pixel of another colour resets the run, so a row reading ring, ring, other, ring, ring,
      // ring gives 3.
      int longest = 0, run = 0;
      for (int x = 0; x < image.width(); ++x) longest = std::max(longest, run = isRing(x, y) ? run + 1 : 0);
      return longest;
    };
    EXPECT_GT(longestRun(0), image.width() / 2) << "entry " << focused << ": no ring along the entry's top";
    EXPECT_GT(longestRun(image.height() - 1), image.width() / 2) << "entry " << focused << ": nor its bottom";
    // The two outermost rows at the top and bottom are left out because the ring's own sides lie
    // there. On the rows between, its left and right sides add only short runs, well under a
    // quarter of the width.
    for (int y = 2; y < image.height() - 2; ++y) {
      EXPECT_LT(longestRun(y), image.width() / 4) << "entry " << focused << ": a ring inside it at row " << y;
    }
    const QImage other = dialog.entry(1 - focused)->grab().toImage();
    EXPECT_NE(other.pixelColor(other.width() / 2, 0), theme::kFocusRing) << "the other entry shows no focus";
  }
}

TEST(QRScannerDialog, WithoutACameraPointsToThePasteEntries) {
  Opener opener;
  QRScannerDialog dialog(opener.window.get());  // offscreen: the system reports no camera
  dialog.show();
  ASSERT_FALSE(dialog.hasCamera());
  auto* panel = dialog.findChild<QWidget*>("scannerNoCamera");
  ASSERT_TRUE(panel && panel->isVisible());
  EXPECT_EQ(textOf(&dialog, "scannerNoCameraTitle"), "No camera found");
  EXPECT_TRUE(textOf(&dialog, "scannerNoCameraText").contains("Paste Contact Data"));
  EXPECT_TRUE(dialog.pasteButton()->isEnabled());
  EXPECT_EQ(textOf(&dialog, "scannerTitle"), "Scan QR Code");
  EXPECT_EQ(textOf(&dialog, "scannerCount"), "<hidden>");
}

TEST(QRScannerDialog, InjectedDetectionsPauseRefuseDuplicatesAndCompleteInAnyOrder) {
  Scanner s;
  // The '|' inside the payload shows that a piece is split at its first separator only and that
  // later ones stay data.
  const ShareDataBinary payload{QByteArray(5000, 'p') + QByteArray("|tail")};
  const auto chunks = splitToChunks(ShareData{payload});
  ASSERT_EQ(chunks.size(), 3u);

  // The last piece comes first. Its header alone tells the dialog the total of 3, which switches
  // the title to the plural and shows the count.
  s.dialog.handleDetection(content(chunks[2]));
  EXPECT_EQ(s.text("scannerTitle"), "Scan QR Codes");
  EXPECT_EQ(s.text("scannerCount"), "Scanned 1 of 3");
  EXPECT_EQ(s.text("scannerStatusText"), "QR code 3 scanned successfully");
  EXPECT_TRUE(s.dialog.isPaused());
  EXPECT_EQ(s.text("scannerVeilText"), "Ready for next QR code...");
  EXPECT_FALSE(s.dialog.pasteButton()->isEnabled());
  s.dialog.handleDetection(content(chunks[0]));
  EXPECT_EQ(s.dialog.collector().currentCount(), 1) << "a detection during the pause is dropped";

  s.waitOutPause();
  EXPECT_EQ(s.text("scannerStatusText"), "<hidden>") << "the status goes with the pause";
  EXPECT_TRUE(s.dialog.pasteButton()->isEnabled());
  // The duplicate is sent after the pause has ended; during the pause it would be dropped before
  // it could be recognised.
  s.dialog.handleDetection(content(chunks[2]));
  EXPECT_EQ(s.text("scannerStatusText"), "QR code 3 already scanned");
  EXPECT_TRUE(s.dialog.isPaused()) << "a duplicate pauses like a good code";
  EXPECT_TRUE(s.messages().isEmpty()) << "a duplicate is no error";

  s.waitOutPause();
  s.dialog.handleDetection(content(chunks[0]));
  s.waitOutPause();
  ASSERT_TRUE(s.dialog.isVisible());
  s.dialog.handleDetection(content(chunks[1]));
  EXPECT_FALSE(s.dialog.isVisible()) << "the last piece closes the dialog";
  ASSERT_TRUE(s.dialog.result().has_value());
  // The pieces arrived in the order 3, 1, 2, so equality with the payload proves that they are
  // joined by index and not by arrival.
  EXPECT_EQ(*s.dialog.result(), ShareData{payload});
}

TEST(QRScannerDialog, RefusalsShowForEightSecondsAndStoreNothing) {
  struct Case {
    const char* name;
    QByteArray first;   // taken first (or empty)
    QByteArray second;  // refused
    QString message;
  };
  // Fixes the expected total at 3 and the type at string, which the last two cases then contradict
  // one at a time.
  const QByteArray text3 = "{\"index\":0,\"total\":3,\"type\":0}|abc";
  const std::vector<Case> cases = {
      {"no separator", {}, "eyJhIjoxfQ==", "Invalid binary QR code format"},
      {"bad header", {}, "{\"index\":0,\"total\":2,\"type\":2}|x", "Error parsing metadata JSON: "},
      {"other total", text3, "{\"index\":1,\"total\":4,\"type\":0}|d",
       "Inconsistent total chunk count: expected 3, got 4"},
      {"mixed types", text3, "{\"index\":1,\"total\":3,\"type\":1}|d",
       "Mixed chunk types detected: expected QrDataType.string, got QrDataType.binary"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh scanner, since a taken piece fixes the total and type for the whole
    // scan and would spill into the next case.
    Scanner s;
    if (!c.first.isEmpty()) {
      s.dialog.handleDetection(c.first);
      // The accepted first piece starts a pause, and without this wait the second would be dropped
      // silently instead of refused.
      s.waitOutPause();
    }
    const int before = s.dialog.collector().currentCount();
    s.dialog.handleDetection(c.second);
    const QStringList messages = s.messages();
    ASSERT_EQ(messages.size(), 1);
    // Only the start is compared, because the JSON case ends with the parser's own detail.
    EXPECT_TRUE(messages[0].startsWith(c.message)) << messages[0].toStdString();
    EXPECT_EQ(s.dialog.collector().currentCount(), before);
    EXPECT_FALSE(s.dialog.isPaused()) << "a refusal does not pause";
  }
}

TEST(QRScannerDialog, PasteTakesOneChunkTextAndCompletesTheScan) {
  {
    Scanner s;
    setClipboard(QStringLiteral("eyJhIjoxfQ=="));
    QTest::mouseClick(s.dialog.pasteButton(), Qt::LeftButton);
    EXPECT_EQ(s.messages(), QStringList{"Invalid QR code format - missing separator"});
    // The header says binary but the clipboard delivers text, so the paste is refused even though
    // this piece would complete the scan.
    setClipboard(QStringLiteral("{\"index\":0,\"total\":1,\"type\":1}|AAAA"));
    QTest::mouseClick(s.dialog.pasteButton(), Qt::LeftButton);
    EXPECT_EQ(s.messages().last(), "Type mismatch: expected binary content for binary chunk");
    EXPECT_EQ(s.dialog.collector().expectedType(), QrDataType::binary) << "the refused header still fixed the type";
  }
  Scanner s;
  // The name contains a '|' as well, so the result matches only if the text is cut at the first
  // one.
  setClipboard(QStringLiteral("{\"index\":0,\"total\":1,\"type\":0}|{\"name\":\"a|b\"}"));
  QTest::mouseClick(s.dialog.pasteButton(), Qt::LeftButton);
  EXPECT_FALSE(s.dialog.isVisible());
  ASSERT_TRUE(s.dialog.result().has_value());
  EXPECT_EQ(*s.dialog.result(), ShareData{ShareDataString{QStringLiteral("{\"name\":\"a|b\"}")}});
}

}  // namespace
}  // namespace fe
