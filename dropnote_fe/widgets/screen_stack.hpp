// ScreenStack: the home page at the bottom and screens pushed over it (the share target page).
// Only the top one shows; popping a screen deletes it and shows the one beneath, which kept its
// state. The window's snack bars move to the top screen while it shows, and back after it.
#pragma once

#include <QPointer>
#include <QStackedWidget>

#include <vector>

namespace fe {

class ScreenStack : public QStackedWidget {
  Q_OBJECT
 public:
  // `home` is the bottom screen and is never popped; `homeSnackAnchor` is where the window's
  // snack bars show while it is on top.
  ScreenStack(QWidget* home, QWidget* homeSnackAnchor, QWidget* parent = nullptr);

  void push(QWidget* screen);
  // Removes the top screen (never the home page); false when only the home page is left.
  bool pop();
  int depth() const { return count(); }
  QWidget* top() const { return currentWidget(); }

 signals:
  void pushed(QWidget* screen);
  void popped();

 private:
  void anchorSnackBarsTo(QWidget* widget);
  QPointer<QWidget> homeAnchor_;
};

}  // namespace fe
