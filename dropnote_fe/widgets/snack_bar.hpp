// Snack bars: short messages at the bottom of a window's content, each shown for its duration.
//
// One SnackBarHost serves one top-level window (the main window, and each dialog that shows
// messages). The host is itself the bar, and it never covers a control the user may want next:
// - In the main window it is a child of its anchor widget (the page stack of the home page, or
//   the screen pushed over it) and lies at the anchor's bottom, above the navigation bar, in a
//   strip the anchor gives up while the bar shows: the anchor's bottom contents margin grows by
//   the strip, so the pages (their rows and floating buttons) are laid out above the bar, and
//   go back to their whole height after.
// - In a dialog it takes its own row at the end of the dialog's layout: the dialog grows by the
//   bar while it shows and shrinks back after.
// Either way the first click on a control is never spent on the bar. Messages shown while one
// is up wait in a bounded queue and follow in order, each for its own full duration.
#pragma once

#include <QMargins>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <chrono>
#include <deque>

class QLabel;

namespace fe {

class SnackBarHost : public QWidget {
  Q_OBJECT
 public:
  static constexpr std::chrono::milliseconds kDefaultDuration{4000};
  static constexpr std::size_t kMaxQueued = 8;

  explicit SnackBarHost(QWidget* anchor);

  // The host of the top-level window that `widget` is in; nullptr when it has none.
  static SnackBarHost* find(const QWidget* widget);
  // As find, but a window without a host (a dialog) gets one anchored to the window itself.
  static SnackBarHost* of(QWidget* widget);

  void showMessage(const QString& text, std::chrono::milliseconds duration = kDefaultDuration);

  // Moves the bar to another anchor (a pushed screen); the message on show stays up.
  void setAnchor(QWidget* anchor);
  QWidget* anchor() const { return parentWidget(); }

  bool isShowing() const { return showing_; }
  // In its own layout row (a dialog's) rather than floating over its anchor.
  bool isInline() const { return inline_; }
  QString currentText() const;
  std::chrono::milliseconds currentDuration() const { return currentDuration_; }
  std::size_t queuedCount() const { return queue_.size(); }

 signals:
  void messageShown(const QString& text);
  void messageHidden(const QString& text);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;

 private:
  struct Message {
    QString text;
    std::chrono::milliseconds duration;
  };
  void showNext();
  void dismiss();
  void place();
  void fitWindow(bool showing);
  // The strip at the anchor's bottom: taken while the bar shows (sized for it), given back after.
  void reserveStrip();
  void releaseStrip();

  QLabel* label_;
  QTimer timer_;
  std::deque<Message> queue_;
  bool showing_ = false;
  bool inline_ = false;
  int heightBefore_ = 0;
  QPointer<QWidget> stripOwner_;
  QMargins marginsBefore_;
  std::chrono::milliseconds currentDuration_{0};
};

// Shows `text` on the host of `from`'s window (made for a dialog that has none yet).
void showSnackBar(QWidget* from, const QString& text,
                  std::chrono::milliseconds duration = SnackBarHost::kDefaultDuration);

}  // namespace fe
