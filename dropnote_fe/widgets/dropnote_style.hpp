// DropnoteStyle: Fusion, with the outlines of controls and the keyboard focus drawn in the
// theme's colours. Fusion derives its outlines from the window colour (about 2:1 against a white
// field), too faint to find a text field or an unticked check box; here every control outline is
// theme::kControlOutline (at least 3:1 against both surfaces) and the widget with the focus
// always carries a 2 px ring in theme::kFocusRing, whether the focus came from the keyboard or
// the pointer.
#pragma once

#include <QProxyStyle>

namespace fe {

class DropnoteStyle : public QProxyStyle {
  Q_OBJECT
 public:
  DropnoteStyle();

  void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget = nullptr) const override;
  int pixelMetric(PixelMetric metric, const QStyleOption* option = nullptr,
                  const QWidget* widget = nullptr) const override;
};

}  // namespace fe
