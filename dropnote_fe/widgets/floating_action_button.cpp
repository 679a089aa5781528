/*
 * Draws rounded action buttons and keeps a row of them in the bottom right corner of a page. The
 * surface does the painting and takes the clicks; the button widget wraps it, may add a caption
 * below and passes its clicked signal on. The area lays the buttons out side by side and, through
 * an event filter on the page and on itself, moves the row again when either changes size. Adding
 * a button also shows the area, and clearing it hides it.
 */
#include "widgets/floating_action_button.hpp"

#include "widgets/theme.hpp"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

namespace fe {
namespace {
constexpr int kSize = 56;
constexpr int kRadius = 16;
constexpr int kMargin = 16;
}  // namespace

FabSurface::FabSurface(bool extended, QWidget* parent) : KitButton(parent), extended_(extended) {
  if (!extended) setFixedSize(kSize, kSize);
}

QSize FabSurface::sizeHint() const {
  if (!extended_) return {kSize, kSize};
  const QFontMetrics metrics(theme::textFont(14, QFont::DemiBold));
  // Left padding, icon, gap, text, right padding: a text 60 px wide gives 16 + 24 + 12 + 60 + 20 =
  // 132. The icon's place is counted even when no glyph is set, as paintEvent leaves it free too.
  return {16 + 24 + 12 + metrics.horizontalAdvance(text()) + 20, kSize};
}

void FabSurface::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  // The extra pixel at the bottom makes room for the shadow. At a height of 56 the body spans 1 to
  // 54, and the shadow moved down by 2 ends exactly at 56.
  const QRectF body = QRectF(rect()).adjusted(1, 1, -1, -2);
  // A soft shadow: two offset outlines are enough at this size and cost nothing.
  for (int i = 2; i >= 1; --i) {
    // The farther outline is painted first with alpha 36, then the nearer one with alpha 18; where
    // they overlap the shades add up, so the shadow fades outwards.
    QPainterPath shadow;
    shadow.addRoundedRect(body.translated(0, i), kRadius, kRadius);
    painter.fillPath(shadow, QColor(0, 0, 0, 18 * i));
  }
  QColor fill = theme::kPrimaryContainer;
  // Pressed is tested before hovered, since the pointer is usually over a button being pressed.
  if (isDown()) fill = fill.darker(112);
  else if (hovered()) fill = fill.darker(104);
  QPainterPath path;
  path.addRoundedRect(body, kRadius, kRadius);
  painter.fillPath(path, fill);
  paintFocusRing(painter, body, kRadius);

  painter.setPen(theme::kOnPrimaryContainer);
  if (!extended_) {
    if (icon_) {
      painter.setFont(iconFont(24));
      painter.drawText(body, Qt::AlignCenter, iconText(*icon_));
    }
    return;
  }
  QRectF iconBox(body.left() + 16, body.top(), 24, body.height());
  if (icon_) {
    painter.setFont(iconFont(24));
    painter.drawText(iconBox, Qt::AlignCenter, iconText(*icon_));
  }
  painter.setFont(theme::textFont(14, QFont::DemiBold));
  // Matches sizeHint(): in a surface 132 px wide the body spans 1 to 131, the icon 17 to 41 and
  // the text 53 to 131, so a 60 px text has 18 px to spare.
  painter.drawText(QRectF(iconBox.right() + 12, body.top(), body.right() - iconBox.right() - 12, body.height()),
                   Qt::AlignVCenter | Qt::AlignLeft, text());
}

FloatingActionButton::FloatingActionButton(bool extended, QWidget* parent)
    : QWidget(parent), surface_(new FabSurface(extended, this)) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(4);
  layout->addWidget(surface_, 0, Qt::AlignHCenter);
  connect(surface_, &QAbstractButton::clicked, this, &FloatingActionButton::clicked);
}

FloatingActionButton::FloatingActionButton(MaterialIcon icon, const QString& label, QWidget* parent)
    : FloatingActionButton(false, parent) {
  surface_->setGlyph(icon);
  if (!label.isEmpty()) {
    label_ = new QLabel(label, this);
    label_->setFont(theme::textFont(12, QFont::Medium));
    label_->setAlignment(Qt::AlignHCenter);
    // The cast relies on the delegated constructor having installed a QVBoxLayout; changing the
    // layout there means changing it here.
    static_cast<QVBoxLayout*>(layout())->addWidget(label_, 0, Qt::AlignHCenter);
  }
  surface_->setAccessibleName(label);
  surface_->setToolTip(label);
}

FloatingActionButton::FloatingActionButton(QWidget* face, const QString& label, QWidget* parent)
    : FloatingActionButton(MaterialIcon::Add, label, parent) {
  // The delegated constructor needs some icon, so Add stands in and is cleared here before the
  // face takes its place.
  surface_->setGlyph(std::nullopt);
  face->setParent(surface_);
  // Clicks on the face pass through to the surface beneath, which is the actual button.
  face->setAttribute(Qt::WA_TransparentForMouseEvents);
  auto* faceLayout = new QVBoxLayout(surface_);
  faceLayout->setContentsMargins(0, 0, 0, 0);
  faceLayout->addWidget(face, 0, Qt::AlignCenter);
}

FloatingActionButton* FloatingActionButton::extended(MaterialIcon icon, const QString& text, QWidget* parent) {
  auto* fab = new FloatingActionButton(true, parent);
  fab->surface_->setGlyph(icon);
  fab->setText(text);
  return fab;
}

QString FloatingActionButton::label() const { return label_ ? label_->text() : QString(); }

void FloatingActionButton::setText(const QString& text) {
  surface_->setText(text);
  surface_->setAccessibleName(text);
  // Must follow the surface's setText, because sizeHint() measures the text stored there. The
  // fixed size is renewed at each change, so the button grows and shrinks with its text.
  surface_->setFixedSize(surface_->sizeHint());
}

QString FloatingActionButton::text() const { return surface_->text(); }

void FloatingActionButton::click() { surface_->click(); }

FloatingActionArea::FloatingActionArea(QWidget* page) : QWidget(page), layout_(new QHBoxLayout(this)) {
  setObjectName(QStringLiteral("floatingActionArea"));
  layout_->setContentsMargins(0, 0, 0, 0);
  layout_->setSpacing(16);
  layout_->setSizeConstraint(QLayout::SetFixedSize);
  page->installEventFilter(this);
  // The area filters its own events too, to learn of a LayoutRequest when a button in it changes
  // size.
  installEventFilter(this);
  place();
}

void FloatingActionArea::addButton(FloatingActionButton* button) {
  layout_->addWidget(button, 0, Qt::AlignBottom);
  // Needed after clear(), which hides the area, and for an area created when its page was already
  // visible.
  show();
  raise();
  place();
}

void FloatingActionArea::clear() {
  while (auto* item = layout_->takeAt(0)) {
    // A layout item does not own its widget, so the two are freed separately. Deleting the widget
    // later allows a button's own click handler to clear the area.
    if (auto* widget = item->widget()) widget->deleteLater();
    delete item;
  }
  hide();
}

bool FloatingActionArea::eventFilter(QObject* watched, QEvent* event) {
  if ((watched == parent() && (event->type() == QEvent::Resize || event->type() == QEvent::ContentsRectChange)) ||
      (watched == this && event->type() == QEvent::LayoutRequest)) {
    place();
  }
  // place() may resize the area and so lead back here; this ends because a second adjustSize()
  // finds the size unchanged and sends no further resize.
  if (watched == this && event->type() == QEvent::Resize) place();
  return QWidget::eventFilter(watched, event);
}

void FloatingActionArea::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  place();
}

void FloatingActionArea::place() {
  auto* page = parentWidget();
  if (!page) return;
  // Comes first, as the position is computed from the resulting width and height. For a 56 by 56
  // area in contents of 400 by 600 at the origin, the move goes to x = 400 - 56 - 16 = 328 and y =
  // 600 - 16 - 56 = 528.
  adjustSize();
  // Within the page's contents: a snack bar's strip at the bottom of a pushed screen is not.
  const QRect contents = page->contentsRect();
  move(contents.x() + contents.width() - width() - kMargin, contents.y() + contents.height() - kMargin - height());
  raise();
}

}  // namespace fe
