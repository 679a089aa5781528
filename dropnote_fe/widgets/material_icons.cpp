/*
 * Finds the icon font once per process and draws its glyphs through it, either into a pixmap for a
 * QIcon or as the text of a label.
 */
#include "widgets/material_icons.hpp"

#include <QFile>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QPainter>
#include <QPixmap>

namespace fe {
namespace {

constexpr auto kFontFile = "/usr/share/fonts/truetype/material-design-icons-iconfont/MaterialIcons-Regular.ttf";

QString iconFamily() {
  // A static, so the file is registered once and the outcome, the fallback too, holds until the
  // process ends.
  static const QString family = [] {
    if (QFile::exists(QString::fromLatin1(kFontFile))) {
      const int id = QFontDatabase::addApplicationFont(QString::fromLatin1(kFontFile));
      // A font that failed to load has the id -1 and yields no families, which leads to the
      // fallback name.
      const QStringList families = QFontDatabase::applicationFontFamilies(id);
      if (!families.isEmpty()) return families.front();
    }
    return QStringLiteral("Material Icons");
  }();
  return family;
}

}  // namespace

QFont iconFont(int pixelSize) {
  QFont font(iconFamily());
  font.setPixelSize(pixelSize);
  // Keeps Qt from taking a missing glyph from some other font.
  font.setStyleStrategy(QFont::NoFontMerging);
  return font;
}

QIcon makeIcon(MaterialIcon icon, const QColor& color, int pixelSize) {
  const qreal ratio = qGuiApp ? qGuiApp->devicePixelRatio() : 1.0;
  // At a ratio of 2 a 24 px icon gets 48 x 48 device pixels, while the drawing below still counts
  // in 24.
  QPixmap pixmap(QSize(pixelSize, pixelSize) * ratio);
  pixmap.setDevicePixelRatio(ratio);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::TextAntialiasing);
  painter.setFont(iconFont(pixelSize));
  painter.setPen(color);
  painter.drawText(QRect(0, 0, pixelSize, pixelSize), Qt::AlignCenter, iconText(icon));
  painter.end();
  return QIcon(pixmap);
}

IconLabel::IconLabel(MaterialIcon icon, const QColor& color, int pixelSize, QWidget* parent)
    : QLabel(parent), icon_(icon), color_(color) {
  setFont(iconFont(pixelSize));
  setAlignment(Qt::AlignCenter);
  setFixedSize(pixelSize + 4, pixelSize + 4);
  setIcon(icon, color);
}

void IconLabel::setIcon(MaterialIcon icon, const QColor& color) {
  icon_ = icon;
  color_ = color;
  QPalette p = palette();
  p.setColor(QPalette::WindowText, color);
  setPalette(p);
  setText(iconText(icon));
}

}  // namespace fe
