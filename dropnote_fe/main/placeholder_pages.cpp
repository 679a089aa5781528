/*
 * Two plain column layouts: one centres a glyph and a title between equal stretches, the other
 * stacks an app bar and a file count at the top and leaves the rest of the column empty. The
 * second turns its bar's back request into its own close signal and does not close itself.
 */
#include "main/placeholder_pages.hpp"

#include "widgets/app_bar.hpp"
#include "widgets/theme.hpp"

#include <QLabel>
#include <QVBoxLayout>

namespace fe {

PlaceholderPage::PlaceholderPage(MaterialIcon icon, const QString& title, QWidget* parent) : QWidget(parent) {
  auto* layout = new QVBoxLayout(this);
  layout->addStretch(1);
  auto* glyph = new IconLabel(icon, theme::kOutline.darker(130), 64, this);
  layout->addWidget(glyph, 0, Qt::AlignHCenter);
  auto* text = new QLabel(title, this);
  text->setObjectName(QStringLiteral("placeholderTitle"));
  text->setFont(theme::textFont(16, QFont::Medium));
  text->setAlignment(Qt::AlignCenter);
  QPalette p = text->palette();
  p.setColor(QPalette::WindowText, theme::kOnSurfaceVariant);
  text->setPalette(p);
  layout->addWidget(text);
  layout->addStretch(1);
}

SharedFilesScreen::SharedFilesScreen(QList<QString> paths, QWidget* parent)
    : QWidget(parent), paths_(std::move(paths)) {
  setObjectName(QStringLiteral("sharedFilesScreen"));
  // A plain child widget paints no background by default, so the page underneath would show
  // through.
  setAutoFillBackground(true);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* bar = new AppBar(tr("Select Target for Files"), this);
  bar->setBackVisible(true);
  connect(bar, &AppBar::backRequested, this, &SharedFilesScreen::closeRequested);
  layout->addWidget(bar);
  // The constructor's `paths` was moved from above, so the count has to come from paths_.
  auto* count = new QLabel(QStringLiteral("%1 file(s) to share").arg(paths_.size()), this);
  count->setFont(theme::textFont(16, QFont::Medium));
  count->setFixedHeight(48);
  count->setContentsMargins(16, 0, 16, 0);
  layout->addWidget(count);
  layout->addStretch(1);
}

}  // namespace fe
