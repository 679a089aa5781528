// The look every window of the front end shares: one palette, the Fusion style with our own
// control outlines and focus rings (dropnote_style.hpp), the dialog rules (dialog_policy.hpp),
// the text and icon fonts and the few sizes the widget kit draws with. Widgets read colours from
// here, never from literals of their own, so that the kit stays consistent.
//
// Contrast (WCAG 2.1 AA): every text colour here has at least 4.5:1 against the backgrounds it
// is drawn on, and every control outline and focus ring at least 3:1; the widget kit's tests
// check the pairs from these values.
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
// Dividers and card edges (decoration only: not the outline of a control).
inline const QColor kOutline{0xd8, 0xdb, 0xe6};
// The outline of a control (text fields, check boxes, buttons) and a dialog's edge.
inline const QColor kControlOutline{0x76, 0x79, 0x86};
inline const QColor kOnSurface{0x1b, 0x1c, 0x22};
inline const QColor kOnSurfaceVariant{0x5a, 0x5d, 0x6b};
inline const QColor kSuccess{0x2e, 0x7d, 0x32};
inline const QColor kError{0xc6, 0x28, 0x28};
inline const QColor kErrorContainer{0xfd, 0xe7, 0xe6};
inline const QColor kOnErrorContainer{0x8c, 0x1d, 0x18};
// Orange for icons and edges; text in a warning's colour is kOnWarningContainer.
inline const QColor kWarning{0xef, 0x6c, 0x00};
inline const QColor kWarningContainer{0xff, 0xf0, 0xe3};
inline const QColor kOnWarningContainer{0x8a, 0x3c, 0x00};
inline const QColor kSuccessContainer{0xe3, 0xf3, 0xe4};
inline const QColor kOnSuccessContainer{0x1b, 0x5e, 0x20};
inline const QColor kNeutral{0x75, 0x75, 0x75};
// Secondary lines in grey: the darkest greys still read as grey, and this one passes 4.5:1 on
// both surfaces (Material's grey 600, #757575, does not on kSurface).
inline const QColor kGreyText{0x6b, 0x6b, 0x6b};
// The scanner's camera area without a camera, and the veil over it, with white text on the veil.
inline const QColor kCameraPanel{0xec, 0xee, 0xf4};
inline const QColor kScrim{0, 0, 0, 0x99};
// The keyboard focus ring.
inline const QColor kFocusRing = kPrimary;
inline const QColor kSnackBar{0x32, 0x33, 0x3a};
inline const QColor kOnSnackBar{0xf2, 0xf2, 0xf5};

// Palette, style, dialog rules and application font; call once, after the QApplication exists.
void apply(QApplication& app);

// WCAG 2.1 contrast ratio of two opaque colours (1 to 21).
double contrastRatio(const QColor& a, const QColor& b);
// `top` (with its alpha) laid over the opaque `bottom`.
QColor over(const QColor& top, const QColor& bottom);

// A copy of the application font at the given pixel size and weight.
QFont textFont(int pixelSize, QFont::Weight weight = QFont::Normal);

}  // namespace fe::theme
