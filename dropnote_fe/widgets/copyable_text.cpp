/*
 * Draws a one-line text cut in the middle to the width at hand, and pairs it with a button that
 * passes the text to a callback. The label keeps the full string and works out the short form at
 * each paint, so narrowing and widening it again loses nothing. The button reads the label when
 * clicked, so it hands over the latest text set.
 */
#include "widgets/copyable_text.hpp"

#include "widgets/material_icons.hpp"
#include "widgets/theme.hpp"

#include <QHBoxLayout>
#include <QPainter>
#include <QToolButton>

namespace fe {

ElidedLabel::ElidedLabel(const QString& text, QWidget* parent) : QWidget(parent) {
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  setText(text);
}

void ElidedLabel::setText(const QString& text) {
  text_ = text;
  setToolTip(text);
  setAccessibleName(text);
  // The size hint depends on the text, so the layout has to ask again; the repaint is requested
  // separately because the new text may leave the geometry as it was.
  updateGeometry();
  update();
}

QString ElidedLabel::shownText() const { return fontMetrics().elidedText(text_, Qt::ElideMiddle, width()); }

QSize ElidedLabel::sizeHint() const { return {fontMetrics().horizontalAdvance(text_), fontMetrics().height()}; }

// Independent of the text, so a long one cannot force the row wide: if the ellipsis is 13 px wide,
// the label can shrink to 104 px.
QSize ElidedLabel::minimumSizeHint() const { return {fontMetrics().horizontalAdvance(QStringLiteral("…")) * 8, fontMetrics().height()}; }

void ElidedLabel::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setPen(palette().color(QPalette::WindowText));
  painter.drawText(rect(), Qt::AlignVCenter | Qt::AlignLeft, shownText());
}

CopyableText::CopyableText(const QString& text, CopyCallback onCopy, QWidget* parent)
    : QWidget(parent), label_(new ElidedLabel(text, this)), button_(new QToolButton(this)), onCopy_(std::move(onCopy)) {
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(4);
  label_->setObjectName(QStringLiteral("copyableTextValue"));
  QFont mono = label_->font();
  mono.setFamily(QStringLiteral("DejaVu Sans Mono"));
  // The hint lets Qt pick another fixed-width font where the named family is not installed.
  mono.setStyleHint(QFont::Monospace);
  mono.setPixelSize(13);
  label_->setFont(mono);
  QPalette p = label_->palette();
  p.setColor(QPalette::WindowText, theme::kOnSurfaceVariant);
  label_->setPalette(p);
  button_->setObjectName(QStringLiteral("copyButton"));
  button_->setIcon(makeIcon(MaterialIcon::ContentCopy, theme::kOnSurfaceVariant, 16));
  button_->setIconSize(QSize(16, 16));
  button_->setAutoRaise(true);
  button_->setToolTip(tr("Copy"));
  button_->setAccessibleName(tr("Copy"));
  button_->setCursor(Qt::PointingHandCursor);
  layout->addWidget(label_, 1);
  layout->addWidget(button_);
  connect(button_, &QToolButton::clicked, this, [this] {
    // This class does not touch the clipboard itself; copying is up to the callback, and without
    // one a click does nothing.
    if (onCopy_) onCopy_(label_->text());
  });
}

QString CopyableText::text() const { return label_->text(); }
void CopyableText::setText(const QString& text) { label_->setText(text); }

}  // namespace fe
