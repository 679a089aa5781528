/*
 * Lays out a back button, a title and any added actions in one row of fixed height, and paints its
 * own background and bottom rule. A click on the button only emits backRequested; the navigation
 * is left to whoever is connected.
 */
#include "widgets/app_bar.hpp"

#include "widgets/material_icons.hpp"
#include "widgets/theme.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QToolButton>

namespace fe {

AppBar::AppBar(const QString& title, QWidget* parent)
    : QWidget(parent), title_(new QLabel(title, this)), back_(new QToolButton(this)), layout_(new QHBoxLayout(this)) {
  setFixedHeight(64);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  title_->setObjectName(QStringLiteral("appBarTitle"));
  title_->setFont(theme::textFont(22));
  QPalette p = title_->palette();
  p.setColor(QPalette::WindowText, theme::kOnSurface);
  title_->setPalette(p);

  back_->setObjectName(QStringLiteral("appBarBack"));
  back_->setIcon(makeIcon(MaterialIcon::ArrowBack, theme::kOnSurface));
  back_->setIconSize(QSize(24, 24));
  back_->setAutoRaise(true);
  back_->setToolTip(tr("Back"));
  back_->setFixedSize(40, 40);
  back_->hide();
  connect(back_, &QToolButton::clicked, this, &AppBar::backRequested);

  layout_->setContentsMargins(16, 0, 16, 0);
  layout_->setSpacing(8);
  layout_->addWidget(back_);
  // Stretch 1 gives the title the spare width, which pushes actions added later to the far end.
  layout_->addWidget(title_, 1);
}

void AppBar::setTitle(const QString& title) { title_->setText(title); }
QString AppBar::title() const { return title_->text(); }

void AppBar::setBackVisible(bool visible) { back_->setVisible(visible); }
// isHidden() reads the button's own flag; isVisible() would also be false while the bar's window
// is not shown.
bool AppBar::isBackVisible() const { return !back_->isHidden(); }

void AppBar::addActionWidget(QWidget* action) { layout_->addWidget(action); }

void AppBar::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), theme::kSurface);
  painter.setPen(theme::kOutline);
  // The last pixel row is height() - 1, so 63 at the fixed height of 64.
  painter.drawLine(0, height() - 1, width(), height() - 1);
}

}  // namespace fe
