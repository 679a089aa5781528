/*
 * Keeps the last widget of the stack as the visible one and moves the snack bar anchor along with
 * each push and pop.
 */
#include "widgets/screen_stack.hpp"

#include "widgets/snack_bar.hpp"

namespace fe {

ScreenStack::ScreenStack(QWidget* home, QWidget* homeSnackAnchor, QWidget* parent)
    : QStackedWidget(parent), homeAnchor_(homeSnackAnchor) {
  setObjectName(QStringLiteral("screenStack"));
  addWidget(home);
}

void ScreenStack::push(QWidget* screen) {
  addWidget(screen);
  setCurrentWidget(screen);
  anchorSnackBarsTo(screen);
  emit pushed(screen);
}

bool ScreenStack::pop() {
  if (count() <= 1) return false;
  QWidget* screen = widget(count() - 1);
  // Move the bar off the screen before the screen (its parent) is deleted.
  anchorSnackBarsTo(count() > 2 ? widget(count() - 2) : homeAnchor_.data());
  removeWidget(screen);
  setCurrentIndex(count() - 1);
  // removeWidget does not delete the screen. Deferring the deletion lets a screen's own button
  // handler call pop() and still return normally.
  screen->deleteLater();
  emit popped();
  return true;
}

void ScreenStack::anchorSnackBarsTo(QWidget* widget) {
  // homeAnchor_ becomes null if its widget is destroyed; the anchor is then left as it is.
  if (!widget) return;
  if (auto* host = SnackBarHost::find(this)) host->setAnchor(widget);
}

}  // namespace fe
