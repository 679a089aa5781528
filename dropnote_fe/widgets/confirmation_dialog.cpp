/*
 * Builds a modal question and turns its ending into one bool. The two buttons are wired to accept
 * and reject, both of which end in QDialog::finished; the static helper listens to that signal and
 * compares the result with Accepted, so any other result counts as no.
 */
#include "widgets/confirmation_dialog.hpp"

#include "widgets/theme.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace fe {

ConfirmationDialog::ConfirmationDialog(const QString& title, const QString& message, QWidget* parent,
                                       const QString& affirmative)
    : QDialog(parent) {
  setObjectName(QStringLiteral("confirmationDialog"));
  setWindowTitle(title);
  setModal(true);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(24, 20, 24, 16);
  layout->setSpacing(16);

  auto* heading = new QLabel(title, this);
  heading->setObjectName(QStringLiteral("confirmationTitle"));
  heading->setFont(theme::textFont(20, QFont::Medium));
  layout->addWidget(heading);

  auto* text = new QLabel(message, this);
  text->setObjectName(QStringLiteral("confirmationMessage"));
  text->setWordWrap(true);
  // Markup in the message, such as a name containing "<b>", is shown as typed.
  text->setTextFormat(Qt::PlainText);
  text->setMinimumWidth(320);
  QPalette p = text->palette();
  p.setColor(QPalette::WindowText, theme::kOnSurfaceVariant);
  text->setPalette(p);
  layout->addWidget(text);

  // "Cancel" then the affirmative button, at the right, whatever the desktop's button order.
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  cancel_ = new QPushButton(tr("Cancel"), this);
  confirm_ = new QPushButton(affirmative, this);
  cancel_->setObjectName(QStringLiteral("cancelButton"));
  confirm_->setObjectName(QStringLiteral("confirmButton"));
  // Enter must not delete anything: the safe answer is the default.
  cancel_->setDefault(true);
  cancel_->setAutoDefault(true);
  // Where DialogPolicy is installed, its prepare() turns auto-default on again at the first show,
  // so Enter then accepts while this button has the focus. Cancel remains the default button
  // either way.
  confirm_->setAutoDefault(false);
  QPalette danger = confirm_->palette();
  danger.setColor(QPalette::ButtonText, theme::kError);
  confirm_->setPalette(danger);
  connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
  connect(confirm_, &QPushButton::clicked, this, &QDialog::accept);
  buttons->addWidget(cancel_);
  buttons->addWidget(confirm_);
  layout->addLayout(buttons);
}

QString ConfirmationDialog::message() const {
  // Finds the label by the object name given in the constructor. The two strings must stay equal:
  // the result is dereferenced without a check.
  return findChild<QLabel*>(QStringLiteral("confirmationMessage"))->text();
}

ConfirmationDialog* DialogUtils::showConfirmationDialog(QWidget* parent, const QString& title, const QString& message,
                                                        std::function<void(bool)> answered) {
  auto* dialog = new ConfirmationDialog(title, message, parent);
  // The dialog deletes itself once it has ended, so the returned pointer must not be used after
  // the answer.
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  // With parent as the context object, Qt drops this connection when parent is destroyed. An empty
  // function is allowed: the dialog then just closes.
  QObject::connect(dialog, &QDialog::finished, parent, [answered = std::move(answered)](int result) {
    if (answered) answered(result == QDialog::Accepted);
  });
  dialog->open();
  return dialog;
}

}  // namespace fe
