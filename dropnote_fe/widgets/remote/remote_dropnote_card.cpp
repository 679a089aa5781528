/*
 * Builds the card of one record and keeps its widgets in step with it. A new record arrives
 * through setRemoteDropnote, which swaps remote_ and reruns the three show functions; they update
 * the title, the summary sign and the pending list in place, so the state of the card outlives the
 * record. User actions leave as signals and the record is not changed here: a rename shows in the
 * title only once a record with the new name is set. Folding comes from an event filter on the
 * row, and expanded_ together with the record's files decides whether the list exists. remote_
 * must not be null, as the show functions dereference it.
 */
#include "widgets/remote/remote_dropnote_card.hpp"

#include "widgets/card.hpp"
#include "widgets/material_icons.hpp"
#include "widgets/remote/pending_files_list.hpp"
#include "widgets/spinner.hpp"
#include "widgets/theme.hpp"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace fe {
namespace {
constexpr int kSummarySize = 16;
constexpr int kPendingBoxHeight = 300;

QToolButton* actionButton(MaterialIcon icon, const QString& tip, const QString& name, QWidget* parent) {
  auto* button = new QToolButton(parent);
  button->setObjectName(name);
  button->setIcon(makeIcon(icon, theme::kOnSurfaceVariant, 24));
  button->setIconSize(QSize(24, 24));
  button->setAutoRaise(true);
  button->setToolTip(tip);
  button->setAccessibleName(tip);
  button->setCursor(Qt::PointingHandCursor);
  return button;
}
}  // namespace

StatusSummary statusSummary(const QList<PendingFilePtr>& files) {
  // Has to come first: all_of is true for an empty list, which would otherwise count as AllSent.
  if (files.isEmpty()) return StatusSummary::None;
  auto any = [&](api::SendStatusProto status) {
    return std::any_of(files.begin(), files.end(), [&](const PendingFilePtr& f) { return f->sendStatus() == status; });
  };
  // Ordered by urgency, so one bad file outweighs the rest: SUCCESS, SENDING and FAILED together
  // give Failed, and a REJECTED added to them gives Rejected.
  if (any(api::REJECTED)) return StatusSummary::Rejected;
  if (any(api::FAILED)) return StatusSummary::Failed;
  if (any(api::SENDING)) return StatusSummary::Sending;
  // Needs every file to be sent. One SUCCESS beside a file in a status not tested here falls
  // through to Pending.
  if (std::all_of(files.begin(), files.end(), [](const PendingFilePtr& f) { return f->sendStatus() == api::SUCCESS; })) {
    return StatusSummary::AllSent;
  }
  return StatusSummary::Pending;
}

QString remoteDropnoteTitle(const RemoteDropnote& remote) {
  return remote.name().isEmpty() ? QStringLiteral("Dropnote ID: ") + remote.dropnoteId() : remote.name();
}

RemoteDropnoteCard::RemoteDropnoteCard(RemoteDropnotePtr remote, QWidget* parent)
    : QWidget(parent), remote_(std::move(remote)) {
  setObjectName(QStringLiteral("remoteDropnoteCard"));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* card = new Card(this);
  outer->addWidget(card);
  // The body layout of the inner card. The row goes in first; showPendingFiles later adds the list
  // below it.
  column_ = card->body();

  row_ = new QWidget(card);
  row_->setObjectName(QStringLiteral("remoteDropnoteRow"));
  row_->setCursor(Qt::PointingHandCursor);
  // Row clicks reach the card through eventFilter, so the row can stay a plain QWidget.
  row_->installEventFilter(this);
  auto* line = new QHBoxLayout(row_);
  line->setContentsMargins(16, 10, 8, 10);
  line->setSpacing(8);

  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  title_ = new QLabel(row_);
  title_->setObjectName(QStringLiteral("remoteDropnoteTitle"));
  title_->setTextFormat(Qt::PlainText);
  title_->setFont(theme::textFont(16, QFont::Medium));
  nameEditor_ = new QLineEdit(remote_->name(), row_);
  nameEditor_->setObjectName(QStringLiteral("remoteDropnoteNameEditor"));
  nameEditor_->setPlaceholderText(tr("Name"));
  nameEditor_->setAccessibleName(tr("Name"));
  nameEditor_->setToolTip(tr("Name"));
  nameEditor_->hide();
  // Enter saves, as the tick does.
  connect(nameEditor_, &QLineEdit::returnPressed, this, &RemoteDropnoteCard::handleNameEdit);
  subtitle_ = new QLabel(row_);
  subtitle_->setObjectName(QStringLiteral("remoteDropnoteSubtitle"));
  subtitle_->setTextFormat(Qt::PlainText);
  subtitle_->setFont(theme::textFont(13));
  subtitle_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  subtitle_->setMinimumWidth(0);
  // With the Ignored policy the length of the peer id does not count in the layout, so a long id
  // cannot widen the card. The full id is in the tooltip set by showTitle.
  subtitle_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  QPalette p = subtitle_->palette();
  p.setColor(QPalette::WindowText, theme::kOnSurfaceVariant);
  subtitle_->setPalette(p);
  texts->addWidget(title_);
  texts->addWidget(nameEditor_);
  texts->addWidget(subtitle_);
  line->addLayout(texts, 1);

  edit_ = actionButton(MaterialIcon::Edit, tr("Edit Name"), QStringLiteral("remoteDropnoteEdit"), row_);
  summaryBox_ = new QWidget(row_);
  // A fixed 24 by 24 box (16 + 8) holds its place even without a sign, so the buttons do not shift
  // when the summary appears, changes or goes.
  summaryBox_->setFixedSize(kSummarySize + 8, kSummarySize + 8);
  auto* summaryLayout = new QVBoxLayout(summaryBox_);
  summaryLayout->setContentsMargins(0, 0, 0, 0);
  upload_ = actionButton(MaterialIcon::UploadFile, tr("Upload File"), QStringLiteral("remoteDropnoteUpload"), row_);
  delete_ = actionButton(MaterialIcon::Delete, tr("Delete Request"), QStringLiteral("remoteDropnoteDelete"), row_);
  line->addWidget(edit_);
  line->addWidget(summaryBox_);
  line->addWidget(upload_);
  line->addWidget(delete_);
  column_->addWidget(row_);

  connect(edit_, &QToolButton::clicked, this, &RemoteDropnoteCard::handleNameEdit);
  connect(upload_, &QToolButton::clicked, this, &RemoteDropnoteCard::uploadRequested);
  connect(delete_, &QToolButton::clicked, this, &RemoteDropnoteCard::deleteRequested);

  // showPendingFiles is not needed here: expanded_ starts false, so there is no list to show yet.
  showTitle();
  showSummary();
}

// Safe to call while the name is being edited: showTitle then updates the hidden title label and
// leaves the editor's text alone.
void RemoteDropnoteCard::setRemoteDropnote(RemoteDropnotePtr remote) {
  remote_ = std::move(remote);
  showTitle();
  showSummary();
  showPendingFiles();
}

// The flag is kept even when there are no files to show, so an expanded card gets its list as soon
// as a later record brings some.
void RemoteDropnoteCard::setExpanded(bool expanded) {
  expanded_ = expanded;
  showPendingFiles();
}

QString RemoteDropnoteCard::title() const { return title_->text(); }
QString RemoteDropnoteCard::subtitle() const { return subtitle_->text(); }

// Serves the edit button in both directions and Enter in the editor, which is only visible while
// editing. The signal goes out before the flag flips, so a directly connected slot still sees
// isEditing() as true. The editor keeps its text afterwards, and the next edit starts from it.
void RemoteDropnoteCard::handleNameEdit() {
  if (editing_) emit renameRequested(nameEditor_->text());
  editing_ = !editing_;
  edit_->setIcon(makeIcon(editing_ ? MaterialIcon::Check : MaterialIcon::Edit, theme::kOnSurfaceVariant, 24));
  edit_->setToolTip(editing_ ? tr("Save") : tr("Edit Name"));
  edit_->setAccessibleName(edit_->toolTip());
  showTitle();
  // Comes after showTitle, which has just made the editor visible.
  if (editing_) nameEditor_->setFocus(Qt::OtherFocusReason);
}

void RemoteDropnoteCard::showTitle() {
  title_->setText(remoteDropnoteTitle(*remote_));
  title_->setVisible(!editing_);
  nameEditor_->setVisible(editing_);
  subtitle_->setText(QStringLiteral("Peer: ") + remote_->peerId());
  subtitle_->setToolTip(remote_->peerId());
}

void RemoteDropnoteCard::showSummary() {
  const StatusSummary summary = statusSummary(remote_->pendingFiles());
  // Keeps the present sign when nothing changed, so a reload during sending does not replace the
  // running spinner. The second test asks that a sign exists exactly when the summary is not None;
  // a new card without files passes both and returns with nothing built.
  if (summary == shownSummary_ && (summary == StatusSummary::None) == (summary_ == nullptr)) return;
  shownSummary_ = summary;
  // Deleting the widget also takes it out of the box's layout, leaving room for the next sign.
  delete summary_;
  summary_ = nullptr;
  QWidget* sign = nullptr;
  switch (summary) {
    case StatusSummary::None: break;
    case StatusSummary::Rejected: sign = new IconLabel(MaterialIcon::Block, theme::kWarning, kSummarySize); break;
    case StatusSummary::Failed: sign = new IconLabel(MaterialIcon::Error, theme::kError, kSummarySize); break;
    case StatusSummary::AllSent: sign = new IconLabel(MaterialIcon::CheckCircle, theme::kSuccess, kSummarySize); break;
    case StatusSummary::Pending: sign = new IconLabel(MaterialIcon::Pending, theme::kNeutral, kSummarySize); break;
    case StatusSummary::Sending: {
      auto* spinner = new Spinner(kSummarySize, 2);
      spinner->setColor(theme::kPrimary);
      sign = spinner;
      break;
    }
  }
  // The signs are created without a parent; addWidget makes summaryBox_ their owner.
  if (sign) {
    sign->setObjectName(QStringLiteral("statusSummary"));
    summaryBox_->layout()->addWidget(sign);
    summaryBox_->layout()->setAlignment(sign, Qt::AlignCenter);
    summary_ = sign;
  }
}

// Three outcomes: no list wanted, so an existing one is deleted; a list already there, which gets
// the new files; or none yet, so one is built and connected.
void RemoteDropnoteCard::showPendingFiles() {
  const bool show = expanded_ && !remote_->pendingFiles().isEmpty();
  if (!show) {
    // The list's state (selection, scroll) goes with it, as it does when the card folds.
    delete pendingList_;
    // A plain pointer does not clear itself, and both pendingFilesList() and the test below rely
    // on null meaning "no list".
    pendingList_ = nullptr;
    return;
  }
  if (pendingList_) {
    // Reusing the list is what lets its selection survive a reload; a rebuilt one would start
    // outside selection mode.
    pendingList_->setFiles(remote_->pendingFiles());
    return;
  }
  pendingList_ = new PendingFilesList(remote_->pendingFiles(), this);
  pendingList_->setFixedHeight(kPendingBoxHeight);
  connect(pendingList_, &PendingFilesList::deleteRequested, this, &RemoteDropnoteCard::deletePendingFilesRequested);
  column_->addWidget(pendingList_);
  pendingList_->show();
}

bool RemoteDropnoteCard::eventFilter(QObject* watched, QEvent* event) {
  // A click on the row itself (its buttons take their own clicks) folds or unfolds the card.
  if (watched == row_ && event->type() == QEvent::MouseButtonRelease) {
    auto* mouse = static_cast<QMouseEvent*>(event);
    // The row still gets the release when the mouse was dragged off it, so the position is
    // checked: letting go outside does not fold the card.
    if (mouse->button() == Qt::LeftButton && row_->rect().contains(mouse->position().toPoint())) {
      setExpanded(!expanded_);
      return true;
    }
  }
  return QWidget::eventFilter(watched, event);
}

}  // namespace fe
