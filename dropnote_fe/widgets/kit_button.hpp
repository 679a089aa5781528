// KitButton: what the kit's own painted buttons (floating action buttons, navigation
// destinations) share: reached by Tab, never taken by a click, a pointing hand, a hover flag for
// their paint, and the keyboard focus ring. The ring shows whenever the button has the focus,
// however it came there (Tab, or back from a dialog the button opened): where the keyboard is
// must always be visible.
#pragma once

#include <QAbstractButton>

class QPainter;
class QRectF;

namespace fe {

class KitButton : public QAbstractButton {
  Q_OBJECT
 public:
  explicit KitButton(QWidget* parent = nullptr);

 protected:
  bool hovered() const { return hovered_; }
  // Draws the focus ring (2 px, theme::kFocusRing) just inside `around` when the button has
  // the focus; nothing otherwise.
  void paintFocusRing(QPainter& painter, const QRectF& around, qreal radius) const;

  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;

 private:
  bool hovered_ = false;
};

}  // namespace fe
