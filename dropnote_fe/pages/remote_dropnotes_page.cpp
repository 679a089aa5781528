/*
 * Shows the remote dropnotes of the application state as cards that accept dropped files, and
 * turns what the user does into events on the bloc. Data comes in through onState(), which starts
 * or stops the periodic reload when the active page changes and passes a changed map to
 * showRemoteDropnotes(). That method reconciles the existing cards with the map by id. User
 * actions take the opposite path: a card or drop area emits a signal, the page may ask for
 * confirmation, and an event goes to the bloc. The page does not edit its own records; a change
 * becomes visible when a new state arrives.
 */
#include "pages/remote_dropnotes_page.hpp"


#include "widgets/confirmation_dialog.hpp"
#include "widgets/floating_action_button.hpp"
#include "widgets/remote/remote_dialogs.hpp"
#include "widgets/remote/remote_dropnote_card.hpp"
#include "widgets/status_refresh_indicator.hpp"
#include "widgets/theme.hpp"

#include <QApplication>
#include <QDragEnterEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

namespace fe {
namespace {

// The local paths a drag carries, in its order; items without one are left out.
QList<QString> localPaths(const QMimeData* mime) {
  QList<QString> paths;
  if (!mime || !mime->hasUrls()) return paths;
  for (const QUrl& url : mime->urls()) {
    const QString path = url.isLocalFile() ? url.toLocalFile() : QString();
    if (!path.isEmpty()) paths.append(path);
  }
  return paths;
}

// Takes the drag as a copy: the files are read when they are sent, so the source must keep them.
// A source that proposes a move (a file manager on the same disk) is answered with a copy, which
// XDND and Qt let the target choose; the proposed action is kept only when copy is not offered.
void acceptAsCopy(QDropEvent* event) {
  if (event->possibleActions() & Qt::CopyAction) {
    event->setDropAction(Qt::CopyAction);
    event->accept();
  } else {
    event->acceptProposedAction();
  }
}

}  // namespace

// ---- RemoteDropnoteItem ----

RemoteDropnoteItem::RemoteDropnoteItem(RemoteDropnotePtr remote, QWidget* parent)
    : QWidget(parent), card_(new RemoteDropnoteCard(std::move(remote), this)) {
  setObjectName(QStringLiteral("remoteDropnoteItem"));
  setAcceptDrops(true);
  auto* layout = new QVBoxLayout(this);
  // Room for the 2 px frame around the card.
  layout->setContentsMargins(3, 3, 3, 3);
  layout->addWidget(card_);
}

void RemoteDropnoteItem::setHighlighted(bool on) {
  if (highlighted_ == on) return;
  highlighted_ = on;
  update();
}

void RemoteDropnoteItem::dragEnterEvent(QDragEnterEvent* event) {
  if (localPaths(event->mimeData()).isEmpty()) return;  // not files: not for this target
  acceptAsCopy(event);
  emit dragEntered();
}

void RemoteDropnoteItem::dragMoveEvent(QDragMoveEvent* event) {
  // Each move event decides anew whether a drop is possible here, so the check and the choice of
  // copy are repeated rather than remembered from the enter event.
  if (localPaths(event->mimeData()).isEmpty()) {
    event->ignore();
    return;
  }
  acceptAsCopy(event);
}

void RemoteDropnoteItem::dragLeaveEvent(QDragLeaveEvent*) { emit dragLeft(); }

void RemoteDropnoteItem::dropEvent(QDropEvent* event) {
  const QList<QString> paths = localPaths(event->mimeData());
  if (paths.isEmpty()) event->ignore();
  else acceptAsCopy(event);
  // Qt sends no leave event after a drop, so the item reports the leave itself; otherwise the
  // frame would stay on and the id would remain in the page's drag set. It goes out before
  // filesDropped, so the frame is cleared before the confirmation dialog is asked for.
  emit dragLeft();
  if (!paths.isEmpty()) emit filesDropped(paths);
}

void RemoteDropnoteItem::paintEvent(QPaintEvent*) {
  if (!highlighted_) return;
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QPen pen(theme::kPrimary, 2);
  painter.setPen(pen);
  // A pen is centred on its path, so the 1 px inset keeps the whole 2 px line inside the widget.
  // On an item 200 px wide the left edge is drawn at x = 1 and covers 0 to 2, which fits in the 3
  // px margin and leaves the card uncovered.
  painter.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 4, 4);
}

// ---- RemoteDropnotesPage ----

RemoteDropnotesPage::RemoteDropnotesPage(AppBloc* bloc, QWidget* parent, std::chrono::milliseconds refreshPeriod)
    : QWidget(parent),
      bloc_(bloc),
      countdown_(new Countdown(refreshPeriod, this)),
      lastActivePage_(bloc->state().activePage()),
      bodies_(new QStackedWidget(this)) {
  setObjectName(QStringLiteral("remoteDropnotesPage"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(bodies_);

  empty_ = new QLabel(tr("No remote dropnotes found"));
  empty_->setObjectName(QStringLiteral("remoteDropnotesEmpty"));
  empty_->setAlignment(Qt::AlignCenter);
  empty_->setFont(theme::textFont(16));
  bodies_->addWidget(empty_);

  scroll_ = new QScrollArea;
  scroll_->setObjectName(QStringLiteral("remoteDropnotesList"));
  scroll_->setWidgetResizable(true);
  scroll_->setFrameShape(QFrame::NoFrame);
  auto* content = new QWidget;
  list_ = new QVBoxLayout(content);
  // Room at the bottom so that the last card scrolls clear of the floating buttons.
  list_->setContentsMargins(13, 13, 13, 112);
  list_->setSpacing(6);
  // The stretch stays the last item of the layout and pushes the cards to the top.
  // showRemoteDropnotes() relies on this by inserting cards at positions counted from 0, ahead of
  // it.
  list_->addStretch(1);
  scroll_->setWidget(content);
  // QScrollArea::setWidget() turns on autoFillBackground for its content, so both fills are
  // switched off after that call; done earlier, the setting on the content would be undone.
  scroll_->viewport()->setAutoFillBackground(false);
  content->setAutoFillBackground(false);
  bodies_->addWidget(scroll_);

  auto* actions = new FloatingActionArea(this);
  refreshButton_ = new FloatingActionButton(new StatusRefreshIndicator(countdown_), tr("Refresh"));
  refreshButton_->setObjectName(QStringLiteral("remoteDropnotesRefresh"));
  addButton_ = new FloatingActionButton(MaterialIcon::Add, tr("Add"));
  addButton_->setObjectName(QStringLiteral("remoteDropnotesAdd"));
  actions->addButton(refreshButton_);
  actions->addButton(addButton_);
  connect(refreshButton_, &FloatingActionButton::clicked, this, &RemoteDropnotesPage::refresh);
  // The lambda is needed because a connection to the member function itself could not use the
  // default value of its draft parameter.
  connect(addButton_, &FloatingActionButton::clicked, this, [this] { showAddRemoteDropnoteDialog(); });

  timer_.setInterval(refreshPeriod);
  connect(&timer_, &QTimer::timeout, this, &RemoteDropnotesPage::refresh);
  connect(bloc_, &AppBloc::stateChanged, this, &RemoteDropnotesPage::onState);
  // An add the node refused opens its dialog again with what was typed (the reason shows in it).
  connect(bloc_, &AppBloc::actionFailed, this, [this](const AppEvent& event, const QString&) {
    // Failures of other events give a null pointer here and are ignored. The dialog opens again
    // only while this page is visible and no modal dialog is up, so it does not appear over
    // another page or on top of another question.
    const auto* added = std::get_if<CreateRemoteDropnote>(&event);
    if (added && isVisible() && !QApplication::activeModalWidget()) showAddRemoteDropnoteDialog(added->remoteDropnote);
  });
  // stateChanged reports later changes only, so the state that exists at construction has to be
  // drawn here.
  showRemoteDropnotes(bloc_->state().remoteDropnotes());
}

RemoteDropnotesPage::~RemoteDropnotesPage() {
  timer_.stop();
  countdown_->stop();
}

void RemoteDropnotesPage::onState(const AppState& state) {
  // Only a change of the active page touches the timer. The state changes that a reload brings
  // about also arrive here, and calling start() for those would load again at once, without end.
  if (state.activePage() != lastActivePage_) {
    lastActivePage_ = state.activePage();
    if (lastActivePage_ == ActivePage::remoteRequests) start();
    else stop();
  }
  // Changes elsewhere in the application state leave the cards untouched.
  if (!(state.remoteDropnotes() == shown_)) showRemoteDropnotes(state.remoteDropnotes());
}

void RemoteDropnotesPage::start() {
  timer_.stop();
  refresh();
  timer_.start();
}

void RemoteDropnotesPage::stop() { timer_.stop(); }

void RemoteDropnotesPage::refresh() {
  countdown_->restart();
  bloc_->add(LoadRemoteDropnotes{});
}

QList<RemoteDropnoteCard*> RemoteDropnotesPage::cards() const {
  QList<RemoteDropnoteCard*> out;
  // Goes through shown_ because items_ is a QMap and would give the cards sorted by id. Both hold
  // the same ids once showRemoteDropnotes() has finished, so the lookup finds an item for each.
  for (const auto& [id, remote] : shown_) out.append(items_.value(id)->card());
  return out;
}

RemoteDropnotePtr RemoteDropnotesPage::current(const QString& id) const {
  const RemoteDropnotePtr* found = shown_.find(id);
  return found ? *found : nullptr;
}

void RemoteDropnotesPage::showRemoteDropnotes(const OrderedMap<RemoteDropnotePtr>& remotes) {
  shown_ = remotes;
  QMap<QString, RemoteDropnoteItem*> kept;
  int position = 0;
  for (const auto& [id, remote] : remotes) {
    // Taking each item out of items_ leaves behind those whose dropnote is gone. With cards A, B
    // and C and a new map of C, A, the loop puts C at position 0 and A at 1, and B remains in
    // items_ to be deleted below.
    RemoteDropnoteItem* item = items_.take(id);
    if (item) item->card()->setRemoteDropnote(remote);
    else item = makeItem(remote);
    kept.insert(id, item);
    // Removing a widget from the layout does not delete it or change its parent. The item is taken
    // out first so that it is not listed twice when it is inserted at its new position.
    list_->removeWidget(item);
    list_->insertWidget(position++, item);
    item->show();
  }
  // Deleting an item also removes it from the layout and deletes its card, which is its child. Its
  // signal connections end with it.
  for (RemoteDropnoteItem* gone : std::as_const(items_)) delete gone;
  items_ = kept;
  // A card that went away cannot have a drag over it any more.
  dragSet_.removeIf([this](const QString& id) { return !items_.contains(id); });
  bodies_->setCurrentWidget(remotes.isEmpty() ? static_cast<QWidget*>(empty_) : scroll_);
}

// Connects a new item once; kept items are not wired again, since a second set of connections
// would raise each event twice. The id can be captured because it is the key the item is kept by,
// but the record is replaced on reload, so the handlers that need it ask the card at the time of
// the signal.
RemoteDropnoteItem* RemoteDropnotesPage::makeItem(const RemoteDropnotePtr& remote) {
  auto* item = new RemoteDropnoteItem(remote);
  const QString id = remote->id();
  RemoteDropnoteCard* card = item->card();
  connect(item, &RemoteDropnoteItem::dragEntered, this, [this, item, id] {
    // The check keeps an id from being listed twice if a second enter arrives without a leave in
    // between.
    if (!dragSet_.contains(id)) dragSet_.append(id);
    item->setHighlighted(true);
  });
  connect(item, &RemoteDropnoteItem::dragLeft, this, [this, item, id] {
    dragSet_.removeAll(id);
    item->setHighlighted(false);
  });
  connect(item, &RemoteDropnoteItem::filesDropped, this, [this, card](const QList<QString>& paths) {
    confirmAndUpload(paths, card->remoteDropnote());
  });
  connect(card, &RemoteDropnoteCard::uploadRequested, this, [this, card] { uploadFile(card->remoteDropnote()); });
  connect(card, &RemoteDropnoteCard::deleteRequested, this, [this, id] { confirmAndDelete(id); });
  connect(card, &RemoteDropnoteCard::renameRequested, this, [this, card](const QString& name) {
    // Sends a copy of the card's current record with the new name.
    bloc_->add(UpdateRemoteDropnote{card->remoteDropnote()->copyWith(name)});
  });
  connect(card, &RemoteDropnoteCard::deletePendingFilesRequested, this,
          [this](const QList<QString>& ids) { bloc_->add(DeletePendingFiles{ids}); });
  return item;
}

void RemoteDropnotesPage::showAddRemoteDropnoteDialog(RemoteDropnotePtr draft) {
  // The result arrives later, when the page may already be gone, so the callback holds a QPointer
  // and does nothing once that is null. The two confirmations below follow the same pattern.
  QPointer<RemoteDropnotesPage> self(this);
  auto* dialog = AddRemoteDropnoteDialog::open(this, [self](std::optional<AddRemoteDropnoteResult> result) {
    if (!result || !self) return;
    // The id is a stand-in: the node gives the stored entry its own.
    auto remote = std::make_shared<const RemoteDropnote>(result->dropnoteId, result->peerId, result->dropnoteId,
                                                         result->name);
    self->bloc_->add(CreateRemoteDropnote{remote});
  });
  // The fields are filled after open() has returned, which requires it to return while the dialog
  // is still showing. The draft's id is not carried over; the callback builds a new record from
  // what the fields hold at the end.
  if (draft) {
    dialog->nameField()->setText(draft->name());
    dialog->peerIdField()->setText(draft->peerId());
    dialog->dropnoteIdField()->setText(draft->dropnoteId());
  }
}

void RemoteDropnotesPage::uploadFile(const RemoteDropnotePtr& remote) {
  const std::optional<QList<QString>> paths = FileUtils::pickFiles(this, openDialog_);
  // No value and an empty list both mean that nothing was chosen, and no event is raised.
  if (!paths || paths->isEmpty()) return;
  bloc_->add(UploadFileToPendingFiles{*paths, remote->id()});
}

void RemoteDropnotesPage::confirmAndUpload(const QList<QString>& paths, const RemoteDropnotePtr& remote) {
  // A dropnote without a name is called by its dropnote id in the question.
  const QString displayName = remote->name().isEmpty() ? remote->dropnoteId() : remote->name();
  // The id and the paths are copied into the callback, so a reload that replaces the record while
  // the question is open does not affect what is queued.
  const QString id = remote->id();
  QPointer<RemoteDropnotesPage> self(this);
  SendFilesDialog::ask(this, displayName, paths, [self, paths, id](bool yes) {
    if (yes && self) self->bloc_->add(UploadFileToPendingFiles{paths, id});
  });
}

void RemoteDropnotesPage::confirmAndDelete(const QString& remoteDropnoteId) {
  QPointer<RemoteDropnotesPage> self(this);
  DialogUtils::showConfirmationDialog(this, tr("Confirm delete"), tr("Delete this remote dropnote?"),
                                      [self, remoteDropnoteId](bool yes) {
                                        if (yes && self) self->bloc_->add(DeleteRemoteDropnote{remoteDropnoteId});
                                      });
}

}  // namespace fe
