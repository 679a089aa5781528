/*
 * Turns each raised event into a coroutine that calls the node and folds the answer into a new
 * AppState. add() picks the handler by the event's type and hands its Task to spawn, whose
 * callback catches what the handler itself let through. Most user actions are split in two: an
 * operation that waits for the node and returns AppStateChanges, and asLoadingOperation, which
 * wraps it with a loading token, publishes the result and reports failures. The shared data is
 * state_, replaced only in publish(), and handlers read it again after each wait because another
 * handler may have published meanwhile. close() sets closed_, after which events are ignored and
 * publishing does nothing, though handlers already waiting still run to their end.
 */
#include "bloc/app_bloc.hpp"

#include "models/share_data.hpp"

#include "utils/console.hpp"
#include "utils/when_all.hpp"

namespace fe {

namespace {

const QString kCannotConnect = QStringLiteral("Cannot connect to backend - is it running?");

// Each model is dereferenced for its id, so the list must hold no null pointers.
template <class Model>
OrderedMap<Model> byId(const QList<Model>& models) {
  OrderedMap<Model> map;
  for (const auto& model : models) map.set(model->id(), model);
  return map;
}

// Call this only inside a catch block: elsewhere std::current_exception() is null and the
// failure's text is lost. That is why the handlers below copy the text into a local before they
// leave the catch.
QString currentFailureText() { return exceptionText(std::current_exception()); }

// The node answered a delete with false: nothing was deleted. Not an error of the state (that
// keeps only the token's removal), but the user is told.
struct NotDone : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace

// The index of the variant's active alternative picks the name, so the table must keep the order
// in which AppEvent lists its types.
const char* eventName(const AppEvent& event) {
  static const char* const names[] = {"LoadInitialData",
                                      "UpdateContact",
                                      "CreateDropnote",
                                      "UpdateDropnote",
                                      "DeleteDropnote",
                                      "UploadFileToPendingFiles",
                                      "UpdateRemoteDropnote",
                                      "DeleteContact",
                                      "DeleteRemoteDropnote",
                                      "CreateRemoteDropnote",
                                      "LoadRemoteDropnotes",
                                      "SetActivePage",
                                      "RefreshReceivedFiles",
                                      "DeletePendingFiles",
                                      "UpdateSelfContactNameEvent",
                                      "UpdateIdentityEvent",
                                      "LoadSelfContactForDisplayEvent"};
  // Catches an event kind added without a name, but not two names in the wrong order: the counts
  // would still match and the reports would carry the wrong event.
  static_assert(std::size(names) == std::variant_size_v<AppEvent>);
  return names[event.index()];
}

// The client is kept as a plain pointer and not owned. The refresh timer runs from here on, while
// the retry timer is only set up and waits for scheduleInitialLoadRetry to start it.
AppBloc::AppBloc(NodeApi* client, AppBlocOptions options, QObject* parent)
    : QObject(parent), client_(client), options_(options) {
  timer_.setInterval(options_.refreshInterval);
  QObject::connect(&timer_, &QTimer::timeout, this, &AppBloc::onTimer);
  timer_.start();
  // Single shot, so one failed load leads to one retry; the next is armed only if that retry fails
  // too.
  retryTimer_.setSingleShot(true);
  retryTimer_.setInterval(options_.retryDelay);
  QObject::connect(&retryTimer_, &QTimer::timeout, this, [this] { add(LoadInitialData{}); });
}

AppBloc::~AppBloc() { close(); }

// Nothing sets closed_ back to false, so closing is final, and calling it again, as the destructor
// does after an explicit close, changes nothing. Handlers in flight are not cancelled here; what
// they publish later is dropped.
void AppBloc::close() {
  timer_.stop();
  retryTimer_.stop();
  closed_ = true;
}

// The prefix depends only on the event's type. With the failure "timeout", a DeleteContact gives
// "Failed to delete contact: timeout".
QString actionFailureMessage(const AppEvent& event, const QString& failure) {
  const QString prefix = std::visit(
      [](const auto& e) -> QString {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, UpdateContact>) return QStringLiteral("Failed to rename contact: ");
        if constexpr (std::is_same_v<E, CreateDropnote>) return QStringLiteral("Failed to create dropnote: ");
        if constexpr (std::is_same_v<E, UpdateDropnote>) return QStringLiteral("Failed to save dropnote: ");
        if constexpr (std::is_same_v<E, DeleteDropnote>) return QStringLiteral("Failed to delete dropnote: ");
        if constexpr (std::is_same_v<E, UploadFileToPendingFiles>) return QStringLiteral("Failed to send files: ");
        if constexpr (std::is_same_v<E, UpdateRemoteDropnote>) return QStringLiteral("Failed to rename remote dropnote: ");
        if constexpr (std::is_same_v<E, DeleteContact>) return QStringLiteral("Failed to delete contact: ");
        if constexpr (std::is_same_v<E, DeleteRemoteDropnote>) return QStringLiteral("Failed to delete remote dropnote: ");
        if constexpr (std::is_same_v<E, CreateRemoteDropnote>) return QStringLiteral("Failed to add remote dropnote: ");
        if constexpr (std::is_same_v<E, DeletePendingFiles>) return QStringLiteral("Failed to delete pending files: ");
        if constexpr (std::is_same_v<E, UpdateSelfContactNameEvent>) return QStringLiteral("Failed to change your name: ");
        // Reached by the kinds without a text of their own, such as SetActivePage or
        // RefreshReceivedFiles. Pausing or activating a dropnote does not come through here:
        // onUpdateDropnote builds those two texts itself.
        return QStringLiteral("Failed: ");
      },
      event);
  return prefix + failure;
}

// `text` is the bare failure text; the event's prefix is added here. The check of closed_ is
// needed because a handler may resume with a failure after close().
void AppBloc::reportFailure(const AppEvent& event, const QString& text) {
  if (closed_) return;
  emit actionFailed(event, actionFailureMessage(event, text));
}

// Signals changes only: three failed loads in a row emit once with true, and the load that then
// succeeds emits once with false.
void AppBloc::setInitialLoadFailing(bool failing) {
  if (closed_ || failing == initialLoadFailing_) return;
  initialLoadFailing_ = failing;
  emit initialLoadFailingChanged(failing);
}

// The single place where state_ is replaced. It is assigned before the signal goes out, so a slot
// that calls state() sees the same state it was handed. Dropping equal states keeps a refresh that
// brought nothing new from waking the pages.
void AppBloc::publish(AppState next) {
  if (closed_ || next == state_) return;
  state_ = std::move(next);
  emit stateChanged(state_);
}

void AppBloc::add(AppEvent event) {
  if (closed_) return;
  // Taken now because the event is moved into its handler below, while the failure callback may
  // need the name much later.
  const QString name = QString::fromLatin1(eventName(event));
  // Exactly one branch is compiled in for each event type. A new event kind needs its own branch
  // here, as nothing follows the chain to return a Task for it.
  Task<void> handler = std::visit(
      [this](auto&& e) -> Task<void> {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, LoadInitialData>) return onLoadInitialData(std::move(e));
        if constexpr (std::is_same_v<E, UpdateContact>) return onUpdateContact(std::move(e));
        if constexpr (std::is_same_v<E, CreateDropnote>) return onCreateDropnote(std::move(e));
        if constexpr (std::is_same_v<E, UpdateDropnote>) return onUpdateDropnote(std::move(e));
        if constexpr (std::is_same_v<E, DeleteDropnote>) return onDeleteDropnote(std::move(e));
        if constexpr (std::is_same_v<E, UploadFileToPendingFiles>) return onUploadFileToPendingFiles(std::move(e));
        if constexpr (std::is_same_v<E, UpdateRemoteDropnote>) return onUpdateRemoteDropnote(std::move(e));
        if constexpr (std::is_same_v<E, DeleteContact>) return onDeleteContact(std::move(e));
        if constexpr (std::is_same_v<E, DeleteRemoteDropnote>) return onDeleteRemoteDropnote(std::move(e));
        if constexpr (std::is_same_v<E, CreateRemoteDropnote>) return onCreateRemoteDropnote(std::move(e));
        if constexpr (std::is_same_v<E, LoadRemoteDropnotes>) return onLoadRemoteDropnotes(std::move(e));
        if constexpr (std::is_same_v<E, SetActivePage>) return onSetActivePage(std::move(e));
        if constexpr (std::is_same_v<E, RefreshReceivedFiles>) return onRefreshReceivedFiles(std::move(e));
        if constexpr (std::is_same_v<E, DeletePendingFiles>) return onDeletePendingFiles(std::move(e));
        if constexpr (std::is_same_v<E, UpdateSelfContactNameEvent>) return onUpdateSelfContactName(std::move(e));
        if constexpr (std::is_same_v<E, UpdateIdentityEvent>) return onUpdateIdentity(std::move(e));
        if constexpr (std::is_same_v<E, LoadSelfContactForDisplayEvent>) {
          return onLoadSelfContactForDisplay(std::move(e));
        }
      },
      std::move(event));
  // The failure report: handlers with a catch of their own never get here with a failure.
  spawn(std::move(handler), [this, name](std::exception_ptr failure) {
    // A null pointer means that the handler finished without a failure.
    if (!failure) return;
    const QString report = name + QStringLiteral(": ") + exceptionText(failure);
    printLine(QStringLiteral("Unhandled failure in ") + report);
    emit handlerFailed(report);
  });
}

// Each tick raises ordinary events, so the refreshes run as handlers of their own. With three own
// dropnotes on the myRequests page, one tick starts three RefreshReceivedFiles that do not wait
// for each other.
void AppBloc::onTimer() {
  switch (state_.activePage()) {
    case ActivePage::myRequests:
      for (const QString& id : state_.dropnotes().keys()) add(RefreshReceivedFiles{id});
      break;
    case ActivePage::selfContact:
      add(LoadSelfContactForDisplayEvent{});
      break;
    case ActivePage::remoteRequests:
    case ActivePage::contacts:
    case ActivePage::nodeStatus:
      break;  // those pages poll for themselves
  }
}

void AppBloc::scheduleInitialLoadRetry() {
  // One retry pending at most: loads that fail while it waits do not start chains of their own.
  if (closed_ || retryTimer_.isActive()) return;
  retryTimer_.start();
}

// ---- handlers ----

Task<void> AppBloc::onLoadInitialData(LoadInitialData) {
  // The token marks this one run. Two overlapping loads hold different tokens, so the first to end
  // removes its own and the loading indicator stays for the other.
  const auto token = LoadingToken::fresh();
  publish(state_.startLoading(token));
  try {
    // The calls run one after the other and nothing is published in between, so pages never see
    // new contacts beside old dropnotes. The first failure skips the rest and leads to the error
    // state after the catch.
    Task<QList<ContactPtr>> contactsCall = client_->getContacts();
    const auto contacts = co_await contactsCall;
    Task<QList<DropnotePtr>> dropnotesCall = client_->getDropnotes();
    const auto dropnotes = co_await dropnotesCall;
    Task<QList<RemoteDropnotePtr>> remoteCall = client_->getAllRemoteDropnotes();
    const auto remoteDropnotes = co_await remoteCall;
    Task<QString> peerIdCall = client_->getNodePeerId();
    const QString peerId = co_await peerIdCall;

    OrderedMap<QList<ReceivedFile>> receivedFiles;
    for (const auto& dropnote : dropnotes) {
      // This inner try keeps one dropnote's failure from failing the whole load. That dropnote
      // then has no entry in the new map, just like one without files.
      try {
        Task<QList<ReceivedFile>> filesCall = client_->getReceivedFiles(dropnote->id());
        auto files = co_await filesCall;
        if (!files.isEmpty()) receivedFiles.set(dropnote->id(), std::move(files));
      } catch (...) {
        printLine(QStringLiteral("Failed to load received files for ") + dropnote->id() + QStringLiteral(": ") +
                  currentFailureText());
      }
    }
    // state_ is read here, after the last wait, so tokens and page changes that other handlers
    // published during the load are kept.
    publish(state_.copyWith({.contacts = byId(contacts),
                             .dropnotes = byId(dropnotes),
                             .remoteDropnotes = byId(remoteDropnotes),
                             .receivedFiles = std::move(receivedFiles),
                             .loadingOperations = state_.loadingWithout(token),
                             .nodePeerId = peerId}));
    setInitialLoadFailing(false);
    co_return;
  } catch (...) {
  }
  // Reached only after a failure, since success returned above. The contacts and dropnotes shown
  // before stay; only the token goes and the error is set. The retry raises LoadInitialData again,
  // so loads repeat every retryDelay until one succeeds or the bloc is closed.
  publish(state_.copyWith({.loadingOperations = state_.loadingWithout(token), .error = kCannotConnect}));
  setInitialLoadFailing(true);
  scheduleInitialLoadRetry();
}

// Ends in one of three ways: the changes are published, a refusal by the node (NotDone) only
// removes the token, or a failure sets the error. Either kind of failure is also reported when
// `failed` is given. The parameters are taken by value because the coroutine outlives the call
// that started it. `failureText` is a plain function pointer, so a lambda passed for it cannot
// capture.
Task<void> AppBloc::asLoadingOperation(Task<AppStateChanges> work, FailureText failureText,
                                       std::optional<AppEvent> failed) {
  const auto token = LoadingToken::fresh();
  publish(state_.startLoading(token));
  QString failure;
  QString reported;
  try {
    AppStateChanges changes = co_await work;
    // Set here and not in the operations, which know nothing of the token. The changes and the
    // token's removal land in one state, so the indicator ends exactly when the result shows.
    changes.loadingOperations = state_.loadingWithout(token);
    publish(state_.copyWith(std::move(changes)));
    co_return;
  } catch (const NotDone& refused) {
    // This catch has to stand before the general one, which would otherwise turn a refusal into an
    // error of the state.
    publish(state_.copyWith({.loadingOperations = state_.loadingWithout(token)}));
    if (failed) reportFailure(*failed, QString::fromUtf8(refused.what()));
    co_return;
  } catch (...) {
    // The two texts differ: `reported` stays bare, because actionFailed gets its own prefix, while
    // `failure` is worded by failureText for the state's error.
    reported = currentFailureText();
    failure = failureText(reported);
  }
  publish(state_.copyWith({.loadingOperations = state_.loadingWithout(token), .error = failure}));
  if (failed) reportFailure(*failed, reported);
}

namespace {
// For handlers whose error in the state is the failure's text without a prefix.
QString asIs(QString text) { return text; }
}  // namespace

// Not a coroutine itself: it just hands on the Task. For the failure "timeout" the state's error
// reads "Failed to update contact: timeout", while actionFailed says "Failed to rename contact:
// timeout".
Task<void> AppBloc::onUpdateContact(UpdateContact event) {
  return asLoadingOperation(updatedContact(event.contact),
                            [](QString text) { return QStringLiteral("Failed to update contact: ") + text; }, event);
}

// The pattern of the operations below: take arguments by value so that they survive the wait, and
// read state_ only after the node has answered. A map read before the wait would undo what other
// handlers published meanwhile.
Task<AppStateChanges> AppBloc::updatedContact(ContactPtr wanted) {
  Task<ContactPtr> call = client_->updateContact(wanted);
  const ContactPtr contact = co_await call;
  co_return AppStateChanges{.contacts = state_.contacts().with(contact->id(), contact)};
}

Task<void> AppBloc::onCreateDropnote(CreateDropnote event) {
  return asLoadingOperation(createdDropnote(event), asIs, event);
}

Task<AppStateChanges> AppBloc::createdDropnote(CreateDropnote wanted) {
  Task<DropnotePtr> call = client_->createDropnote(wanted.title, wanted.description, wanted.contactIds);
  const DropnotePtr dropnote = co_await call;
  co_return AppStateChanges{.dropnotes = state_.dropnotes().with(dropnote->id(), dropnote)};
}

// Chooses between two paths. If "Trip" is stored as active and arrives paused with the same title,
// the change shows before the node answers. If the title changes as well, or the id is unknown,
// the update runs as a loading operation and shows only with the answer. Other fields play no part
// in the choice.
Task<void> AppBloc::onUpdateDropnote(UpdateDropnote event) {
  const DropnotePtr wanted = event.dropnote;
  const DropnotePtr* stored = state_.dropnotes().find(wanted->id());
  const bool optimistic =
      stored && (*stored)->isActive() != wanted->isActive() && (*stored)->title() == wanted->title();

  if (optimistic) {
    // A pause or activate shows at once; the node's answer follows.
    const DropnotePtr remembered = *stored;
    // The old entry was copied just above, before the publish below replaces state_, which owns
    // the map that `stored` points into.
    QString failure;
    publish(state_.copyWith({.dropnotes = state_.dropnotes().with(wanted->id(), wanted)}));
    // Whether the entry is still the one shown here: a delete or reload meanwhile wins.
    auto stillShown = [this, &wanted] {
      const DropnotePtr* current = state_.dropnotes().find(wanted->id());
      return current && *current == wanted;
    };
    try {
      Task<DropnotePtr> call = client_->updateDropnote(wanted);
      const DropnotePtr answered = co_await call;
      // When the node agrees on isActive, the entry already shown stays and the answer is not
      // stored.
      if (answered->isActive() != wanted->isActive() && stillShown()) {
        publish(state_.copyWith({.dropnotes = state_.dropnotes().with(answered->id(), answered)}));
      }
      co_return;
    } catch (...) {
      failure = currentFailureText();
    }
    // If the user pauses and then activates again while the pause is in flight, the entry is the
    // second one by the time the pause fails. Putting the remembered entry back would undo the
    // newer action, so then only the error is set.
    if (stillShown()) {
      publish(state_.copyWith({.dropnotes = state_.dropnotes().with(wanted->id(), remembered), .error = failure}));
    } else {
      publish(state_.copyWith({.error = failure}));
    }
    // Emitted directly, since the text must say whether it was a pause or an activation, which the
    // event's type alone does not tell. That makes the closed_ check of reportFailure necessary
    // here too.
    if (!closed_) {
      emit actionFailed(event, (wanted->isActive() ? QStringLiteral("Failed to activate dropnote: ")
                                                   : QStringLiteral("Failed to pause dropnote: ")) +
                                   failure);
    }
    co_return;
  }

  // The co_return above makes this method a coroutine, so it has to wait for the Task where the
  // other handlers simply return it.
  Task<void> update = asLoadingOperation(updatedDropnote(wanted), asIs, event);
  co_await update;
}

Task<AppStateChanges> AppBloc::updatedDropnote(DropnotePtr wanted) {
  Task<DropnotePtr> call = client_->updateDropnote(wanted);
  const DropnotePtr answered = co_await call;
  co_return AppStateChanges{.dropnotes = state_.dropnotes().with(answered->id(), answered)};
}

Task<void> AppBloc::onDeleteDropnote(DeleteDropnote event) {
  return asLoadingOperation(deletedDropnote(event.dropnoteId), asIs, event);
}

Task<AppStateChanges> AppBloc::deletedDropnote(QString id) {
  Task<bool> call = client_->deleteDropnote(id);
  // The received files keep their entry.
  if (co_await call) co_return AppStateChanges{.dropnotes = state_.dropnotes().without(id)};
  // Ends in the NotDone branch of asLoadingOperation: the dropnote stays in the state without an
  // error, and the user reads "Failed to delete dropnote: the node did not delete it".
  throw NotDone("the node did not delete it");
}

Task<void> AppBloc::onUploadFileToPendingFiles(UploadFileToPendingFiles event) {
  return asLoadingOperation(uploadedPendingFiles(event), asIs, event);
}

// The upload's own answer is not used. The reload after it must wait until the upload is done, or
// it would fetch the remote dropnotes as they were before.
Task<AppStateChanges> AppBloc::uploadedPendingFiles(UploadFileToPendingFiles wanted) {
  Task<QList<QString>> upload = client_->uploadFilesToPendingFiles(wanted.filePaths, wanted.remoteDropnoteId);
  co_await upload;
  Task<AppStateChanges> reload = reloadedRemoteDropnotes();
  co_return co_await reload;
}

// Shared by the plain reload, the upload and the deletion of pending files. It replaces the whole
// map, so entries the node no longer lists disappear.
Task<AppStateChanges> AppBloc::reloadedRemoteDropnotes() {
  Task<QList<RemoteDropnotePtr>> call = client_->getAllRemoteDropnotes();
  const auto remoteDropnotes = co_await call;
  co_return AppStateChanges{.remoteDropnotes = byId(remoteDropnotes)};
}

Task<void> AppBloc::onUpdateRemoteDropnote(UpdateRemoteDropnote event) {
  return asLoadingOperation(updatedRemoteDropnote(event.remoteDropnote), asIs, event);
}

Task<AppStateChanges> AppBloc::updatedRemoteDropnote(RemoteDropnotePtr wanted) {
  Task<RemoteDropnotePtr> call = client_->updateRemoteDropnote(wanted);
  const RemoteDropnotePtr updated = co_await call;
  co_return AppStateChanges{.remoteDropnotes = state_.remoteDropnotes().with(updated->id(), updated)};
}

Task<void> AppBloc::onDeleteContact(DeleteContact event) {
  return asLoadingOperation(deletedContact(event.contactId), asIs, event);
}

Task<AppStateChanges> AppBloc::deletedContact(QString id) {
  Task<bool> call = client_->deleteContact(id);
  if (co_await call) co_return AppStateChanges{.contacts = state_.contacts().without(id)};
  throw NotDone("the node did not delete it");
}

Task<void> AppBloc::onDeleteRemoteDropnote(DeleteRemoteDropnote event) {
  return asLoadingOperation(deletedRemoteDropnote(event.remoteDropnoteId), asIs, event);
}

Task<AppStateChanges> AppBloc::deletedRemoteDropnote(QString id) {
  Task<bool> call = client_->deleteRemoteDropnote(id);
  if (co_await call) co_return AppStateChanges{.remoteDropnotes = state_.remoteDropnotes().without(id)};
  throw NotDone("the node did not delete it");
}

Task<void> AppBloc::onCreateRemoteDropnote(CreateRemoteDropnote event) {
  return asLoadingOperation(createdRemoteDropnote(event.remoteDropnote), asIs, event);
}

// Only the peer id, the dropnote id and the name are sent. The entry is stored under the id of the
// answer, not under the one `wanted` carries.
Task<AppStateChanges> AppBloc::createdRemoteDropnote(RemoteDropnotePtr wanted) {
  Task<RemoteDropnotePtr> call = client_->storeRemoteDropnote(wanted->peerId(), wanted->dropnoteId(), wanted->name());
  const RemoteDropnotePtr created = co_await call;
  co_return AppStateChanges{.remoteDropnotes = state_.remoteDropnotes().with(created->id(), created)};
}

// No event is passed on, so a failure sets the fixed error text without raising actionFailed.
Task<void> AppBloc::onLoadRemoteDropnotes(LoadRemoteDropnotes) {
  return asLoadingOperation(reloadedRemoteDropnotes(),
                            [](QString) { return QStringLiteral("Failed to refresh remote requests"); });
}

// Loads nothing itself: the timer looks at the new page on its next tick, which with the default
// options can be up to ten seconds away.
Task<void> AppBloc::onSetActivePage(SetActivePage event) {
  publish(state_.copyWith({.activePage = event.page}));
  co_return;
}

Task<void> AppBloc::onRefreshReceivedFiles(RefreshReceivedFiles event) {
  // Catching here keeps a failed poll out of both the state's error and handlerFailed. The files
  // already shown stay, and the timer asks again on its next tick while the page is open.
  try {
    Task<QList<ReceivedFile>> call = client_->getReceivedFiles(event.dropnoteId);
    auto files = co_await call;
    // A dropnote without files gets no entry; one whose files all went keeps an empty one.
    if (!files.isEmpty() || state_.receivedFiles().contains(event.dropnoteId)) {
      publish(state_.copyWith({.receivedFiles = state_.receivedFiles().with(event.dropnoteId, std::move(files))}));
    }
  } catch (...) {
    printLine(QStringLiteral("Failed to refresh received files for ") + event.dropnoteId + QStringLiteral(": ") +
              currentFailureText());
  }
}

Task<void> AppBloc::onDeletePendingFiles(DeletePendingFiles event) {
  return asLoadingOperation(deletedPendingFiles(event.pendingFileIds), asIs, event);
}

// One deletion per id, awaited together. Answers of false, true, false count as done and lead to a
// reload, which shows what is really left; if all are false, NotDone is thrown and nothing is
// reloaded.
Task<AppStateChanges> AppBloc::deletedPendingFiles(QList<QString> ids) {
  std::vector<Task<bool>> deletions;
  for (const QString& id : ids) deletions.push_back(client_->deletePendingFile(id));
  Task<std::vector<bool>> all = whenAll(std::move(deletions));
  const std::vector<bool> answers = co_await all;
  if (std::find(answers.begin(), answers.end(), true) == answers.end()) throw NotDone("the node deleted none of them");
  Task<AppStateChanges> reload = reloadedRemoteDropnotes();
  co_return co_await reload;
}

// The node returns no name, so on success the requested one is stored. A failure leaves the old
// name in place and is announced twice: as actionFailed for the user and, through the rethrow, as
// handlerFailed from the callback in add().
Task<void> AppBloc::onUpdateSelfContactName(UpdateSelfContactNameEvent event) {
  api::UpdateSelfContactNameRequest request;
  request.set_name(event.name.toStdString());
  Task<void> call = client_->updateSelfContactName(std::move(request));
  try {
    co_await call;
  } catch (...) {
    // Reported to the user, then on to the failure report as before.
    reportFailure(event, currentFailureText());
    throw;
  }
  publish(state_.copyWith({.selfContactName = event.name}));
}

Task<void> AppBloc::onUpdateIdentity(UpdateIdentityEvent event) {
  // Read before the contact is moved into the call, as its name can't be relied on afterwards.
  const QString name = QString::fromStdString(event.selfContact.name());
  Task<void> call = client_->updateIdentity(std::move(event.selfContact));
  co_await call;
  publish(state_.copyWith({.selfContactName = name}));
}

Task<void> AppBloc::onLoadSelfContactForDisplay(LoadSelfContactForDisplayEvent) {
  Task<api::ContactProto> call = client_->getSelfContactDisplay();
  const api::ContactProto self = co_await call;
  const auto converted = Contact::fromProto(self);
  // There are three outcomes: a contact that converts gives its name, one with an id but an empty
  // name gives an empty name, and anything else becomes the state's error. The empty name must be
  // tested apart, because the failed conversion alone does not tell it from a broken contact.
  if (converted.isSuccess()) {
    publish(state_.copyWith({.selfContactName = converted.value()->name()}));
  } else if (!self.id().empty() && self.name().empty()) {
    // A self contact without a name yet is loaded all the same: the identity page offers to set it.
    publish(state_.copyWith({.selfContactName = QString()}));
  } else {
    publish(state_.copyWith({.error = converted.error()}));
  }
}

// ---- plain methods ----

Task<api::SelfContactPublicProto> AppBloc::getSharableContactData() { return client_->getShareableContactData(); }

Task<api::SelfContactProto> AppBloc::getFullSelfContact() { return client_->getFullSelfContact(); }

// The refresh is raised as an event, so this Task ends without waiting for its result, and a
// failed refresh does not reach the caller. If the deletion throws, no refresh is raised.
Task<void> AppBloc::deleteReceivedFile(QString dropnoteId, QString receivedFileId) {
  Task<bool> deletion = client_->deleteReceivedFile(std::move(receivedFileId));
  co_await deletion;
  add(RefreshReceivedFiles{std::move(dropnoteId)});
}

Task<void> AppBloc::registerContactFromBinary(QByteArray bytes) {
  // Decoded before anything is sent, so bytes that are no contact card never reach the node.
  auto card = parseContactCard(bytes);
  if (card.isFailure()) throw ClientFailure(card.error());
  Task<bool> registration = client_->registerContact(card.value());
  co_await registration;
  // The contact is registered from here on; a failed reload is recorded, not thrown.
  Task<void> reload = refreshContacts();
  co_await reload;
}

// Works without a loading token, so no indicator shows. The failure ends up in the state instead
// of being thrown, which registerContactFromBinary relies on: its caller must not take a failed
// reload for a failed registration.
Task<void> AppBloc::refreshContacts() {
  QString failure;
  try {
    Task<QList<ContactPtr>> call = client_->getContacts();
    const auto contacts = co_await call;
    publish(state_.copyWith({.contacts = byId(contacts)}));
    co_return;
  } catch (...) {
    failure = QStringLiteral("Failed to refresh contacts: ") + currentFailureText();
  }
  publish(state_.copyWith({.error = failure}));
}

}  // namespace fe
