// Snack bars: short messages at the bottom of a window's content, each shown for its duration.
//
// One SnackBarHost serves one top-level window (the main window, and each dialog that shows
// messages). The host is itself the bar. In the main window it is a child of its anchor widget
// (the page stack of the home page, or the screen pushed over it), floating at its bottom so
// that it lies above the pages and never over the navigation bar (the floating buttons move up
// above it). In a dialog it takes its own row at the end of the dialog's layout: the dialog
// grows by the bar while it shows and shrinks back after, so the bar never covers the dialog's
// buttons and the first click on them is never spent on the bar. Messages shown while one is up wait in a bounded queue and follow in order,
// each for its own full duration.
#pragma once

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

  QLabel* label_;
  QTimer timer_;
  std::deque<Message> queue_;
  bool showing_ = false;
  bool inline_ = false;
  int heightBefore_ = 0;
  std::chrono::milliseconds currentDuration_{0};
};

// Shows `text` on the host of `from`'s window (made for a dialog that has none yet).
void showSnackBar(QWidget* from, const QString& text,
                  std::chrono::milliseconds duration = SnackBarHost::kDefaultDuration);

}  // namespace fe
