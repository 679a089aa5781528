/*
 * Paints a rounded panel behind a column of rows and builds the rows themselves. A row is a
 * horizontal layout whose stretching middle is a vertical stack of texts; the leading widget goes
 * in at index 0 and trailing ones are appended in the order they are added. Subtitle labels are
 * also kept in a vector, so that their texts can be read back in order.
 */
#include "widgets/card.hpp"

#include "widgets/theme.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

namespace fe {

Card::Card(QWidget* parent) : QWidget(parent), body_(new QVBoxLayout(this)) {
  body_->setContentsMargins(4, 4, 4, 4);
  body_->setSpacing(0);
  // Maximum makes the size hint the upper limit, so spare height on a page does not stretch the
  // card beyond its rows.
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
}

void Card::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QPainterPath path;
  // The 1 px pen is centred on the path, so half a pixel of inset keeps the outline whole: 100 px
  // wide, the path runs from 0.5 to 99.5 and the stroke covers 0 to 100.
  path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
  painter.fillPath(path, theme::kSurfaceContainer);
  painter.setPen(theme::kOutline);
  painter.drawPath(path);
}

ListTile::ListTile(const QString& title, QWidget* parent)
    : QWidget(parent), row_(new QHBoxLayout(this)), texts_(new QVBoxLayout), title_(new QLabel(title, this)) {
  row_->setContentsMargins(16, 10, 12, 10);
  row_->setSpacing(16);
  texts_->setSpacing(2);
  title_->setObjectName(QStringLiteral("listTileTitle"));
  title_->setFont(theme::textFont(16, QFont::Medium));
  title_->setTextFormat(Qt::PlainText);
  texts_->addWidget(title_);
  row_->addLayout(texts_, 1);
}

// Replaces the present leading widget, if there is one. The old widget leaves the layout at once
// but is deleted only from the event loop, so one of its own signals may lead here. The new one
// must not be null.
void ListTile::setLeading(QWidget* leading) {
  if (leading_) {
    row_->removeWidget(leading_);
    leading_->deleteLater();
  }
  leading_ = leading;
  leading->setParent(this);
  row_->insertWidget(0, leading, 0, Qt::AlignVCenter);
}

QLabel* ListTile::addSubtitle(const QString& text) {
  auto* line = new QLabel(text, this);
  line->setObjectName(QStringLiteral("listTileSubtitle"));
  line->setTextFormat(Qt::PlainText);
  line->setFont(theme::textFont(14));
  line->setWordWrap(true);
  QPalette p = line->palette();
  p.setColor(QPalette::WindowText, theme::kOnSurfaceVariant);
  line->setPalette(p);
  texts_->addWidget(line);
  subtitles_.push_back(line);
  return line;
}

// The widget shares the stack with the subtitles but is not recorded, so subtitles() leaves it
// out.
void ListTile::addBelowTitle(QWidget* widget) {
  widget->setParent(this);
  texts_->addWidget(widget);
}

void ListTile::addTrailing(QWidget* trailing) {
  trailing->setParent(this);
  row_->addWidget(trailing, 0, Qt::AlignVCenter);
}

QString ListTile::title() const { return title_->text(); }

QStringList ListTile::subtitles() const {
  QStringList lines;
  for (auto* line : subtitles_) lines << line->text();
  return lines;
}

}  // namespace fe
