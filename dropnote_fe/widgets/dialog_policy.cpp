#include "widgets/dialog_policy.hpp"

#include "widgets/theme.hpp"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QFileDialog>
#include <QKeyEvent>
#include <QLayout>
#include <QLineEdit>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QTextEdit>
#include <QTimer>

namespace fe {
namespace {

constexpr const char* kPrepared = "dropnoteDialogPrepared";

bool isTextField(const QWidget* widget) {
  return qobject_cast<const QLineEdit*>(widget) || qobject_cast<const QPlainTextEdit*>(widget) ||
         qobject_cast<const QTextEdit*>(widget);
}

bool governed(const QDialog* dialog) { return !qobject_cast<const QFileDialog*>(dialog); }

QWidget* ownerWindow(const QDialog* dialog) {
  QWidget* parent = dialog->parentWidget();
  return parent ? parent->window() : nullptr;
}

// Keeps one dialog in place as it and its window change. It holds the dialog as a QWidget: while
// the dialog is being destroyed, events still arrive here when it is no longer a QDialog.
class Placement : public QObject {
 public:
  Placement(QDialog* dialog, QWidget* owner) : QObject(dialog), dialog_(dialog), owner_(owner) {
    dialog->installEventFilter(this);
    owner->installEventFilter(this);
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    auto* dialog = qobject_cast<QDialog*>(dialog_.data());
    if (!dialog) return false;
    switch (event->type()) {
      case QEvent::Resize:
      case QEvent::Move:
      case QEvent::Show:
        if (watched == owner_.data() || (watched == dialog && event->type() != QEvent::Move)) DialogPolicy::place(dialog);
        break;
      case QEvent::LayoutRequest:
        // A view that grows (the share dialog's QR codes) is placed again once its size settled.
        if (watched == dialog) {
          QTimer::singleShot(0, this, [this] {
            if (auto* d = qobject_cast<QDialog*>(dialog_.data())) DialogPolicy::place(d);
          });
        }
        break;
      case QEvent::Paint:
        if (watched == dialog) {
          // Before the dialog's own painting (it paints nothing; its children keep inside the margins).
          QPainter painter(dialog);
          painter.setPen(QPen(theme::kControlOutline, DialogPolicy::kEdgeWidth));
          const int inset = DialogPolicy::kEdgeWidth / 2;
          painter.drawRect(dialog->rect().adjusted(inset, inset, -inset, -inset));
        }
        break;
      default:
        break;
    }
    return false;
  }

 private:
  QPointer<QWidget> dialog_;
  QPointer<QWidget> owner_;
};

QWidget* firstTextField(QDialog* dialog) {
  // Focus order from the dialog itself.
  QWidget* start = dialog;
  for (QWidget* w = start->nextInFocusChain(); w && w != start; w = w->nextInFocusChain()) {
    if (isTextField(w) && w->isVisibleTo(dialog) && w->isEnabled() && (w->focusPolicy() & Qt::TabFocus) &&
        dialog->isAncestorOf(w)) {
      return w;
    }
  }
  return nullptr;
}

}  // namespace

void DialogPolicy::install(QApplication& app) { app.installEventFilter(new DialogPolicy(&app)); }

void DialogPolicy::place(QDialog* dialog) {
  QWidget* owner = ownerWindow(dialog);
  if (!owner || !dialog->isVisible()) return;
  const QRect area = owner->geometry();
  const QSize room(std::max(1, area.width() - 2 * kWindowMargin), std::max(1, area.height() - 2 * kWindowMargin));
  if (dialog->maximumSize() != room) dialog->setMaximumSize(room);
  QSize size = dialog->size().boundedTo(room);
  if (size != dialog->size()) dialog->resize(size);
  QPoint topLeft = area.center() - QPoint(size.width() / 2, size.height() / 2);
  // Inside the window: a dialog larger than the room is held at its top-left corner.
  topLeft.setX(std::clamp(topLeft.x(), area.left(), std::max(area.left(), area.right() + 1 - size.width())));
  topLeft.setY(std::clamp(topLeft.y(), area.top(), std::max(area.top(), area.bottom() + 1 - size.height())));
  if (dialog->pos() != topLeft) dialog->move(topLeft);
}

void DialogPolicy::prepare(QDialog* dialog) {
  dialog->setProperty(kPrepared, true);
  for (auto* button : dialog->findChildren<QPushButton*>()) button->setAutoDefault(true);
  // The safe or main answer a dialog chose as its default stays the default.
  if (QWidget* owner = ownerWindow(dialog)) new Placement(dialog, owner);
  if (QWidget* field = firstTextField(dialog)) {
    field->setFocus(Qt::OtherFocusReason);
  } else if (!dialog->focusWidget()) {
    for (auto* button : dialog->findChildren<QPushButton*>()) {
      if (button->isDefault()) {
        button->setFocus(Qt::OtherFocusReason);
        break;
      }
    }
  }
}

bool DialogPolicy::eventFilter(QObject* watched, QEvent* event) {
  switch (event->type()) {
    case QEvent::Polish:
      if (auto* edit = qobject_cast<QPlainTextEdit*>(watched)) edit->setTabChangesFocus(true);
      if (auto* edit = qobject_cast<QTextEdit*>(watched)) edit->setTabChangesFocus(true);
      break;
    case QEvent::Show:
      if (auto* dialog = qobject_cast<QDialog*>(watched); dialog && governed(dialog) && !dialog->property(kPrepared).toBool()) {
        prepare(dialog);
        place(dialog);
      }
      break;
    case QEvent::FocusIn:
    case QEvent::FocusOut:
      // A multi-line field's frame shows the focus: repaint it as the focus comes and goes.
      if (qobject_cast<QPlainTextEdit*>(watched) || qobject_cast<QTextEdit*>(watched)) static_cast<QWidget*>(watched)->update();
      break;
    case QEvent::KeyPress: {
      auto* key = static_cast<QKeyEvent*>(event);
      if ((key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter) ||
          (key->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier) {
        break;
      }
      auto* button = qobject_cast<QAbstractButton*>(watched);
      // Auto-default push buttons answer Enter themselves.
      if (auto* push = qobject_cast<QPushButton*>(button); push && (push->autoDefault() || push->isDefault())) break;
      if (!button || qobject_cast<QCheckBox*>(button) ||
          qobject_cast<QRadioButton*>(button) || !button->hasFocus() || !button->isEnabled()) {
        break;
      }
      button->click();
      return true;
    }
    default:
      break;
  }
  return QObject::eventFilter(watched, event);
}

}  // namespace fe
