/*
 * Sets up the look of the whole application and does the colour arithmetic for checking it.
 * apply() puts the style, the dialog rules, the palette and a 14 pixel font on the application;
 * textFont() copies that font, so one taken before apply() starts from a different base. The
 * contrast ratio is built from linear channel values weighted into a luminance. It ignores alpha,
 * so a translucent colour has to go through over() first.
 */
#include "widgets/theme.hpp"

#include "widgets/dialog_policy.hpp"
#include "widgets/dropnote_style.hpp"

#include <QApplication>
#include <QPalette>
#include <QStyleFactory>

#include <cmath>

namespace fe::theme {

void apply(QApplication& app) {
  // Fusion looks the same on every desktop and under Xvfb, where no platform theme exists.
  app.setStyle(new DropnoteStyle);
  DialogPolicy::install(app);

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
  // The disabled colours must come after the general ones: setColor() without a group writes all
  // groups and would overwrite them.
  palette.setColor(QPalette::Disabled, QPalette::Text, kOnSurfaceVariant);
  palette.setColor(QPalette::Disabled, QPalette::ButtonText, kOnSurfaceVariant);
  palette.setColor(QPalette::Disabled, QPalette::WindowText, kOnSurfaceVariant);
  app.setPalette(palette);

  QFont font = app.font();
  font.setPixelSize(14);
  app.setFont(font);
}

namespace {
double linear(int channel) {
  const double c = channel / 255.0;
  // Channel 10 (0.039) still takes the straight part of the curve, 11 (0.043) the power.
  return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}
double luminance(const QColor& color) {
  return 0.2126 * linear(color.red()) + 0.7152 * linear(color.green()) + 0.0722 * linear(color.blue());
}
}  // namespace

// The order of the arguments does not matter; kFocusRing against white gives about 6.9.
double contrastRatio(const QColor& a, const QColor& b) {
  const double la = luminance(a);
  const double lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

QColor over(const QColor& top, const QColor& bottom) {
  const double alpha = top.alphaF();
  // For kScrim over white, alpha is 0.6 and each channel becomes 0 * 0.6 + 255 * 0.4 = 102.
  auto mix = [alpha](int t, int b) { return static_cast<int>(std::lround(t * alpha + b * (1 - alpha))); };
  return QColor(mix(top.red(), bottom.red()), mix(top.green(), bottom.green()), mix(top.blue(), bottom.blue()));
}

QFont textFont(int pixelSize, QFont::Weight weight) {
  QFont font = QApplication::font();
  font.setPixelSize(pixelSize);
  font.setWeight(weight);
  return font;
}

}  // namespace fe::theme
