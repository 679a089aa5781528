/*
 * Builds a column of flat buttons, one per entry, and turns a click into the index of its entry. A
 * click stores the index and then accepts the dialog, so the handler that openOver ties to the end
 * of the dialog reads it from there. Cancelling stores nothing and the answer stays empty.
 */
#include "widgets/share/choice_dialog.hpp"

#include "widgets/share/ui_helpers.hpp"
#include "widgets/theme.hpp"

#include <QPointer>
#include <QVBoxLayout>

namespace fe {

ChoiceDialog::ChoiceDialog(const QString& title, const std::vector<Entry>& entries, QWidget* parent)
    : QDialog(parent) {
  setObjectName(QStringLiteral("choiceDialog"));
  setWindowTitle(title);
  auto* layout = new QVBoxLayout(this);
  auto* heading = ui::label(title, 20, QFont::Medium);
  heading->setObjectName(QStringLiteral("choiceTitle"));
  layout->addWidget(heading);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    auto* button = ui::textButton(entries[i].second, entries[i].first);
    button->setFlat(true);
    // A style sheet that pads the entry draws the style's focus ring round the text alone, through
    // it: the sheet draws the ring itself, round the whole entry.
    button->setStyleSheet(QStringLiteral("QPushButton { text-align: left; padding: 8px 10px; outline: none; border: 2px solid transparent;"
                                         " border-radius: 4px; }"
                                         " QPushButton:hover { background: %1; }"
                                         " QPushButton:focus { border-color: %2; }")
                              .arg(theme::kPrimaryContainer.name(), theme::kFocusRing.name()));
    // The index is captured by value, as the loop variable is gone by the time of a click. It must
    // be stored before accept(), which emits finished and so runs the callback at once.
    connect(button, &QPushButton::clicked, this, [this, i] {
      choice_ = static_cast<int>(i);
      accept();
    });
    layout->addWidget(button);
    entries_.push_back(button);
  }
  setMinimumWidth(280);
}

ChoiceDialog* ChoiceDialog::openOver(QWidget* parent, const QString& title, const std::vector<Entry>& entries,
                                     std::function<void(std::optional<int>)> chosen) {
  auto* dialog = new ChoiceDialog(title, entries, parent);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  // With the parent as context, the connection goes when the parent does. The dialog is still
  // readable here because Qt deletes it later, from the event loop.
  QObject::connect(dialog, &QDialog::finished, parent, [dialog, chosen = std::move(chosen)](int) {
    if (chosen) chosen(dialog->choice());
  });
  dialog->open();
  return dialog;
}

}  // namespace fe
