/*
 * Turns one payload into a text for the clipboard and a list of chunks for QR codes, both made
 * once in the constructor, and shows them in two stacked pages. Changing the mode, the index or
 * the size of the opener's window leads to showCode(), which takes the current chunk's symbol from
 * the cache, or encodes it, and draws it to fit the present bound. The dialog is then resized and
 * recentred where the page or the window changed, but not on mere paging.
 */
#include "widgets/share/share_dialog.hpp"

#include "widgets/share/ui_helpers.hpp"
#include "widgets/snack_bar.hpp"

#include <QClipboard>
#include <QEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QProgressBar>
#include <QScreen>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace fe {
namespace {
const QString kCopied = QStringLiteral("Share data copied to clipboard");
}

// Members are initialised in the order the class declares them, and the text and chunks are both
// computed from payload_, so payload_ must stay declared before them. The views come after, as
// they ask for the number of chunks while being built.
ShareDialog::ShareDialog(QString title, ShareData payload, std::optional<QString> warning, ShareDialogMode mode,
                         QWidget* parent)
    : QDialog(parent),
      title_(std::move(title)),
      payload_(std::move(payload)),
      sharable_(sharableString(payload_)),
      chunks_(splitToChunks(payload_)),
      mode_(mode),
      bounds_(parent ? parent->window() : nullptr),
      views_(new QStackedWidget(this)) {
  setObjectName(QStringLiteral("shareDialog"));
  setWindowTitle(title_);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(views_);
  views_->addWidget(buildOptionsView(warning));
  views_->addWidget(buildQrView());
  // Lets eventFilter() see the window's resizes. Without a parent there is no window to follow,
  // and qrBound() falls back on the screen.
  if (bounds_) bounds_->installEventFilter(this);
  // Needs both pages in place: it selects by page index and, in QR mode, writes at once to the
  // labels and buttons that buildQrView() made.
  setMode(mode_);
}

ShareDialog* ShareDialog::openOver(QWidget* parent, const QString& title, ShareData payload,
                               std::optional<QString> warning, ShareDialogMode mode) {
  auto* dialog = new ShareDialog(title, std::move(payload), std::move(warning), mode, parent);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->open();
  return dialog;
}

QWidget* ShareDialog::buildOptionsView(const std::optional<QString>& warning) {
  auto* view = new QWidget;
  view->setObjectName(QStringLiteral("shareOptions"));
  auto* layout = new QVBoxLayout(view);
  auto* title = ui::label(title_, 22, QFont::Medium);
  title->setObjectName(QStringLiteral("shareTitle"));
  title->setAlignment(Qt::AlignCenter);
  layout->addWidget(title);
  if (warning) {
    auto* box = new QFrame;
    box->setObjectName(QStringLiteral("shareWarning"));
    box->setStyleSheet(QStringLiteral("#shareWarning { background: %1; border: 1px solid %2; border-radius: 8px; }")
                           .arg(theme::kWarningContainer.name(), theme::kWarning.name()));
    auto* row = new QHBoxLayout(box);
    row->addWidget(new IconLabel(MaterialIcon::Warning, theme::kWarning, 24));
    auto* text = ui::label(*warning, 14, QFont::Bold, theme::kOnWarningContainer);
    text->setObjectName(QStringLiteral("shareWarningText"));
    text->setWordWrap(true);
    row->addWidget(text, 1);
    layout->addWidget(box);
  }
  auto* copy = ui::textButton(QStringLiteral("Copy to Clipboard"), MaterialIcon::ContentCopy);
  copy->setObjectName(QStringLiteral("shareCopy"));
  connect(copy, &QPushButton::clicked, this, &ShareDialog::copyAndClose);
  layout->addWidget(copy);
  auto* showQr = ui::textButton(hasMultipleChunks() ? QStringLiteral("Show QR Codes") : QStringLiteral("Show QR Code"),
                                MaterialIcon::QrCode);
  showQr->setObjectName(QStringLiteral("shareShowQr"));
  connect(showQr, &QPushButton::clicked, this, [this] { setMode(ShareDialogMode::qrCode); });
  layout->addWidget(showQr);
  auto* cancel = ui::textButton(QStringLiteral("Cancel"));
  cancel->setObjectName(QStringLiteral("shareCancel"));
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  layout->addWidget(cancel);
  layout->addStretch(1);
  return view;
}

QWidget* ShareDialog::buildQrView() {
  auto* view = new QWidget;
  view->setObjectName(QStringLiteral("shareQrView"));
  auto* layout = new QVBoxLayout(view);
  auto* header = new QHBoxLayout;
  auto* back = ui::iconButton(MaterialIcon::ArrowBack, QStringLiteral("Back"));
  back->setObjectName(QStringLiteral("shareBack"));
  connect(back, &QToolButton::clicked, this, [this] { setMode(ShareDialogMode::options); });
  header->addWidget(back);
  auto* title = ui::label(title_, 18, QFont::Medium);
  title->setAlignment(Qt::AlignCenter);
  header->addWidget(title, 1);
  auto* close = ui::iconButton(MaterialIcon::Close, QStringLiteral("Close"));
  close->setObjectName(QStringLiteral("shareCloseIcon"));
  connect(close, &QToolButton::clicked, this, &QDialog::reject);
  header->addWidget(close);
  layout->addLayout(header);

  position_ = ui::label({}, 14);
  position_->setObjectName(QStringLiteral("sharePosition"));
  position_->setAlignment(Qt::AlignCenter);
  position_->setVisible(hasMultipleChunks());
  layout->addWidget(position_);

  code_ = new QLabel;
  code_->setObjectName(QStringLiteral("shareQrImage"));
  code_->setAlignment(Qt::AlignCenter);
  layout->addWidget(code_, 1, Qt::AlignCenter);

  auto* paging = new QWidget;
  paging->setObjectName(QStringLiteral("sharePaging"));
  auto* row = new QHBoxLayout(paging);
  previous_ = ui::iconButton(MaterialIcon::ChevronLeft, QStringLiteral("Previous"));
  previous_->setObjectName(QStringLiteral("sharePrevious"));
  connect(previous_, &QToolButton::clicked, this, [this] { setIndex(index_ - 1); });
  row->addWidget(previous_);
  progress_ = new QProgressBar;
  progress_->setObjectName(QStringLiteral("shareProgress"));
  progress_->setTextVisible(false);
  progress_->setMaximumHeight(6);
  // With no chunks the range would be 0 to 0, which QProgressBar shows as a busy animation; the
  // maximum of 1 avoids that.
  progress_->setRange(0, std::max(1, chunkCount()));
  row->addWidget(progress_, 1);
  next_ = ui::iconButton(MaterialIcon::ChevronRight, QStringLiteral("Next"));
  next_->setObjectName(QStringLiteral("shareNext"));
  connect(next_, &QToolButton::clicked, this, [this] { setIndex(index_ + 1); });
  row->addWidget(next_);
  paging->setVisible(hasMultipleChunks());
  layout->addWidget(paging);

  auto* buttons = new QHBoxLayout;
  auto* copyAll = ui::textButton(QStringLiteral("Copy All"), MaterialIcon::ContentCopy);
  copyAll->setObjectName(QStringLiteral("shareCopyAll"));
  connect(copyAll, &QPushButton::clicked, this, &ShareDialog::copyAll);
  buttons->addWidget(copyAll);
  auto* closeButton = ui::textButton(QStringLiteral("Close"));
  closeButton->setObjectName(QStringLiteral("shareClose"));
  connect(closeButton, &QPushButton::clicked, this, &QDialog::reject);
  buttons->addWidget(closeButton);
  layout->addLayout(buttons);
  return view;
}

void ShareDialog::setMode(ShareDialogMode mode) {
  mode_ = mode;
  // The page numbers follow the order of the addWidget calls in the constructor: options first,
  // then the QR view.
  const int shown = mode == ShareDialogMode::options ? 0 : 1;
  // The dialog takes the size of the view it shows: a stack sizes itself for its largest page,
  // and left so the options would stand over the QR view's height of blank space.
  for (int i = 0; i < views_->count(); ++i) {
    // A page with the Ignored policy adds nothing to the stack's size hint, so adjustSize() sees
    // just the page on show. The policies are set anew on each change because the pages swap
    // roles.
    const auto policy = i == shown ? QSizePolicy::Preferred : QSizePolicy::Ignored;
    views_->widget(i)->setSizePolicy(policy, policy);
  }
  views_->setCurrentIndex(shown);
  // Drawn before the fit, since the code's fixed size decides how large the dialog becomes. In
  // options mode nothing is encoded at all.
  if (mode == ShareDialogMode::qrCode) showCode();
  fitAndCentre();
}

void ShareDialog::fitAndCentre() {
  adjustSize();
  // The QR view is much taller than the options: keep the dialog over the middle of its window.
  // Once the new size has settled.
  QTimer::singleShot(0, this, [this] {
    // A window centred on (600, 400) and a dialog of 400 × 500 give a top left corner of (400,
    // 150). The checks are made when the timer fires, as the window may be gone by then or the
    // dialog not yet shown.
    if (bounds_ && isVisible()) move(bounds_->geometry().center() - QPoint(width() / 2, height() / 2));
  });
}

void ShareDialog::setIndex(int index) {
  // An index out of range is ignored, not clamped, which keeps index_ valid for symbolAt()
  // whenever there are chunks. With none, every index is refused and index_ stays 0.
  if (index < 0 || index >= chunkCount()) return;
  index_ = index;
  // In options mode the index is only remembered; setMode() draws it when the QR view opens.
  if (mode_ == ShareDialogMode::qrCode) showCode();
}

int ShareDialog::qrBound() const {
  QSize size;
  if (bounds_) {
    size = bounds_->size();
  } else if (const QScreen* screen = this->screen()) {
    size = screen->availableSize();
  }
  // A window of 1000 × 800 gives min(700, 400) = 400, and one of 600 × 1000 gives min(420, 500) =
  // 420. With neither window nor screen the size is Qt's invalid -1 × -1 and the result is 0,
  // which showCode() raises to 1.
  return static_cast<int>(std::min(0.7 * size.width(), 0.5 * size.height()));
}

// Encodes on first use and keeps the outcome, failures included, so a chunk that could not be
// encoded is not tried again. The reference stays good while other symbols are added, as a
// std::map does not move its elements. The index is not checked here and must be within the
// chunks.
const Result<QrSymbol, QrEncodeError>& ShareDialog::symbolAt(int index) {
  auto found = symbols_.find(index);
  if (found == symbols_.end()) {
    found = symbols_.emplace(index, encodeQrSymbol(chunkContent(chunks_[static_cast<std::size_t>(index)]))).first;
  }
  return found->second;
}

void ShareDialog::showCode() {
  const int count = chunkCount();
  // Leaves before index_ is used, since index 0 has no chunk behind it in an empty list.
  if (count == 0) {
    code_->setText(QStringLiteral("Nothing to share"));
    return;
  }
  position_->setText(QStringLiteral("QR Code %1 of %2").arg(index_ + 1).arg(count));
  progress_->setValue(index_ + 1);
  previous_->setEnabled(index_ > 0);
  next_->setEnabled(index_ < count - 1);

  const auto& symbol = symbolAt(index_);
  if (symbol.isFailure()) {
    // The image and scale of the code shown before are cleared, so the accessors do not go on
    // reporting them beside an error text.
    currentImage_ = QImage();
    pixelsPerModule_ = 0;
    code_->setPixmap({});
    code_->setText(qrEncodeErrorText(symbol.error()));
    return;
  }
  const int bound = std::max(1, qrBound());
  // Only this scale and the image depend on the window. After a resize the symbol comes from the
  // cache and is drawn again at the new scale.
  pixelsPerModule_ = qrPixelsPerModule(symbol.value(), bound);
  currentImage_ = renderQrSymbol(symbol.value(), pixelsPerModule_);
  code_->setPixmap(QPixmap::fromImage(currentImage_));
  // The label takes the image's exact size, so the fitAndCentre() that follows a mode change or a
  // resize can size the dialog round it.
  code_->setFixedSize(currentImage_.size());
}

bool ShareDialog::eventFilter(QObject* watched, QEvent* event) {
  // Resizes in options mode are skipped because setMode() measures the window afresh when it opens
  // the QR view. The event is only watched: it goes on to the base class, and the window still
  // handles it.
  if (watched == bounds_ && event->type() == QEvent::Resize && mode_ == ShareDialogMode::qrCode) {
    showCode();
    fitAndCentre();
  }
  return QDialog::eventFilter(watched, event);
}

void ShareDialog::copyAndClose() {
  QGuiApplication::clipboard()->setText(sharable_);
  // Taken before reject(), which ends the dialog and runs whatever is connected to its end; the
  // guarded pointer turns null if the opener is destroyed on the way. The message goes over the
  // opener because this dialog is closing, while copyAll() shows it in the dialog, which stays
  // open.
  QPointer<QWidget> opener = parentWidget();
  reject();
  if (opener) showSnackBar(opener, kCopied);
}

void ShareDialog::copyAll() {
  QGuiApplication::clipboard()->setText(sharable_);
  showSnackBar(this, kCopied);
}

}  // namespace fe
