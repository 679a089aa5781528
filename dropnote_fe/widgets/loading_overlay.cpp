/*
 * Lays the content out to fill the widget and keeps a veil, which is in no layout, sized to cover
 * it. setLoading() shows or hides the veil and puts an application-wide key filter in place for
 * just as long.
 */
#include "widgets/loading_overlay.hpp"

#include "widgets/spinner.hpp"
#include "widgets/theme.hpp"

#include <QApplication>
#include <QEvent>
#include <QPainter>
#include <QVBoxLayout>

namespace fe {
namespace {

class Veil : public QWidget {
 public:
  using QWidget::QWidget;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.fillRect(rect(), QColor(0, 0, 0, 26));
  }
};

}  // namespace

LoadingOverlay::LoadingOverlay(QWidget* content, QWidget* parent)
    : QWidget(parent), content_(content), veil_(new Veil(this)), spinner_(new Spinner(40, 3, veil_)) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(content_);
  veil_->setObjectName(QStringLiteral("loadingVeil"));
  // Lets the veil take the focus from the content.
  veil_->setFocusPolicy(Qt::StrongFocus);
  spinner_->setColor(theme::kPrimary);
  auto* veilLayout = new QVBoxLayout(veil_);
  veilLayout->addWidget(spinner_, 0, Qt::AlignCenter);
  veil_->hide();
}

void LoadingOverlay::setLoading(bool loading) {
  // Calls are not counted: one setLoading(false) undoes several setLoading(true).
  if (loading == loading_) return;
  loading_ = loading;
  if (loading) {
    veil_->setGeometry(rect());
    veil_->raise();
    veil_->show();
    // Moves the focus only if it lies inside the content.
    if (content_->isAncestorOf(focusWidget())) veil_->setFocus();
    // Keys go straight to the focused widget, past any cover: filter them only while it is up.
    qApp->installEventFilter(this);
  } else {
    qApp->removeEventFilter(this);
    veil_->hide();
  }
}

bool LoadingOverlay::eventFilter(QObject* watched, QEvent* event) {
  const auto type = event->type();
  // The filter sees the events of the whole application, so only keys bound for the content or its
  // descendants are dropped; the rest pass.
  if (type == QEvent::KeyPress || type == QEvent::KeyRelease || type == QEvent::ShortcutOverride) {
    auto* widget = qobject_cast<QWidget*>(watched);
    if (widget && (widget == content_ || content_->isAncestorOf(widget))) return true;
  }
  return QWidget::eventFilter(watched, event);
}

void LoadingOverlay::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  veil_->setGeometry(rect());
}

}  // namespace fe
