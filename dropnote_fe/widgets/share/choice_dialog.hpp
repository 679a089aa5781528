// ChoiceDialog: a titled list of entries (an icon and a text each); choosing one closes the
// dialog with its index, dismissing it answers none.
#pragma once

#include "widgets/material_icons.hpp"

#include <QDialog>

#include <functional>
#include <optional>
#include <utility>
#include <vector>

class QPushButton;

namespace fe {

class ChoiceDialog : public QDialog {
  Q_OBJECT
 public:
  using Entry = std::pair<MaterialIcon, QString>;
  ChoiceDialog(const QString& title, const std::vector<Entry>& entries, QWidget* parent);
  // Window-modal over `parent`; `chosen` runs once when it ends, unless `parent` went first.
  static ChoiceDialog* openOver(QWidget* parent, const QString& title, const std::vector<Entry>& entries,
                                std::function<void(std::optional<int>)> chosen);
  QPushButton* entry(int index) const { return entries_.at(static_cast<std::size_t>(index)); }
  std::optional<int> choice() const { return choice_; }

 private:
  std::vector<QPushButton*> entries_;
  std::optional<int> choice_;
};

}  // namespace fe
