// DialogPolicy: what every dialog of the application does, whoever wrote it, and the keyboard
// rules of every window. Installed once on the application (theme::apply); it watches widgets
// as they are polished and shown, so a new dialog needs nothing of its own to follow it.
//
// For every QDialog with a parent window (not the platform's file dialogs):
// - Place: when it shows, and whenever it or its window changes size or moves, it is centred
//   over its window and kept inside it; its largest size is the window's size less a margin,
//   so at the window's minimum size it still fits (dialogs give way by scrolling or shrinking
//   their flexible part).
// - Edge: a 2 px outline in theme::kControlOutline is drawn round it, so that without a window
//   manager's frame it still stands out against the window behind it.
// - Focus: it opens with the focus in its first text field (in focus order), or, without one,
//   on its default button.
// - Enter: every push button is an auto-default one, so Enter answers the focused button (and
//   the default button while the focus is in a field).
// For every window:
// - Tab: a multi-line text field passes Tab on (Tab moves the focus, it types no tab).
// - Enter or Return on a focused button that is not a push button (tool buttons, the kit's own
//   buttons) clicks it; check boxes keep their own keys (Space).
#pragma once

#include <QObject>

class QApplication;
class QDialog;

namespace fe {

class DialogPolicy : public QObject {
  Q_OBJECT
 public:
  static constexpr int kWindowMargin = 16;
  static constexpr int kEdgeWidth = 2;

  static void install(QApplication& app);
  // Centres `dialog` over its parent window and keeps it inside it (also done on every change).
  static void place(QDialog* dialog);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  using QObject::QObject;
  void prepare(QDialog* dialog);
};

}  // namespace fe
