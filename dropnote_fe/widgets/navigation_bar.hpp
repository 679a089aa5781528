// The bar of destinations at the bottom of the home page: one button per page, an icon with its
// label beneath, the selected one marked. The selection follows setSelectedIndex only: a click
// asks for a destination (destinationSelected) and leaves the marking to whoever owns the state,
// so the bar can never show a page other than the one shown.
#pragma once

#include "widgets/kit_button.hpp"
#include "widgets/material_icons.hpp"

#include <QWidget>

#include <vector>

namespace fe {

class NavigationDestination : public KitButton {
  Q_OBJECT
 public:
  NavigationDestination(MaterialIcon icon, const QString& label, QWidget* parent = nullptr);
  MaterialIcon icon() const { return icon_; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  MaterialIcon icon_;
};

class NavigationBar : public QWidget {
  Q_OBJECT
 public:
  explicit NavigationBar(QWidget* parent = nullptr);

  // Appends a destination; returns its index.
  int addDestination(MaterialIcon icon, const QString& label);
  int count() const { return static_cast<int>(destinations_.size()); }
  NavigationDestination* destination(int index) const;

  // -1 marks none.
  void setSelectedIndex(int index);
  int selectedIndex() const { return selected_; }

 signals:
  void destinationSelected(int index);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  std::vector<NavigationDestination*> destinations_;
  int selected_ = -1;
};

}  // namespace fe
