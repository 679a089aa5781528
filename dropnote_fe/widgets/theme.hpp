// The look every window of the front end shares: one palette, the Fusion style, the text and
// icon fonts and the few sizes the widget kit draws with. Widgets read colours from here, never
// from literals of their own, so that the kit stays consistent.
#pragma once

#include <QColor>
#include <QFont>

class QApplication;

namespace fe::theme {

inline const QColor kPrimary{0x3f, 0x51, 0xb5};
inline const QColor kOnPrimary{0xff, 0xff, 0xff};
inline const QColor kPrimaryContainer{0xdc, 0xe1, 0xff};
inline const QColor kOnPrimaryContainer{0x14, 0x1b, 0x4d};
inline const QColor kSurface{0xf7, 0xf8, 0xfc};
inline const QColor kSurfaceContainer{0xff, 0xff, 0xff};
inline const QColor kOutline{0xd8, 0xdb, 0xe6};
inline const QColor kOnSurface{0x1b, 0x1c, 0x22};
inline const QColor kOnSurfaceVariant{0x5a, 0x5d, 0x6b};
inline const QColor kSuccess{0x2e, 0x7d, 0x32};
inline const QColor kError{0xc6, 0x28, 0x28};
inline const QColor kWarning{0xef, 0x6c, 0x00};
inline const QColor kNeutral{0x75, 0x75, 0x75};
inline const QColor kSnackBar{0x32, 0x33, 0x3a};
inline const QColor kOnSnackBar{0xf2, 0xf2, 0xf5};

// Palette, style and application font; call once, after the QApplication exists.
void apply(QApplication& app);

// A copy of the application font at the given pixel size and weight.
QFont textFont(int pixelSize, QFont::Weight weight = QFont::Normal);

}  // namespace fe::theme
