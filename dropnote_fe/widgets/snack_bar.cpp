#include "widgets/snack_bar.hpp"

#include "widgets/theme.hpp"

#include <QBoxLayout>
#include <QDialog>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>

namespace fe {
namespace {
constexpr int kMargin = 12;
constexpr int kMaxWidth = 640;
}  // namespace

SnackBarHost::SnackBarHost(QWidget* anchor) : QWidget(anchor), label_(new QLabel(this)) {
  setObjectName(QStringLiteral("snackBar"));
  label_->setObjectName(QStringLiteral("snackBarText"));
  label_->setWordWrap(true);
  label_->setFont(theme::textFont(14));
  QPalette p = label_->palette();
  p.setColor(QPalette::WindowText, theme::kOnSnackBar);
  label_->setPalette(p);
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(16, 14, 16, 14);
  layout->addWidget(label_);
  timer_.setSingleShot(true);
  // A coarse timer may fire 5 % early: a message must stay up for all of its time.
  timer_.setTimerType(Qt::PreciseTimer);
  connect(&timer_, &QTimer::timeout, this, &SnackBarHost::dismiss);
  if (anchor) anchor->installEventFilter(this);
  hide();
}

SnackBarHost* SnackBarHost::find(const QWidget* widget) {
  if (!widget) return nullptr;
  const QWidget* window = widget->window();
  // A dialog is a child object of its parent window, so only a host in the same window counts.
  for (auto* host : window->findChildren<SnackBarHost*>()) {
    if (host->window() == window) return host;
  }
  return nullptr;
}

SnackBarHost* SnackBarHost::of(QWidget* widget) {
  if (!widget) return nullptr;
  if (auto* host = find(widget)) return host;
  QWidget* window = widget->window();
  auto* host = new SnackBarHost(window);
  if (auto* box = qobject_cast<QBoxLayout*>(window->layout()); box && qobject_cast<QDialog*>(window)) {
    host->inline_ = true;
    box->addWidget(host);
    host->hide();
  }
  return host;
}

void SnackBarHost::fitWindow(bool showing) {
  QWidget* window = this->window();
  if (!inline_ || !window || !window->layout()) return;
  if (showing) {
    // The layout makes the dialog taller if the bar needs it.
    window->layout()->activate();
  } else if (heightBefore_ > 0) {
    window->layout()->invalidate();
    window->layout()->activate();
    window->resize(window->width(), std::max(window->minimumSizeHint().height(), heightBefore_));
    heightBefore_ = 0;
  }
}

void SnackBarHost::showMessage(const QString& text, std::chrono::milliseconds duration) {
  if (queue_.size() >= kMaxQueued) queue_.pop_front();
  queue_.push_back({text, duration});
  if (!showing_) showNext();
}

void SnackBarHost::setAnchor(QWidget* anchor) {
  if (!anchor || anchor == parentWidget()) return;
  if (parentWidget()) parentWidget()->removeEventFilter(this);
  releaseStrip();
  const bool wasShowing = showing_;
  setParent(anchor);
  anchor->installEventFilter(this);
  if (wasShowing) {
    place();
    reserveStrip();
    show();
    raise();
  }
}

void SnackBarHost::reserveStrip() {
  QWidget* anchor = parentWidget();
  if (inline_ || !anchor) return;
  if (stripOwner_ != anchor) {
    releaseStrip();
    stripOwner_ = anchor;
    marginsBefore_ = anchor->contentsMargins();
  }
  QMargins margins = marginsBefore_;
  margins.setBottom(margins.bottom() + height() + 2 * kMargin);
  anchor->setContentsMargins(margins);
}

void SnackBarHost::releaseStrip() {
  if (stripOwner_) stripOwner_->setContentsMargins(marginsBefore_);
  stripOwner_ = nullptr;
}

QString SnackBarHost::currentText() const { return showing_ ? label_->text() : QString(); }

void SnackBarHost::showNext() {
  if (queue_.empty()) return;
  Message message = std::move(queue_.front());
  queue_.pop_front();
  label_->setText(message.text);
  currentDuration_ = message.duration;
  showing_ = true;
  place();
  reserveStrip();
  // The height a dialog goes back to once its messages are done (showing the bar may grow it).
  if (inline_ && heightBefore_ == 0 && window()) heightBefore_ = window()->height();
  show();
  raise();
  fitWindow(true);
  timer_.start(message.duration);
  emit messageShown(message.text);
}

void SnackBarHost::dismiss() {
  if (!showing_) return;
  timer_.stop();
  const QString text = label_->text();
  showing_ = false;
  hide();
  releaseStrip();
  fitWindow(false);
  emit messageHidden(text);
  showNext();
}

void SnackBarHost::place() {
  auto* anchor = parentWidget();
  if (!anchor || inline_) return;
  const int width = std::min(kMaxWidth, anchor->width() - 2 * kMargin);
  const int height = layout()->heightForWidth(width) > 0 ? layout()->heightForWidth(width) : sizeHint().height();
  setGeometry((anchor->width() - width) / 2, anchor->height() - height - kMargin, width, height);
}

bool SnackBarHost::eventFilter(QObject* watched, QEvent* event) {
  if (watched == parentWidget()) {
    if (event->type() == QEvent::Resize) {
      place();
      // A narrower anchor may wrap the text onto more lines.
      if (showing_) reserveStrip();
    }
    // Pages added to the anchor later must not cover the bar.
    if (event->type() == QEvent::ChildAdded && showing_) raise();
  }
  return QWidget::eventFilter(watched, event);
}

void SnackBarHost::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QPainterPath path;
  path.addRoundedRect(QRectF(rect()), 6, 6);
  painter.fillPath(path, theme::kSnackBar);
}

void SnackBarHost::mousePressEvent(QMouseEvent*) {
  // A click on the bar dismisses it early, as on other desktop toasts.
  dismiss();
}

void showSnackBar(QWidget* from, const QString& text, std::chrono::milliseconds duration) {
  if (auto* host = SnackBarHost::of(from)) host->showMessage(text, duration);
}

}  // namespace fe
