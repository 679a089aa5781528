// Floating action buttons and the area that holds them at a page's bottom-right corner.
//
// A FloatingActionButton is a 56 px rounded square with an icon (or a face widget such as the
// countdown of the refresh button) and, optionally, a small label beneath it; the extended form
// is a pill with an icon and its label inside. A FloatingActionArea floats over its page (it is
// in no layout), keeps to the bottom-right corner as the page resizes and lines its buttons up
// side by side. A snack bar of its window never covers it: the bar takes a strip beneath the
// page, which the area's corner follows (snack_bar.hpp).
#pragma once

#include "widgets/kit_button.hpp"
#include "widgets/material_icons.hpp"

#include <QWidget>

class QHBoxLayout;
class QLabel;

namespace fe {

class FabSurface : public KitButton {
  Q_OBJECT
 public:
  FabSurface(bool extended, QWidget* parent);
  void setGlyph(std::optional<MaterialIcon> icon) { icon_ = icon; update(); }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  bool extended_;
  std::optional<MaterialIcon> icon_;
};

class FloatingActionButton : public QWidget {
  Q_OBJECT
 public:
  // A square button with the icon; `label` (if not empty) is written small beneath it.
  FloatingActionButton(MaterialIcon icon, const QString& label, QWidget* parent = nullptr);
  // A square button whose face is `face` (centred, transparent for the pointer).
  FloatingActionButton(QWidget* face, const QString& label, QWidget* parent = nullptr);
  // The extended form: a pill with the icon and `text` inside.
  static FloatingActionButton* extended(MaterialIcon icon, const QString& text, QWidget* parent = nullptr);

  QString label() const;
  void setText(const QString& text);  // the extended form's text
  QString text() const;
  QAbstractButton* button() const { return surface_; }
  void click();

 signals:
  void clicked();

 private:
  FloatingActionButton(bool extended, QWidget* parent);

  FabSurface* surface_;
  QLabel* label_ = nullptr;
};

class FloatingActionArea : public QWidget {
  Q_OBJECT
 public:
  // Floats over `page` (its parent).
  explicit FloatingActionArea(QWidget* page);
  void addButton(FloatingActionButton* button);
  // Hides the area while it has nothing to offer.
  void clear();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void place();
  QHBoxLayout* layout_;
};

}  // namespace fe
