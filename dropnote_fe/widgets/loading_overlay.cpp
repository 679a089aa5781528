#include "widgets/loading_overlay.hpp"

#include "widgets/spinner.hpp"
#include "widgets/theme.hpp"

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
  veil_->setFocusPolicy(Qt::StrongFocus);
  spinner_->setColor(theme::kPrimary);
  auto* veilLayout = new QVBoxLayout(veil_);
  veilLayout->addWidget(spinner_, 0, Qt::AlignCenter);
  veil_->hide();
}

void LoadingOverlay::setLoading(bool loading) {
  if (loading == loading_) return;
  loading_ = loading;
  if (loading) {
    veil_->setGeometry(rect());
    veil_->raise();
    veil_->show();
    if (content_->isAncestorOf(focusWidget())) veil_->setFocus();
  } else {
    veil_->hide();
  }
}

void LoadingOverlay::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  veil_->setGeometry(rect());
}

}  // namespace fe
