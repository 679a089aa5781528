/*
 * Keeps the hover flag current and asks for a repaint whenever hover or focus changes, so a
 * subclass's paint can rely on hovered() and paintFocusRing() for the present state.
 */
#include "widgets/kit_button.hpp"

#include "widgets/theme.hpp"

#include <QPainter>

namespace fe {

KitButton::KitButton(QWidget* parent) : QAbstractButton(parent) {
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::TabFocus);
}

void KitButton::paintFocusRing(QPainter& painter, const QRectF& around, qreal radius) const {
  if (!hasFocus()) return;
  constexpr qreal kWidth = 2;
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setBrush(Qt::NoBrush);
  painter.setPen(QPen(theme::kFocusRing, kWidth));
  // A pen straddles its path: moving the path in by 1 px keeps the whole 2 px stroke inside
  // `around`, and the radius shrinks alike.
  const qreal inset = kWidth / 2;
  painter.drawRoundedRect(around.adjusted(inset, inset, -inset, -inset), radius - inset, radius - inset);
  painter.restore();
}

void KitButton::enterEvent(QEnterEvent* event) {
  hovered_ = true;
  update();
  QAbstractButton::enterEvent(event);
}

void KitButton::leaveEvent(QEvent* event) {
  hovered_ = false;
  update();
  QAbstractButton::leaveEvent(event);
}

void KitButton::focusInEvent(QFocusEvent* event) {
  update();
  QAbstractButton::focusInEvent(event);
}

void KitButton::focusOutEvent(QFocusEvent* event) {
  update();
  QAbstractButton::focusOutEvent(event);
}

}  // namespace fe
