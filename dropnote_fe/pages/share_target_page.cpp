/*
 * Lets the user mark remote dropnotes as targets and queues the shared paths for the marked ones.
 * State changes enter through onState(), which has showCards() match the cards to the new map and
 * then picks the body. Taps enter through toggle(), which edits selection_, the single record of
 * what is chosen; the cards' marks and the send button are derived from it. cards_ finds a card by
 * id, while shown_ keeps the display order. Sending adds the bloc events first and then asks the
 * owner to close the page.
 */
#include "pages/share_target_page.hpp"

#include "widgets/app_bar.hpp"
#include "widgets/floating_action_button.hpp"
#include "widgets/material_icons.hpp"
#include "widgets/remote/remote_dropnote_card.hpp"
#include "widgets/spinner.hpp"
#include "widgets/theme.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <algorithm>

namespace fe {

// ---- ShareTargetCard ----

ShareTargetCard::ShareTargetCard(RemoteDropnotePtr remote, QWidget* parent) : QWidget(parent), remote_(std::move(remote)) {
  setObjectName(QStringLiteral("shareTargetCard"));
  setCursor(Qt::PointingHandCursor);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(16, 12, 16, 12);
  row->setSpacing(16);
  mark_ = new IconLabel(MaterialIcon::RadioButtonUnchecked, theme::kOnSurfaceVariant, 24, this);
  mark_->setObjectName(QStringLiteral("shareTargetMark"));
  row->addWidget(mark_, 0, Qt::AlignVCenter);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  title_ = new QLabel(this);
  // Plain text keeps a title that contains markup from being rendered as rich text; the two lines
  // below are treated alike.
  title_->setTextFormat(Qt::PlainText);
  title_->setFont(theme::textFont(16, QFont::Bold));
  peer_ = new QLabel(this);
  peer_->setTextFormat(Qt::PlainText);
  peer_->setFont(theme::textFont(13));
  // The ignored width hint lets a long peer id be cut off instead of widening the card. The full
  // id stays reachable in the tooltip.
  peer_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  counts_ = new QLabel(this);
  counts_->setTextFormat(Qt::PlainText);
  counts_->setFont(theme::textFont(12));
  for (QLabel* line : {peer_, counts_}) {
    QPalette p = line->palette();
    p.setColor(QPalette::WindowText, theme::kOnSurfaceVariant);
    line->setPalette(p);
  }
  texts->addWidget(title_);
  texts->addWidget(peer_);
  texts->addWidget(counts_);
  row->addLayout(texts, 1);
  // Fills the labels by the same route as later updates. The argument is a copy of remote_, so
  // moving it back into the member loses nothing.
  setRemoteDropnote(remote_);
}

// Replaces the data of an existing card and leaves its selected look alone. The pointer must not
// be null, as it is dereferenced at once.
void ShareTargetCard::setRemoteDropnote(RemoteDropnotePtr remote) {
  remote_ = std::move(remote);
  title_->setText(remoteDropnoteTitle(*remote_));
  peer_->setText(QStringLiteral("Peer: ") + remote_->peerId());
  peer_->setToolTip(remote_->peerId());
  const auto& files = remote_->pendingFiles();
  const auto sent = std::count_if(files.begin(), files.end(), [](const PendingFilePtr& f) { return f->sendStatus() == api::SUCCESS; });
  // The first number is the size of the whole pending list, successes included: three files of
  // which one succeeded give "3 pending, 1 sent".
  counts_->setText(QStringLiteral("%1 pending, %2 sent").arg(files.size()).arg(sent));
}

// Changes the look without emitting tapped(), so the page can set it freely without causing
// another toggle.
void ShareTargetCard::setSelected(bool selected) {
  selected_ = selected;
  mark_->setIcon(selected ? MaterialIcon::CheckCircle : MaterialIcon::RadioButtonUnchecked,
                 selected ? theme::kPrimary : theme::kOnSurfaceVariant);
  // The fill and outline are painted from selected_, so the card itself needs a repaint besides
  // the new icon.
  update();
}

QString ShareTargetCard::title() const { return title_->text(); }
QString ShareTargetCard::peerLine() const { return peer_->text(); }
QString ShareTargetCard::countsLine() const { return counts_->text(); }

// The tap counts on release, so dragging off the card before letting go cancels it.
void ShareTargetCard::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) emit tapped();
}

void ShareTargetCard::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QPainterPath path;
  // The half-pixel inset keeps the one-pixel outline inside the widget: at a width of 200 the path
  // runs from 0.5 to 199.5 and the stroke covers 0 to 200.
  path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
  painter.fillPath(path, selected_ ? theme::kPrimaryContainer : theme::kSurfaceContainer);
  painter.setPen(selected_ ? theme::kPrimary : theme::kOutline);
  painter.drawPath(path);
}

// ---- ShareTargetPage ----

ShareTargetPage::ShareTargetPage(AppBloc* bloc, QList<QString> paths, QWidget* parent)
    : QWidget(parent), bloc_(bloc), paths_(std::move(paths)) {
  setObjectName(QStringLiteral("shareTargetPage"));
  setAutoFillBackground(true);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  bar_ = new AppBar(tr("Select Target for Files"), this);
  bar_->setBackVisible(true);
  connect(bar_, &AppBar::backRequested, this, &ShareTargetPage::closeRequested);
  layout->addWidget(bar_);
  // Set once, because paths_ does not change after construction.
  count_ = new QLabel(QStringLiteral("%1 file(s) to share").arg(paths_.size()), this);
  count_->setObjectName(QStringLiteral("shareTargetCount"));
  count_->setFont(theme::textFont(16, QFont::Medium));
  count_->setFixedHeight(48);
  count_->setContentsMargins(16, 0, 16, 0);
  layout->addWidget(count_);

  // The bodies are added as spinner, empty, list. onState() reaches the list by index 2, so a body
  // inserted before it would break that choice.
  bodies_ = new QStackedWidget(this);
  layout->addWidget(bodies_, 1);

  spinner_ = Spinner::centeredBody();
  bodies_->addWidget(spinner_);

  empty_ = new QWidget;
  auto* emptyLayout = new QVBoxLayout(empty_);
  emptyLayout->addStretch(1);
  emptyLayout->addWidget(new IconLabel(MaterialIcon::Error, theme::kError, 64), 0, Qt::AlignHCenter);
  auto* emptyText = new QLabel(tr("No remote dropnotes available"));
  emptyText->setObjectName(QStringLiteral("shareTargetEmpty"));
  emptyText->setFont(theme::textFont(16));
  emptyLayout->addWidget(emptyText, 0, Qt::AlignHCenter);
  auto* goBack = new QPushButton(tr("Go Back"));
  goBack->setObjectName(QStringLiteral("shareTargetGoBack"));
  goBack->setFlat(true);
  goBack->setCursor(Qt::PointingHandCursor);
  QPalette gp = goBack->palette();
  gp.setColor(QPalette::ButtonText, theme::kPrimary);
  goBack->setPalette(gp);
  connect(goBack, &QPushButton::clicked, this, &ShareTargetPage::closeRequested);
  goBack_ = goBack;
  emptyLayout->addWidget(goBack, 0, Qt::AlignHCenter);
  emptyLayout->addStretch(1);
  bodies_->addWidget(empty_);

  auto* scroll = new QScrollArea;
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  list_ = new QWidget;
  listLayout_ = new QVBoxLayout(list_);
  listLayout_->setContentsMargins(16, 8, 16, 96);
  listLayout_->setSpacing(8);
  // This stretch stays the last item, since showCards() inserts in front of it; it holds a short
  // list at the top.
  listLayout_->addStretch(1);
  scroll->setWidget(list_);
  scroll->viewport()->setAutoFillBackground(false);
  list_->setAutoFillBackground(false);
  bodies_->addWidget(scroll);

  actions_ = new FloatingActionArea(this);
  actions_->clear();
  connect(bloc_, &AppBloc::stateChanged, this, &ShareTargetPage::onState);
  onState(bloc_->state());
}

QString ShareTargetPage::shownBody() const {
  QWidget* body = bodies_->currentWidget();
  if (body == spinner_) return QStringLiteral("spinner");
  if (body == empty_) return QStringLiteral("empty");
  return QStringLiteral("list");
}

// Walks shown_ because cards_ is a QMap and iterates sorted by id: for remotes listed as "b", "a"
// this returns b first.
QList<ShareTargetCard*> ShareTargetPage::cards() const {
  QList<ShareTargetCard*> out;
  for (const auto& [id, remote] : shown_) out.append(cards_.value(id));
  return out;
}

void ShareTargetPage::onState(const AppState& state) {
  // shown_ starts out empty and would equal an empty first state, so shownOnce_ makes the first
  // call go through regardless. Later states with an equal map leave the cards untouched.
  if (!shownOnce_ || !(state.remoteDropnotes() == shown_)) showCards(state.remoteDropnotes());
  shownOnce_ = true;
  // Comes after the cards are updated, so the selection is already pruned even while the spinner
  // covers the list.
  if (state.isLoading()) bodies_->setCurrentWidget(spinner_);
  else if (shown_.isEmpty()) bodies_->setCurrentWidget(empty_);
  else bodies_->setCurrentIndex(2);
}

// Reuses cards by id, creates missing ones and deletes the rest. With cards a, b, c and remotes c,
// a, d, it keeps c and a, creates d and deletes b.
void ShareTargetPage::showCards(const OrderedMap<RemoteDropnotePtr>& remotes) {
  shown_ = remotes;
  QMap<QString, ShareTargetCard*> kept;
  int position = 0;
  for (const auto& [id, remote] : remotes) {
    // take() removes the entry from cards_, so whatever remains there after the loop belongs to
    // remotes that are gone.
    ShareTargetCard* card = cards_.take(id);
    if (card) {
      card->setRemoteDropnote(remote);
    } else {
      card = new ShareTargetCard(remote, list_);
      // The connection outlives the loop, so the lambda captures its own copy of the id.
      const QString key = id;
      connect(card, &ShareTargetCard::tapped, this, [this, key] { toggle(key); });
    }
    kept.insert(id, card);
    // Taking the card out and inserting it at the running position puts reused cards into the new
    // order. For a new card the removal does nothing.
    listLayout_->removeWidget(card);
    listLayout_->insertWidget(position++, card);
    // A child created under a parent that is already visible stays hidden until it is shown.
    card->show();
  }
  for (ShareTargetCard* gone : std::as_const(cards_)) delete gone;
  // Must precede the pruning below, which tests the selection against the new cards.
  cards_ = kept;
  // Never send to a remote dropnote that is no longer listed.
  selection_.removeIf([this](const QString& id) { return !cards_.contains(id); });
  for (auto it = cards_.cbegin(); it != cards_.cend(); ++it) it.value()->setSelected(selection_.contains(it.key()));
  showSendButton();
}

void ShareTargetPage::toggle(const QString& remoteDropnoteId) {
  // Removing and adding again moves an id to the end: taps on A, B, A leave [B], and another tap
  // on A gives [B, A].
  if (!selection_.removeOne(remoteDropnoteId)) selection_.append(remoteDropnoteId);
  if (ShareTargetCard* card = cards_.value(remoteDropnoteId)) card->setSelected(selection_.contains(remoteDropnoteId));
  showSendButton();
}

void ShareTargetPage::showSendButton() {
  if (selection_.isEmpty()) {
    if (send_) {
      actions_->clear();
      // Reset along with clear(), so that the next selection creates and connects a new button
      // instead of relabelling the old one.
      send_ = nullptr;
    }
    return;
  }
  const QString text = QStringLiteral("Send to %1 requests").arg(selection_.size());
  if (!send_) {
    send_ = FloatingActionButton::extended(MaterialIcon::Send, text);
    send_->setObjectName(QStringLiteral("shareTargetSend"));
    connect(send_, &FloatingActionButton::clicked, this, &ShareTargetPage::handleSendToSelected);
    actions_->addButton(send_);
  } else {
    send_->setText(text);
  }
}

void ShareTargetPage::handleSendToSelected() {
  // Iterates over a copy, because a state change during add() could reach showCards() and remove
  // ids from selection_ in the middle of the loop.
  const QList<QString> targets = selection_;
  for (const QString& id : targets) bloc_->add(UploadFileToPendingFiles{paths_, id});
  // Emitted with an empty selection too, in which case no event was added.
  emit closeRequested();
}

}  // namespace fe
