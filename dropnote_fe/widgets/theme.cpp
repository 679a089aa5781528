#include "widgets/theme.hpp"

#include <QApplication>
#include <QPalette>
#include <QStyleFactory>

namespace fe::theme {

void apply(QApplication& app) {
  // Fusion looks the same on every desktop and under Xvfb, where no platform theme exists.
  if (auto* fusion = QStyleFactory::create(QStringLiteral("Fusion"))) app.setStyle(fusion);

  QPalette palette;
  palette.setColor(QPalette::Window, kSurface);
  palette.setColor(QPalette::WindowText, kOnSurface);
  palette.setColor(QPalette::Base, kSurfaceContainer);
  palette.setColor(QPalette::AlternateBase, kSurface);
  palette.setColor(QPalette::Text, kOnSurface);
  palette.setColor(QPalette::PlaceholderText, kOnSurfaceVariant);
  palette.setColor(QPalette::Button, kSurfaceContainer);
  palette.setColor(QPalette::ButtonText, kOnSurface);
  palette.setColor(QPalette::Highlight, kPrimary);
  palette.setColor(QPalette::HighlightedText, kOnPrimary);
  palette.setColor(QPalette::ToolTipBase, kSnackBar);
  palette.setColor(QPalette::ToolTipText, kOnSnackBar);
  palette.setColor(QPalette::Link, kPrimary);
  palette.setColor(QPalette::Disabled, QPalette::Text, kOnSurfaceVariant);
  palette.setColor(QPalette::Disabled, QPalette::ButtonText, kOnSurfaceVariant);
  palette.setColor(QPalette::Disabled, QPalette::WindowText, kOnSurfaceVariant);
  app.setPalette(palette);

  QFont font = app.font();
  font.setPixelSize(14);
  app.setFont(font);
}

QFont textFont(int pixelSize, QFont::Weight weight) {
  QFont font = QApplication::font();
  font.setPixelSize(pixelSize);
  font.setWeight(weight);
  return font;
}

}  // namespace fe::theme
