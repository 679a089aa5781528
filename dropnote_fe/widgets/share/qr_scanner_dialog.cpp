/*
 * Lays out the scanner and feeds two inputs, camera detections and clipboard text, through the
 * same path: both are dropped while a pause runs or once a payload is in, then go to the
 * collector, whose outcome handle() acts on. The widgets keep no state of their own: refresh()
 * redraws them from the collector after each outcome and when the pause timer runs out. A
 * completed outcome fills the result and accepts the dialog, and closing by either way passes
 * through done(), which stops the camera and the timer before the callback hears of the end.
 */
#include "widgets/share/qr_scanner_dialog.hpp"

#include "widgets/share/camera_scanner.hpp"
#include "widgets/share/choice_dialog.hpp"
#include "widgets/share/ui_helpers.hpp"
#include "widgets/snack_bar.hpp"

#include <QClipboard>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QPointer>
#include <QProgressBar>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <chrono>

namespace fe {
namespace {
constexpr int kContentWidth = 300;
constexpr int kContentHeight = 400;
constexpr int kContentMinHeight = 260;

// The panel, and its content, which gives way to the pause veil.
std::pair<QWidget*, QWidget*> noCameraPanel() {
  auto* panel = new QWidget;
  panel->setObjectName(QStringLiteral("scannerNoCamera"));
  panel->setAttribute(Qt::WA_StyledBackground);
  auto* outer = new QVBoxLayout(panel);
  // The icon and texts sit in a widget of their own so that refresh() can hide them under the veil
  // while the panel keeps its background and its place in the layout.
  auto* content = new QWidget;
  outer->addWidget(content);
  auto* layout = new QVBoxLayout(content);
  layout->addStretch(1);
  layout->addWidget(new IconLabel(MaterialIcon::NoPhotography, theme::kNeutral, 40), 0, Qt::AlignHCenter);
  auto* heading = ui::label(QStringLiteral("No camera found"), 15, QFont::Medium);
  heading->setObjectName(QStringLiteral("scannerNoCameraTitle"));
  heading->setAlignment(Qt::AlignCenter);
  layout->addWidget(heading);
  auto* text = ui::label(QStringLiteral("To go on without a camera: on the other device choose \"Copy to "
                                        "Clipboard\", then cancel this scan and use \"Paste Contact Data\" or "
                                        "\"Paste Invite Data\" instead.\n\n\"Paste\" below takes the text of "
                                        "one QR code at a time."),
                         12, QFont::Normal, theme::kOnSurfaceVariant);
  text->setObjectName(QStringLiteral("scannerNoCameraText"));
  text->setWordWrap(true);
  text->setAlignment(Qt::AlignCenter);
  layout->addWidget(text);
  layout->addStretch(1);
  panel->setStyleSheet(QStringLiteral("#scannerNoCamera { background: %1; border-radius: 12px; }")
                           .arg(theme::kCameraPanel.name()));
  return {panel, content};
}
}  // namespace

QRScannerDialog::QRScannerDialog(QWidget* parent, bool useCamera) : QDialog(parent) {
  setObjectName(QStringLiteral("qrScannerDialog"));
  setWindowTitle(QStringLiteral("Scan QR Code"));
  auto* outer = new QVBoxLayout(this);
  auto* content = new QWidget;
  // 300 × 400 where the window has the room; in a smaller one the camera area gives way.
  content->setFixedWidth(kContentWidth);
  content->setMinimumHeight(kContentMinHeight);
  content->setMaximumHeight(kContentHeight);
  outer->addWidget(content);
  auto* layout = new QVBoxLayout(content);
  layout->setContentsMargins(0, 0, 0, 0);

  title_ = ui::label({}, 18, QFont::Medium);
  title_->setObjectName(QStringLiteral("scannerTitle"));
  layout->addWidget(title_);
  count_ = ui::label({}, 13);
  count_->setObjectName(QStringLiteral("scannerCount"));
  layout->addWidget(count_);
  progress_ = new QProgressBar;
  progress_->setObjectName(QStringLiteral("scannerProgress"));
  progress_->setTextVisible(false);
  progress_->setMaximumHeight(6);
  layout->addWidget(progress_);

  statusBox_ = new QWidget;
  statusBox_->setObjectName(QStringLiteral("scannerStatus"));
  statusBox_->setAttribute(Qt::WA_StyledBackground);
  auto* statusRow = new QHBoxLayout(statusBox_);
  statusIcon_ = new IconLabel(MaterialIcon::CheckCircle, theme::kSuccess, 18);
  statusRow->addStretch(1);
  statusRow->addWidget(statusIcon_);
  status_ = ui::label({}, 13);
  status_->setObjectName(QStringLiteral("scannerStatusText"));
  statusRow->addWidget(status_);
  statusRow->addStretch(1);
  layout->addWidget(statusBox_);

  // The camera area with the pause veil laid over it in the same grid cell.
  auto* cameraHolder = new QWidget;
  auto* grid = new QGridLayout(cameraHolder);
  grid->setContentsMargins(0, 0, 0, 0);
  cameraArea_ = new QStackedWidget;
  cameraArea_->setObjectName(QStringLiteral("scannerCameraArea"));
  if (useCamera && CameraScanner::cameraAvailable()) {
    camera_ = new CameraScanner(this);
    if (QWidget* view = camera_->view(cameraArea_)) {
      cameraArea_->addWidget(view);
      connect(camera_, &CameraScanner::detected, this, &QRScannerDialog::handleDetection);
    } else {
      // Without a view there is nothing to scan with. The pointer is cleared too, because the rest
      // of the class, hasCamera() included, takes a non-null camera_ to mean a working camera, and
      // the panel below is built only when it is null.
      delete camera_;
      camera_ = nullptr;
    }
  }
  if (!camera_) {
    // This content is the panel's inner widget and hides the outer variable of that name only
    // within this block; the size calculation at the end uses the outer one.
    auto [panel, content] = noCameraPanel();
    noCameraContent_ = content;
    cameraArea_->addWidget(panel);
  }
  grid->addWidget(cameraArea_, 0, 0);
  veil_ = new QWidget;
  veil_->setObjectName(QStringLiteral("scannerVeil"));
  veil_->setAttribute(Qt::WA_StyledBackground);
  // The HexArgb form keeps the scrim's alpha; the plain name() used for the other colours gives
  // only red, green and blue.
  veil_->setStyleSheet(QStringLiteral("#scannerVeil { background: %1; border-radius: 12px; }")
                           .arg(theme::kScrim.name(QColor::HexArgb)));
  auto* veilLayout = new QVBoxLayout(veil_);
  veilLayout->addStretch(1);
  veilLayout->addWidget(new IconLabel(MaterialIcon::HourglassEmpty, Qt::white, 40), 0, Qt::AlignHCenter);
  veilText_ = ui::label({}, 14, QFont::Medium, QColor(Qt::white));
  veilText_->setObjectName(QStringLiteral("scannerVeilText"));
  veilText_->setAlignment(Qt::AlignCenter);
  veilLayout->addWidget(veilText_);
  veilLayout->addStretch(1);
  // Added after the camera area, so it is stacked above it. Swapping the two calls would put the
  // veil underneath.
  grid->addWidget(veil_, 0, 0);
  layout->addWidget(cameraHolder, 1);

  auto* buttons = new QHBoxLayout;
  paste_ = ui::textButton(QStringLiteral("Paste"), MaterialIcon::ContentPaste);
  paste_->setObjectName(QStringLiteral("scannerPaste"));
  connect(paste_, &QPushButton::clicked, this, &QRScannerDialog::paste);
  buttons->addWidget(paste_);
  auto* cancel = ui::textButton(QStringLiteral("Cancel"));
  cancel->setObjectName(QStringLiteral("scannerCancel"));
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  buttons->addWidget(cancel);
  layout->addLayout(buttons);

  pauseEnd_.setSingleShot(true);
  connect(&pauseEnd_, &QTimer::timeout, this, [this] {
    // The collector's clock decides; a timer that fires a little early waits for the rest.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(collector_.pauseRemaining());
    if (left.count() > 0) {
      pauseEnd_.start(left);
      return;
    }
    refresh();
  });
  // The first refresh comes before the measuring below, since the rows it hides (count, progress,
  // status) would otherwise count towards the size hints.
  refresh();
  // What the dialog needs around its content, such as the layout's margins. With hints of 320 for
  // the dialog and 298 for the content it is 22, and the dialog opens 422 high, giving the content
  // its full 400.
  const int chrome = sizeHint().height() - content->sizeHint().height();
  resize(sizeHint().width(), chrome + kContentHeight);
  // Started last, when the widgets that a detection makes refresh() write to all exist.
  if (camera_) camera_->start();
}

QRScannerDialog::~QRScannerDialog() {
  // Covers a dialog destroyed without going through done(). After an ordinary close this is a
  // second call, so stop() has to put up with being repeated.
  if (camera_) camera_->stop();
}

void QRScannerDialog::scanOrPaste(QWidget* page, const QString& title, const QString& pasteLabel,
                                  std::function<void(std::optional<ShareData>)> scanned, std::function<void()> paste) {
  QPointer<QWidget> guard(page);
  // Asked anew before each callback, because the page can be destroyed or left while either dialog
  // is open. The guard turns null on destruction, and its test comes first so that isVisible() is
  // not called on a dead page.
  auto shown = [guard] { return guard && guard->isVisible(); };
  ChoiceDialog::openOver(
      page->window(), title,
      {{MaterialIcon::QrCodeScanner, QStringLiteral("Scan QR Code")}, {MaterialIcon::ContentPaste, pasteLabel}},
      [guard, shown, scanned = std::move(scanned), paste = std::move(paste)](std::optional<int> choice) {
        // Dismissing the choice runs neither callback, whereas cancelling the scanner later does
        // run `scanned`, with an empty payload.
        if (!choice || !shown()) return;
        // Indices follow the order of the entries above: 0 is the scan, 1 the paste. Reordering
        // the list means changing this test.
        if (*choice != 0) {
          paste();
          return;
        }
        openOver(guard->window(), [shown, scanned](std::optional<ShareData> payload) {
          if (shown()) scanned(payload);
        });
      });
}

QRScannerDialog* QRScannerDialog::openOver(QWidget* parent, std::function<void(std::optional<ShareData>)> done) {
  auto* dialog = new QRScannerDialog(parent);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  // result() here is this class's own optional payload, which hides QDialog's integer of the same
  // name; the integer that finished carries is ignored. After a cancel the optional is empty,
  // which is how the callback learns that nothing was scanned.
  QObject::connect(dialog, &QDialog::finished, parent, [dialog, done = std::move(done)](int) {
    if (done) done(dialog->result());
  });
  dialog->open();
  return dialog;
}

void QRScannerDialog::done(int result) {
  // The capture runs only while the dialog is open.
  if (camera_) camera_->stop();
  // Stopped along with the camera so that no pause end redraws a dialog that has closed.
  pauseEnd_.stop();
  QDialog::done(result);
}

void QRScannerDialog::handleDetection(const QByteArray& content) {
  // The camera keeps running through a pause and may well see the same code again; those readings
  // are dropped before the collector, so they neither count as duplicates nor lengthen the pause.
  if (result_ || collector_.isPaused()) return;
  handle(collector_.processBytes(content));
}

void QRScannerDialog::paste() {
  if (result_ || collector_.isPaused()) return;
  const QString text = QGuiApplication::clipboard()->text();
  // A clipboard without text, one holding only an image for example, does nothing, not even a
  // refusal message.
  if (text.isEmpty() || !isVisible()) return;
  handle(collector_.processText(text));
}

void QRScannerDialog::handle(const QrChunkCollector::Outcome& outcome) {
  std::visit(
      [this](const auto& o) {
        using O = std::decay_t<decltype(o)>;
        // Each kind of outcome is told apart at compile time. A refusal only shows its message and
        // starts no pause, so the next code can be tried at once; a kind not named in these
        // branches passes through with just the refresh below.
        if constexpr (std::is_same_v<O, QrChunkCollector::Refused>) {
          showSnackBar(this, o.message, QrChunkCollector::kRefusalMessageDuration);
        } else if constexpr (std::is_same_v<O, QrChunkCollector::Stored> ||
                             std::is_same_v<O, QrChunkCollector::Duplicate>) {
          // This timer is what lifts the veil again: input is dropped during the pause, so no
          // other outcome would bring a refresh() once it is over.
          pauseEnd_.start(QrChunkCollector::kPauseDuration);
        } else if constexpr (std::is_same_v<O, QrChunkCollector::Completed>) {
          result_ = o.payload;
        }
      },
      outcome);
  refresh();
  // Accepting is the last step, because it closes the dialog and runs the opener's callback from
  // inside this call.
  if (result_) accept();
}

void QRScannerDialog::refresh() {
  const int total = collector_.expectedTotal();
  const int taken = collector_.currentCount();
  // The total is 0 until it is known, so the title starts in the singular and the count and
  // progress rows stay hidden.
  title_->setText(total >= 2 ? QStringLiteral("Scan QR Codes") : QStringLiteral("Scan QR Code"));
  count_->setVisible(total > 0);
  progress_->setVisible(total > 0);
  if (total > 0) {
    count_->setText(QStringLiteral("Scanned %1 of %2").arg(taken).arg(total));
    progress_->setRange(0, total);
    // QProgressBar ignores a value beyond its maximum, so a count above the total is capped to
    // show a full bar.
    progress_->setValue(std::min(taken, total));
  }
  const bool paused = collector_.isPaused();
  const auto status = collector_.statusMessage();
  statusBox_->setVisible(status.has_value());
  if (status) {
    status_->setText(*status);
    statusIcon_->setIcon(paused ? MaterialIcon::HourglassEmpty : MaterialIcon::CheckCircle,
                         paused ? theme::kOnWarningContainer : theme::kSuccess);
    statusBox_->setStyleSheet(QStringLiteral("#scannerStatus { background: %1; border-radius: 8px; }")
                                  .arg((paused ? theme::kWarningContainer : theme::kSuccessContainer).name()));
  }
  veil_->setVisible(paused);
  if (noCameraContent_) noCameraContent_->setVisible(!paused);
  // With 2 of 3 pieces taken the veil asks for the next code; with 3 of 3 it speaks of the final
  // one.
  veilText_->setText(taken < total ? QStringLiteral("Ready for next QR code...")
                                   : QStringLiteral("Processing final QR code..."));
  // Disabling the button only shows the pause; paste() tests for it again, since it is public and
  // can be called without the button.
  paste_->setEnabled(!paused);
}

}  // namespace fe
