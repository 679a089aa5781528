/*
 * Paints the destinations and keeps at most one of them marked. A click travels from a button to
 * destinationSelected without moving the mark; the owner answers with setSelectedIndex(), which
 * sets the checked state of each button from selected_, and the buttons paint from that state.
 */
#include "widgets/navigation_bar.hpp"

#include "widgets/theme.hpp"

#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>

namespace fe {
namespace {
constexpr int kPillWidth = 64;
constexpr int kPillHeight = 32;
constexpr int kIconSize = 24;
}  // namespace

NavigationDestination::NavigationDestination(MaterialIcon icon, const QString& label, QWidget* parent)
    : KitButton(parent), icon_(icon) {
  setText(label);
  setCheckable(true);
  // An auto-exclusive group refuses to uncheck its checked button, so the bar could not clear the
  // mark for -1.
  setAutoExclusive(false);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  setAccessibleName(label);
}

QSize NavigationDestination::sizeHint() const {
  const QFontMetrics metrics(theme::textFont(12, QFont::DemiBold));
  // The wider of pill and label plus 16 px: at least 80, and 116 for a label of 100. The height of
  // 72 is the bar's 80 less its margins of 4 above and below.
  return {std::max(kPillWidth + 16, metrics.horizontalAdvance(text()) + 16), 72};
}

void NavigationDestination::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const bool selected = isChecked();
  // In a width of 100 the pill starts at x = 18. It spans y 12 to 44, so the label's box runs from
  // 48 to 66.
  const QRectF pill((width() - kPillWidth) / 2.0, 12, kPillWidth, kPillHeight);
  if (selected || hovered()) {
    QColor fill = selected ? theme::kPrimaryContainer : theme::kOutline;
    if (!selected) fill.setAlphaF(0.5);
    QPainterPath path;
    path.addRoundedRect(pill, kPillHeight / 2.0, kPillHeight / 2.0);
    painter.fillPath(path, fill);
  }
  // Around the pill, clear of it, so that it shows on the selected one as on the others.
  paintFocusRing(painter, pill.adjusted(-4, -4, 4, 4), kPillHeight / 2.0 + 4);
  painter.setFont(iconFont(kIconSize));
  painter.setPen(selected ? theme::kOnPrimaryContainer : theme::kOnSurfaceVariant);
  painter.drawText(pill, Qt::AlignCenter, iconText(icon_));

  painter.setFont(theme::textFont(12, selected ? QFont::Bold : QFont::Medium));
  painter.setPen(selected ? theme::kOnSurface : theme::kOnSurfaceVariant);
  painter.drawText(QRectF(0, pill.bottom() + 4, width(), 18), Qt::AlignHCenter | Qt::AlignTop, text());
}

NavigationBar::NavigationBar(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("navigationBar"));
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  setFixedHeight(80);
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(8, 4, 8, 4);
  layout->setSpacing(0);
}

int NavigationBar::addDestination(MaterialIcon icon, const QString& label) {
  const int index = count();
  auto* button = new NavigationDestination(icon, label, this);
  button->setObjectName(QStringLiteral("navigationDestination%1").arg(index));
  destinations_.push_back(button);
  layout()->addWidget(button);
  // The mark is put back before the signal goes out, so a listener that calls setSelectedIndex()
  // in its handler has the last word. The captured index stays right because destinations are only
  // appended.
  connect(button, &QAbstractButton::clicked, this, [this, index] {
    // Undo the button's own toggle: the mark moves only through setSelectedIndex.
    setSelectedIndex(selected_);
    emit destinationSelected(index);
  });
  button->setChecked(index == selected_);
  return index;
}

NavigationDestination* NavigationBar::destination(int index) const {
  if (index < 0 || index >= count()) return nullptr;
  return destinations_[static_cast<std::size_t>(index)];
}

void NavigationBar::setSelectedIndex(int index) {
  // An index out of range clears the mark, so a destination must be added before it can be
  // selected.
  selected_ = (index >= 0 && index < count()) ? index : -1;
  for (int i = 0; i < count(); ++i) destinations_[static_cast<std::size_t>(i)]->setChecked(i == selected_);
}

void NavigationBar::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), theme::kSurfaceContainer);
  painter.setPen(theme::kOutline);
  painter.drawLine(0, 0, width(), 0);
}

}  // namespace fe
