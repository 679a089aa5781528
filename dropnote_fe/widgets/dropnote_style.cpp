/*
 * Redraws a handful of Fusion's elements and passes the others on to Fusion. Most outlines go
 * through one helper that strokes a rounded rectangle; each case chooses colour and width from the
 * option's state, focus first, then enabled or disabled. The style keeps no state of its own, so
 * what is drawn follows from the option, the widget and the theme colours.
 */
#include "widgets/dropnote_style.hpp"

#include "widgets/theme.hpp"

#include <QAbstractScrollArea>
#include <QPainter>
#include <QPainterPath>
#include <QStyleOption>
#include <QStyleOptionButton>

namespace fe {
namespace {

constexpr qreal kRadius = 4;

// Strokes just inside rect. A pen is centred on its path, so the path is inset by half the width:
// 1 px for a 2 px ring, 0.5 px for a 1 px outline. Without that the outer half would fall outside
// the control and could be clipped. The painter belongs to the caller, hence save and restore.
void ring(QPainter* painter, const QRectF& rect, const QColor& color, qreal width, qreal radius = kRadius) {
  painter->save();
  painter->setRenderHint(QPainter::Antialiasing);
  painter->setBrush(Qt::NoBrush);
  painter->setPen(QPen(color, width));
  const qreal inset = width / 2;
  painter->drawRoundedRect(rect.adjusted(inset, inset, -inset, -inset), radius, radius);
  painter->restore();
}

bool focused(const QStyleOption* option) { return option->state & QStyle::State_HasFocus; }
bool enabled(const QStyleOption* option) { return option->state & QStyle::State_Enabled; }

QColor outlineFor(const QStyleOption* option) {
  // Disabled controls are exempt from the contrast rule, and look it.
  return enabled(option) ? theme::kControlOutline : theme::kOutline;
}

}  // namespace

DropnoteStyle::DropnoteStyle() : QProxyStyle(QStringLiteral("Fusion")) {}

// Enlarges the check box indicator only; radio buttons have metrics of their own, which fall
// through to Fusion.
int DropnoteStyle::pixelMetric(PixelMetric metric, const QStyleOption* option, const QWidget* widget) const {
  switch (metric) {
    case PM_IndicatorWidth:
    case PM_IndicatorHeight:
      return 18;
    default:
      return QProxyStyle::pixelMetric(metric, option, widget);
  }
}

void DropnoteStyle::drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                                  const QWidget* widget) const {
  const QRectF rect = QRectF(option->rect);
  switch (element) {
    case PE_IndicatorCheckBox: {
      painter->save();
      painter->setRenderHint(QPainter::Antialiasing);
      // On an 18 px indicator, box spans 1 to 17. The outline's path lies 1 px further in, from 2
      // to 16, and its 2 px pen covers 1 to 17, which leaves a 1 px margin on each side.
      const QRectF box = rect.adjusted(1, 1, -1, -1);
      const bool on = option->state & State_On;
      const bool partly = option->state & State_NoChange;
      const QColor accent = enabled(option) ? theme::kPrimary : theme::kOutline;
      painter->setPen(QPen(on || partly ? accent : outlineFor(option), 2));
      painter->setBrush(on || partly ? accent : theme::kSurfaceContainer);
      painter->drawRoundedRect(box.adjusted(1, 1, -1, -1), 3, 3);
      // From here on the pen draws the mark; an unticked box matches neither branch and stays
      // empty.
      painter->setPen(QPen(theme::kOnPrimary, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
      if (on) {
        QPainterPath tick;
        // The points are fractions of the box, so the tick scales with it. With box at 1 to 17 it
        // runs from about (4.8, 9.3) down to (7.7, 12.2) and up to (13.2, 6.1).
        tick.moveTo(box.left() + box.width() * 0.24, box.top() + box.height() * 0.52);
        tick.lineTo(box.left() + box.width() * 0.42, box.top() + box.height() * 0.70);
        tick.lineTo(box.left() + box.width() * 0.76, box.top() + box.height() * 0.32);
        painter->setBrush(Qt::NoBrush);
        painter->drawPath(tick);
      } else if (partly) {
        painter->drawLine(QPointF(box.left() + 4, box.center().y()), QPointF(box.right() - 4, box.center().y()));
      }
      painter->restore();
      return;
    }
    case PE_FrameFocusRect:
      ring(painter, rect, theme::kFocusRing, 2);
      return;
    case PE_PanelLineEdit: {
      const auto* frame = qstyleoption_cast<const QStyleOptionFrame*>(option);
      painter->save();
      painter->setRenderHint(QPainter::Antialiasing);
      painter->setPen(Qt::NoPen);
      // The fill comes from the option's palette, so a field given its own base colour keeps it.
      // It has to be painted before the ring, which would otherwise be partly covered.
      painter->setBrush(option->palette.base());
      painter->drawRoundedRect(rect.adjusted(0.5, 0.5, -0.5, -0.5), kRadius, kRadius);
      painter->restore();
      // A line edit with its frame switched off reports a line width of 0: it gets the background
      // but no outline, even with the focus.
      if (!frame || frame->lineWidth > 0) {
        if (focused(option)) ring(painter, rect, theme::kFocusRing, 2);
        else ring(painter, rect, outlineFor(option), 1);
      }
      return;
    }
    case PE_FrameLineEdit:
      if (focused(option)) ring(painter, rect, theme::kFocusRing, 2);
      else ring(painter, rect, outlineFor(option), 1);
      return;
    case PE_Frame: {
      // Multi-line text fields and lists: the focus ring while a child of theirs has it.
      const bool hasFocus = widget && (widget->hasFocus() || (widget->focusWidget() && widget->isAncestorOf(widget->focusWidget()) &&
                                                             widget->focusWidget()->hasFocus()));
      // focusWidget() may name a child that had the focus earlier, which is why the test above
      // also asks whether it has it now. A frame that is not a scroll area keeps the thin outline
      // in either case.
      if (hasFocus && qobject_cast<const QAbstractScrollArea*>(widget)) ring(painter, rect, theme::kFocusRing, 2, 2);
      else ring(painter, rect, outlineFor(option), 1, 2);
      return;
    }
    case PE_PanelButtonCommand: {
      const auto* button = qstyleoption_cast<const QStyleOptionButton*>(option);
      // Fusion paints the face first, so that the ring lies on top of it. A flat button gets a
      // ring only while it has the focus.
      QProxyStyle::drawPrimitive(element, option, painter, widget);
      if (button && (button->features & QStyleOptionButton::Flat) && !focused(option)) return;
      if (focused(option)) ring(painter, rect, theme::kFocusRing, 2, 3);
      else ring(painter, rect, outlineFor(option), 1, 3);
      return;
    }
    default:
      QProxyStyle::drawPrimitive(element, option, painter, widget);
  }
}

}  // namespace fe
