// The yes/no question before a destructive step: a modal dialog with a title, a message and
// two buttons, "Cancel" and the affirmative one ("Delete"). Only the affirmative button answers
// yes; "Cancel", Escape and closing the window answer no.
#pragma once

#include <QDialog>

#include <functional>

class QPushButton;

namespace fe {

class ConfirmationDialog : public QDialog {
  Q_OBJECT
 public:
  ConfirmationDialog(const QString& title, const QString& message, QWidget* parent,
                     const QString& affirmative = QStringLiteral("Delete"));
  QPushButton* cancelButton() const { return cancel_; }
  QPushButton* confirmButton() const { return confirm_; }
  QString message() const;

 private:
  QPushButton* cancel_;
  QPushButton* confirm_;
};

struct DialogUtils {
  // Opens the dialog window-modal over `parent` and returns at once; `answered` runs once, on
  // the GUI thread, when the dialog ends. When `parent` goes away first, the dialog goes with it
  // and `answered` never runs, so the caller's page is never touched after it is gone.
  static ConfirmationDialog* showConfirmationDialog(QWidget* parent, const QString& title, const QString& message,
                                                    std::function<void(bool)> answered);
};

}  // namespace fe
