/*
 * Shows files with their send status and lets the user ask for their removal, singly or several at
 * once. Data comes in through setFiles(), which matches rows to files by id and so keeps the
 * widgets of files that stay. Rows only report gestures; the list turns them into changes of
 * selectionMode_ and selection_, then writes that state back with updateRows() and updateHeader().
 * Nothing is removed here on the user's word alone: after a confirmation the ids go out with
 * deleteRequested, and a row disappears once setFiles() is called without its file.
 */
#include "widgets/remote/pending_files_list.hpp"

#include "widgets/confirmation_dialog.hpp"
#include "widgets/material_icons.hpp"
#include "widgets/spinner.hpp"
#include "widgets/theme.hpp"

#include <QCheckBox>
#include <QContextMenuEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyleHints>
#include <QToolButton>
#include <QVBoxLayout>

namespace fe {
namespace {
constexpr int kHeaderHeight = 56;
constexpr int kShadowHeight = 4;
constexpr int kSignSize = 24;

// The tip doubles as the accessible name, since the button shows no text a screen reader could
// use.
QToolButton* iconButton(MaterialIcon icon, const QString& tip, QWidget* parent) {
  auto* button = new QToolButton(parent);
  button->setIcon(makeIcon(icon, theme::kOnSurfaceVariant, 24));
  button->setIconSize(QSize(24, 24));
  button->setAutoRaise(true);
  button->setToolTip(tip);
  button->setAccessibleName(tip);
  button->setCursor(Qt::PointingHandCursor);
  return button;
}

// The shadow along the top edge of a scrolled list: the theme's shadow colour from 10 % to 0 %.
class TopShadow : public QWidget {
 public:
  // The strip lies over the top of the rows, so it must let presses through to them.
  explicit TopShadow(QWidget* parent) : QWidget(parent) { setAttribute(Qt::WA_TransparentForMouseEvents); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    QLinearGradient gradient(0, 0, 0, height());
    gradient.setColorAt(0, QColor(0, 0, 0, 26));
    gradient.setColorAt(1, QColor(0, 0, 0, 0));
    painter.fillRect(rect(), gradient);
  }
};
}  // namespace

QString sendStatusName(api::SendStatusProto status) {
  // A value the enum has no name for is shown as its number instead of an empty text.
  if (api::SendStatusProto_IsValid(status)) return QString::fromStdString(api::SendStatusProto_Name(status));
  return QString::number(static_cast<int>(status));
}

QString baseName(const QString& path) {
  const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
  // "/home/a/b.txt" has its last slash at 7, so the text from 8 on, "b.txt", is returned. A path
  // without a slash comes back whole, one that ends in a slash gives an empty text.
  return slash < 0 ? path : path.mid(slash + 1);
}

// ---- PendingFileRow ----

PendingFileRow::PendingFileRow(PendingFilePtr file, QWidget* parent)
    : QWidget(parent), file_(std::move(file)), signBox_(new QVBoxLayout), check_(new QCheckBox(this)) {
  setObjectName(QStringLiteral("pendingFileRow"));
  setAttribute(Qt::WA_StyledBackground, false);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(16, 6, 8, 6);
  row->setSpacing(16);
  signBox_->setContentsMargins(0, 0, 0, 0);
  // The sign and the check box take turns in this holder; its fixed width keeps the texts from
  // shifting when they swap.
  auto* signHolder = new QWidget(this);
  signHolder->setFixedWidth(kSignSize);
  signHolder->setLayout(signBox_);
  signBox_->addWidget(check_, 0, Qt::AlignCenter);
  check_->setObjectName(QStringLiteral("pendingFileCheck"));
  check_->hide();
  row->addWidget(signHolder, 0, Qt::AlignVCenter);

  auto* texts = new QVBoxLayout;
  texts->setSpacing(0);
  title_ = new QLabel(this);
  title_->setObjectName(QStringLiteral("pendingFileTitle"));
  // A file name may contain markup characters, which automatic text detection could render as rich
  // text.
  title_->setTextFormat(Qt::PlainText);
  title_->setFont(theme::textFont(14, QFont::Medium));
  subtitle_ = new QLabel(this);
  subtitle_->setObjectName(QStringLiteral("pendingFileStatus"));
  subtitle_->setTextFormat(Qt::PlainText);
  subtitle_->setFont(theme::textFont(12));
  QPalette p = subtitle_->palette();
  p.setColor(QPalette::WindowText, theme::kOnSurfaceVariant);
  subtitle_->setPalette(p);
  texts->addWidget(title_);
  texts->addWidget(subtitle_);
  row->addLayout(texts, 1);

  delete_ = iconButton(MaterialIcon::Delete, tr("Delete"), this);
  delete_->setObjectName(QStringLiteral("pendingFileDelete"));
  row->addWidget(delete_, 0, Qt::AlignVCenter);

  // clicked, unlike toggled, is not emitted by setChecked(), so setSelectionMode() can update the
  // box without reporting a toggle back to the list.
  connect(check_, &QCheckBox::clicked, this, &PendingFileRow::checkToggled);
  connect(delete_, &QToolButton::clicked, this, &PendingFileRow::deleteClicked);
  // Started by a left press and stopped by its release or by too much movement, so it runs out
  // only during a still, held press.
  holdTimer_.setSingleShot(true);
  holdTimer_.setInterval(QGuiApplication::styleHints()->mousePressAndHoldInterval());
  connect(&holdTimer_, &QTimer::timeout, this, [this] {
    longPressFired_ = true;
    emit longPressed();
  });
  // Comes last because it fills the labels and looks at the check box made above.
  showStatus();
}

// Reuses the row for a newer state of its file. `file` must not be null, as showStatus() reads it
// at once. The list's connections hold the id, so the new file must have the same one.
void PendingFileRow::setFile(PendingFilePtr file) {
  file_ = std::move(file);
  showStatus();
}

void PendingFileRow::showStatus() {
  title_->setText(baseName(file_->filePath()));
  title_->setToolTip(file_->filePath());
  subtitle_->setText(sendStatusName(file_->sendStatus()));
  const bool sending = file_->sendStatus() == api::SENDING;
  // The sign is made anew only when its kind changes, so a spinner keeps turning across reloads.
  if (sending && qobject_cast<Spinner*>(sign_)) return;
  if (sign_) {
    signBox_->removeWidget(sign_);
    delete sign_;
    sign_ = nullptr;
  }
  if (sending) {
    auto* spinner = new Spinner(kSignSize, 2);
    spinner->setColor(theme::kPrimary);
    sign_ = spinner;
  } else {
    // SENDING has its spinner above; a status without a case below keeps this neutral sign.
    MaterialIcon icon = MaterialIcon::Pending;
    QColor color = theme::kNeutral;
    switch (file_->sendStatus()) {
      case api::SUCCESS: icon = MaterialIcon::CheckCircle; color = theme::kSuccess; break;
      case api::FAILED: icon = MaterialIcon::ErrorOutline; color = theme::kError; break;
      case api::REJECTED: icon = MaterialIcon::Block; color = theme::kWarning; break;
      default: break;
    }
    sign_ = new IconLabel(icon, color, kSignSize);
  }
  sign_->setObjectName(QStringLiteral("pendingFileSign"));
  // The sign was made without a parent and gets one from this layout, so this has to come before
  // setVisible(), which would otherwise open it as a window of its own.
  signBox_->insertWidget(0, sign_, 0, Qt::AlignCenter);
  // A status change during selection mode must not bring the sign up beside the check box.
  // isHidden() asks whether the box was hidden explicitly, so the answer is right even before the
  // window is shown.
  sign_->setVisible(check_->isHidden());
}

// Swaps the sign and the delete button for the check box, or back. The row keeps no selection of
// its own: the list passes both values again after each change.
void PendingFileRow::setSelectionMode(bool on, bool selected) {
  check_->setVisible(on);
  check_->setChecked(selected);
  sign_->setVisible(!on);
  delete_->setVisible(!on);
  // Repaints only if the highlight really changes, as the list calls this for all its rows each
  // time.
  if (highlighted_ != (on && selected)) {
    highlighted_ = on && selected;
    update();
  }
}

QString PendingFileRow::title() const { return title_->text(); }
QString PendingFileRow::subtitle() const { return subtitle_->text(); }

void PendingFileRow::mousePressEvent(QMouseEvent* event) {
  // Other buttons are left to the base class, so only the left one starts a tap or a long press.
  if (event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
  pressed_ = true;
  longPressFired_ = false;
  pressAt_ = event->position().toPoint();
  holdTimer_.start();
}

void PendingFileRow::mouseMoveEvent(QMouseEvent* event) {
  // A press that wanders off is a drag or a scroll, not a press on this row.
  if (pressed_ && (event->position().toPoint() - pressAt_).manhattanLength() > QGuiApplication::styleHints()->startDragDistance()) {
    holdTimer_.stop();
    // With the press forgotten, the coming release is no tap, even if the pointer returns to the
    // row.
    pressed_ = false;
  }
  QWidget::mouseMoveEvent(event);
}

void PendingFileRow::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return QWidget::mouseReleaseEvent(event);
  // Must be worked out before pressed_ is cleared. The release that ends a long press is excluded:
  // the long press has just selected the row, and a tap would toggle it off again, ending
  // selection mode if it was the only one.
  const bool wasTap = pressed_ && !longPressFired_ && rect().contains(event->position().toPoint());
  holdTimer_.stop();
  pressed_ = false;
  if (wasTap) emit tapped();
}

void PendingFileRow::contextMenuEvent(QContextMenuEvent* event) {
  // On a desktop the right button is where people look for what a long press does.
  event->accept();
  emit longPressed();
}

void PendingFileRow::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  if (highlighted_) painter.fillRect(rect(), theme::kPrimaryContainer);
  if (property("dividerAbove").toBool()) painter.fillRect(QRect(0, 0, width(), 1), theme::kOutline);
}

// ---- PendingFilesList ----

PendingFilesList::PendingFilesList(QList<PendingFilePtr> files, QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("pendingFilesList"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);

  auto* header = new QWidget(this);
  header->setObjectName(QStringLiteral("pendingFilesHeader"));
  header->setFixedHeight(kHeaderHeight);
  auto* bar = new QHBoxLayout(header);
  bar->setContentsMargins(8, 0, 8, 0);
  bar->setSpacing(8);
  close_ = iconButton(MaterialIcon::Close, tr("Cancel selection"), header);
  close_->setObjectName(QStringLiteral("pendingFilesClose"));
  title_ = new QLabel(header);
  title_->setObjectName(QStringLiteral("pendingFilesTitle"));
  title_->setFont(theme::textFont(15, QFont::Medium));
  hint_ = new QLabel(tr("Long press to select multiple"), header);
  hint_->setObjectName(QStringLiteral("pendingFilesHint"));
  hint_->setFont(theme::textFont(12));
  QPalette p = hint_->palette();
  p.setColor(QPalette::WindowText, theme::kOnSurfaceVariant);
  hint_->setPalette(p);
  deleteSelected_ = iconButton(MaterialIcon::Delete, tr("Delete selected"), header);
  deleteSelected_->setObjectName(QStringLiteral("pendingFilesDeleteSelected"));
  bar->addWidget(close_);
  bar->addWidget(title_);
  bar->addStretch(1);
  bar->addWidget(hint_);
  bar->addWidget(deleteSelected_);
  layout->addWidget(header);
  auto* divider = new QWidget(this);
  divider->setFixedHeight(1);
  divider->setAutoFillBackground(true);
  QPalette dp = divider->palette();
  dp.setColor(QPalette::Window, theme::kOutline);
  divider->setPalette(dp);
  layout->addWidget(divider);

  scroll_ = new QScrollArea(this);
  scroll_->setObjectName(QStringLiteral("pendingFilesScroll"));
  scroll_->setWidgetResizable(true);
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // Thumb and track both drawn at all times, 8 px thick.
  scroll_->verticalScrollBar()->setStyleSheet(QStringLiteral(
      "QScrollBar:vertical { width: 8px; background: #eceef4; margin: 0; }"
      "QScrollBar::handle:vertical { background: #a3a7b7; min-height: 24px; border-radius: 4px; }"
      "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }"
      "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: none; }"));
  rowsBox_ = new QWidget;
  rowsLayout_ = new QVBoxLayout(rowsBox_);
  rowsLayout_->setContentsMargins(0, 0, 0, 0);
  rowsLayout_->setSpacing(0);
  // Takes up the spare height below the rows, so that a short list gathers at the top.
  rowsLayout_->addStretch(1);
  scroll_->setWidget(rowsBox_);
  layout->addWidget(scroll_, 1);

  shadow_ = new TopShadow(this);
  shadow_->setObjectName(QStringLiteral("pendingFilesShadow"));
  shadow_->hide();
  // The shadow shows only while rows are scrolled out of sight above; at value 0 it is hidden
  // again.
  connect(scroll_->verticalScrollBar(), &QScrollBar::valueChanged, this, [this](int value) {
    scrolled_ = value > 0;
    if (scrolled_) {
      placeShadow();
      shadow_->raise();
    }
    shadow_->setVisible(scrolled_);
  });

  connect(close_, &QToolButton::clicked, this, &PendingFilesList::exitSelectionMode);
  connect(deleteSelected_, &QToolButton::clicked, this, &PendingFilesList::deleteSelected);
  // Comes last because it fills the rows' layout and sets the header's widgets, all made above.
  setFiles(std::move(files));
}

// Replaces the list's contents but keeps the row of each file that stays. With rows a, b, c and
// new files c, a, d, the rows c and a are reused, d is made, and b is left over and deleted. Rows
// are keyed by id, so each file needs an id of its own.
void PendingFilesList::setFiles(QList<PendingFilePtr> files) {
  files_ = std::move(files);
  QMap<QString, PendingFileRow*> kept;
  for (int i = 0; i < files_.size(); ++i) {
    const PendingFilePtr& file = files_[i];
    // take() also removes the row from rows_, so after the loop that map holds just the rows whose
    // files are gone.
    PendingFileRow* row = rows_.take(file->id());
    if (row) {
      row->setFile(file);
    } else {
      row = new PendingFileRow(file, rowsBox_);
      const QString id = file->id();
      // The handlers capture the id, not the file, because setFile() gives the row another file
      // object on a reload.
      connect(row, &PendingFileRow::longPressed, this, [this, id] { enterSelection(id); });
      connect(row, &PendingFileRow::tapped, this, [this, id] {
        if (selectionMode_) toggleSelection(id);
      });
      connect(row, &PendingFileRow::checkToggled, this, [this, id] { toggleSelection(id); });
      connect(row, &PendingFileRow::deleteClicked, this, [this, id] { deleteSingle(id); });
    }
    kept.insert(file->id(), row);
    // Moves a kept row to its new place. Positions 0 to i - 1 are already final, and inserting at
    // i pushes leftover rows and the stretch behind it, so the stretch stays last.
    rowsLayout_->removeWidget(row);
    rowsLayout_->insertWidget(i, row);
    row->show();
    row->setProperty("dividerAbove", i > 0);
  }
  for (PendingFileRow* gone : std::as_const(rows_)) delete gone;
  // The pruning below asks rows_ which ids remain, so the new map must be in place first.
  rows_ = kept;

  // Only files still queued stay selected; with none left, selection mode ends.
  QList<QString> pruned;
  for (const QString& id : std::as_const(selection_)) {
    if (rows_.contains(id)) pruned.append(id);
  }
  selection_ = pruned;
  if (selectionMode_ && selection_.isEmpty()) selectionMode_ = false;
  updateRows();
  updateHeader();
}

// Goes by files_, since rows_ is a map sorted by id and would not give the order on screen.
QList<PendingFileRow*> PendingFilesList::rows() const {
  QList<PendingFileRow*> out;
  for (const PendingFilePtr& file : files_) out.append(rows_.value(file->id()));
  return out;
}

QString PendingFilesList::headerTitle() const { return title_->text(); }

// A long press always selects: on a row already selected it changes nothing, and during selection
// mode it adds the row to the others.
void PendingFilesList::enterSelection(const QString& fileId) {
  selectionMode_ = true;
  if (!selection_.contains(fileId)) selection_.append(fileId);
  updateRows();
  updateHeader();
}

// Serves both a tap on the row and a click on its check box. With a and b selected, toggling b
// leaves a; toggling a then empties the selection and ends the mode. An id without a row is not
// added. The box has already flipped itself when clicked, and updateRows() sets it from
// selection_, so the two agree.
void PendingFilesList::toggleSelection(const QString& fileId) {
  if (selection_.removeOne(fileId)) {
    if (selection_.isEmpty()) selectionMode_ = false;
  } else if (rows_.contains(fileId)) {
    selection_.append(fileId);
  }
  updateRows();
  updateHeader();
}

void PendingFilesList::exitSelectionMode() {
  selectionMode_ = false;
  selection_.clear();
  updateRows();
  updateHeader();
}

void PendingFilesList::deleteSelected() {
  if (selection_.isEmpty()) return;
  const QString message = tr("Are you sure you want to remove %1 file(s) from the pending list?").arg(selection_.size());
  // The answer may come after the list has been destroyed; the QPointer is then null and the
  // answer is dropped.
  QPointer<PendingFilesList> self(this);
  DialogUtils::showConfirmationDialog(this, tr("Delete Selected Files"), message, [self](bool yes) {
    if (!yes || !self) return;
    // The selection as it is now: a reload while the dialog was open may have pruned it.
    const QList<QString> ids = self->selection_;
    if (ids.isEmpty()) return;
    // The ids are a copy because a slot may reload the list and so change selection_ during the
    // emit. A slot may also delete the list, hence the second look at self.
    emit self->deleteRequested(ids);
    if (self) self->exitSelectionMode();
  });
}

// Asks about one file by its id and leaves the selection alone. The id is sent even if a reload
// removed its row while the dialog was open, so a receiver has to cope with an id that is no
// longer listed.
void PendingFilesList::deleteSingle(const QString& fileId) {
  PendingFileRow* row = rows_.value(fileId);
  if (!row) return;
  const QString message = tr("Are you sure you want to remove \"%1\" from the pending list?").arg(baseName(row->file()->filePath()));
  QPointer<PendingFilesList> self(this);
  DialogUtils::showConfirmationDialog(this, tr("Delete File"), message, [self, fileId](bool yes) {
    if (yes && self) emit self->deleteRequested({fileId});
  });
}

// Together with updateRows() this must follow every change of selectionMode_, selection_ or
// files_, since the counts and the visible buttons are worked out only here.
void PendingFilesList::updateHeader() {
  close_->setVisible(selectionMode_);
  deleteSelected_->setVisible(selectionMode_);
  if (selectionMode_) {
    title_->setText(tr("%1 selected").arg(selection_.size()));
    hint_->hide();
  } else {
    title_->setText(tr("Pending Files (%1)").arg(files_.size()));
    // With no files there is nothing to press, so the hint is left out.
    hint_->setVisible(!files_.isEmpty());
  }
}

void PendingFilesList::updateRows() {
  for (auto it = rows_.cbegin(); it != rows_.cend(); ++it) {
    it.value()->setSelectionMode(selectionMode_, selection_.contains(it.key()));
  }
}

void PendingFilesList::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  placeShadow();
}

void PendingFilesList::placeShadow() {
  // The shadow is in no layout and shares its parent with the scroll area, so that area's position
  // serves as it is: y = 57, below the header of 56 and the divider of 1. The viewport's width
  // leaves the scroll bar uncovered.
  shadow_->setGeometry(scroll_->x(), scroll_->y(), scroll_->viewport()->width(), kShadowHeight);
}

}  // namespace fe
