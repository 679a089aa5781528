// Small builders the share dialogs and the pages have in common: icon buttons, text labels in
// the kit's fonts, and the raising of a widget's child by name for tests.
#pragma once

#include "widgets/material_icons.hpp"
#include "widgets/theme.hpp"

#include <QLabel>
#include <QPushButton>
#include <QToolButton>

#include <optional>

namespace fe::ui {

inline QToolButton* iconButton(MaterialIcon icon, const QString& tooltip, const QColor& color = theme::kOnSurfaceVariant,
                               QWidget* parent = nullptr) {
  auto* button = new QToolButton(parent);
  button->setIcon(makeIcon(icon, color, 24));
  button->setIconSize(QSize(24, 24));
  button->setToolTip(tooltip);
  button->setAccessibleName(tooltip);
  button->setAutoRaise(true);
  button->setCursor(Qt::PointingHandCursor);
  return button;
}

inline QPushButton* textButton(const QString& text, std::optional<MaterialIcon> icon = std::nullopt,
                               QWidget* parent = nullptr) {
  auto* button = new QPushButton(text, parent);
  if (icon) button->setIcon(makeIcon(*icon, theme::kPrimary, 20));
  button->setCursor(Qt::PointingHandCursor);
  return button;
}

inline QLabel* label(const QString& text, int pixelSize, QFont::Weight weight = QFont::Normal,
                     std::optional<QColor> color = std::nullopt, QWidget* parent = nullptr) {
  auto* l = new QLabel(text, parent);
  l->setFont(theme::textFont(pixelSize, weight));
  if (color) {
    QPalette p = l->palette();
    p.setColor(QPalette::WindowText, *color);
    l->setPalette(p);
  }
  return l;
}

// The grey of secondary lines (as dark as 4.5:1 on the surfaces asks, theme::kGreyText).
inline const QColor kGrey600 = theme::kGreyText;

}  // namespace fe::ui
