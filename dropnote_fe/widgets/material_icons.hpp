// Icons from Debian's Material icon font (fonts-material-design-icons-iconfont): the glyphs the
// pages use, by their code points, and ways to draw one as a label or as a QIcon.
#pragma once

#include <QChar>
#include <QColor>
#include <QFont>
#include <QIcon>
#include <QLabel>

namespace fe {

enum class MaterialIcon : char16_t {
  Add = 0xe145,
  Block = 0xe14b,
  CheckCircle = 0xe86c,
  ContentCopy = 0xe14d,
  ContentPaste = 0xe14f,
  Delete = 0xe872,
  Edit = 0xe3c9,
  Error = 0xe000,
  ErrorOutline = 0xe001,
  FolderShared = 0xe2c9,
  FolderSpecial = 0xe617,
  Group = 0xe7ef,
  GroupAdd = 0xe7f0,
  Hub = 0xe9f4,
  Mail = 0xe158,
  Pending = 0xef64,
  Person = 0xe7fd,
  PersonAdd = 0xe7fe,
  QrCodeScanner = 0xf206,
  Refresh = 0xe5d5,
  Send = 0xe163,
  Share = 0xe80d,
  ArrowBack = 0xe5c4,
};

// The icon font at a pixel size. The font file is registered on first use; when it is missing
// the family name is left to fontconfig, and glyphs then show as boxes rather than failing.
QFont iconFont(int pixelSize);

// The glyph as a one-character text, for labels drawn in iconFont().
inline QString iconText(MaterialIcon icon) { return QString(QChar(static_cast<char16_t>(icon))); }

// The glyph drawn in one colour on a transparent square of the given size.
QIcon makeIcon(MaterialIcon icon, const QColor& color, int pixelSize = 24);

// A label showing one glyph; `icon()` tells which, for tests and accessibility.
class IconLabel : public QLabel {
  Q_OBJECT
 public:
  IconLabel(MaterialIcon icon, const QColor& color, int pixelSize = 24, QWidget* parent = nullptr);
  void setIcon(MaterialIcon icon, const QColor& color);
  MaterialIcon icon() const { return icon_; }
  QColor color() const { return color_; }

 private:
  MaterialIcon icon_;
  QColor color_;
};

}  // namespace fe
