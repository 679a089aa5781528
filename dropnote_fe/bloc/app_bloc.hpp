// AppBloc: the front end's application state machine.
//
// It holds the current AppState; pages read state() and connect to stateChanged, and change the
// state only by raising events with add(). Each event kind has one handler, a coroutine that
// starts at once (it runs until its first wait before add returns), calls the node through the
// NodeApi and publishes new states. Handlers run concurrently on the GUI thread and interleave
// only at their waits; each new state is built from the state current at that moment, so
// concurrent handlers keep each other's changes. A state equal to the current one is not
// published.
//
// Handlers (the token pattern: a fresh LoadingToken is added by the first state and removed by
// the last; a failure becomes `error` with the token removed):
//   LoadInitialData        contacts, dropnotes, remote dropnotes, peer id, then each dropnote's
//                          received files (a failure there is printed and skipped); all maps
//                          replaced, error cleared. On failure: error "Cannot connect to backend -
//                          is it running?", token removed, one retry after retryDelay (only one
//                          retry is ever pending, however many loads fail meanwhile).
//   UpdateContact          stores the returned contact; error "Failed to update contact: ...".
//   CreateDropnote         stores the new dropnote.
//   UpdateDropnote         a pause/activate (same title, other isActive, known id) is shown at
//                          once, without a token; on failure the old entry comes back (only if
//                          the entry is still the one shown), error set; an answer with another
//                          isActive is stored. Any other update: token pattern, stores the answer.
//   DeleteDropnote, DeleteContact, DeleteRemoteDropnote
//                          removes the entry when the node answers true (received files keep
//                          their entry); false only removes the token.
//   UploadFileToPendingFiles  stores the files, then reloads the remote dropnotes.
//   UpdateRemoteDropnote   stores the given remote dropnote.
//   CreateRemoteDropnote   stores the returned remote dropnote under its new id.
//   LoadRemoteDropnotes    replaces the remote dropnotes; error "Failed to refresh remote requests".
//   SetActivePage          sets activePage.
//   RefreshReceivedFiles   no token; sets the dropnote's entry when there are files or an entry;
//                          a failure is only printed.
//   DeletePendingFiles     deletes all at once; reloads the remote dropnotes if any answered true.
//   UpdateSelfContactNameEvent, UpdateIdentityEvent, LoadSelfContactForDisplayEvent
//                          no token and no catch of their own: a failure leaves the state and goes
//                          to the failure report (a line on stdout and handlerFailed). An own name
//                          that is empty is a loaded name ("").
//
// The timer (every refreshInterval from construction): on myRequests one RefreshReceivedFiles
// per own dropnote, on selfContact one LoadSelfContactForDisplayEvent, else nothing.
//
// Lifetime: the NodeApi must outlive the bloc. Handlers still waiting on the NodeApi hold the
// bloc, so before destroying it, end them: ProtobufClient::shutdown() resumes every call in flight
// (close() first, so that they publish nothing more). The shell's order:
//
//   ProtobufClient client(ClientSettings::fromEnvironment());
//   AppBloc bloc(&client);
//   bloc.add(LoadInitialData{});
//   ... app.exec() ...
//   bloc.close();
//   client.shutdown();
//
// User actions that fail are also reported as actionFailed (a fixed text, then the failure's
// text), so that a failure never looks as if nothing happened: pause/activate, every token
// handler but LoadRemoteDropnotes, a delete the node answers with false, the own name's change.
// Background loads (the initial load, the timer's refreshes) are not reported there; the
// initial load's outcome is followed by initialLoadFailing instead.
//
// Pages start the plain methods (or any Task) from their slots with whenDone
// (utils/task_callbacks.hpp), guarded by the page.
#pragma once

#include "bloc/app_event.hpp"
#include "bloc/app_state.hpp"
#include "services/node_api.hpp"
#include "utils/task.hpp"

#include <QByteArray>
#include <QObject>
#include <QTimer>

#include <chrono>

namespace fe {

struct AppBlocOptions {
  std::chrono::milliseconds refreshInterval{10'000};
  // Between a failed LoadInitialData and its retry.
  std::chrono::milliseconds retryDelay{1'000};
};

class AppBloc : public QObject {
  Q_OBJECT

 public:
  // Starts on AppState::initial() with the timer running. The shell raises LoadInitialData next.
  explicit AppBloc(NodeApi* client, AppBlocOptions options = {}, QObject* parent = nullptr);
  ~AppBloc() override;

  const AppState& state() const { return state_; }
  // Raises an event: its handler starts at once. Ignored after close().
  void add(AppEvent event);
  // Stops the timer and the pending retry; no event is accepted and no state published afterwards.
  void close();
  bool isClosed() const { return closed_; }
  // True from a failed LoadInitialData until one succeeds: the node has not answered a full load.
  bool initialLoadFailing() const { return initialLoadFailing_; }

  // The user's contact card; failures reach the caller; the state is not touched.
  Task<api::SelfContactPublicProto> getSharableContactData();
  // Decodes a contact card, registers it, then reloads the contacts into the state. Bytes that
  // don't decode or a failed registration throw and change nothing; a failed reload after a
  // successful registration does not throw (the registration stands) and sets `error` to
  // "Failed to refresh contacts: ...".
  Task<void> registerContactFromBinary(QByteArray bytes);
  // Reloads the contacts; never throws (a failure sets `error` "Failed to refresh contacts: ...").
  Task<void> refreshContacts();
  // The full identity (private keys included); failures reach the caller; the state is untouched.
  Task<api::SelfContactProto> getFullSelfContact();
  // Deletes one received file's record of the own dropnote `dropnoteId`, then refreshes that
  // dropnote's received files. A failed deletion throws and changes nothing.
  Task<void> deleteReceivedFile(QString dropnoteId, QString receivedFileId);

 signals:
  // Every published state, in order.
  void stateChanged(const fe::AppState& state);
  // A handler without a catch of its own failed: "<event>: <failure text>".
  void handlerFailed(const QString& report);
  // A user's action failed: `event` as raised, `message` the text to show.
  void actionFailed(const fe::AppEvent& event, const QString& message);
  void initialLoadFailingChanged(bool failing);

 private:
  void publish(AppState next);
  // What a failure's text becomes in the state's error.
  using FailureText = QString (*)(QString);
  // Runs `work` as one loading operation: the loading indicator shows while it runs, its changes
  // land with the indicator's end, and a failure becomes the state's error.
  // `failed`, when given, is the user's action to report with actionFailed on failure.
  Task<void> asLoadingOperation(Task<AppStateChanges> work, FailureText failureText,
                                std::optional<AppEvent> failed = std::nullopt);
  void reportFailure(const AppEvent& event, const QString& text);
  void setInitialLoadFailing(bool failing);
  // The state changes of each operation, once the node has answered.
  Task<AppStateChanges> updatedContact(ContactPtr wanted);
  Task<AppStateChanges> createdDropnote(CreateDropnote wanted);
  Task<AppStateChanges> updatedDropnote(DropnotePtr wanted);
  Task<AppStateChanges> deletedDropnote(QString id);
  Task<AppStateChanges> uploadedPendingFiles(UploadFileToPendingFiles wanted);
  Task<AppStateChanges> reloadedRemoteDropnotes();
  Task<AppStateChanges> updatedRemoteDropnote(RemoteDropnotePtr wanted);
  Task<AppStateChanges> deletedContact(QString id);
  Task<AppStateChanges> deletedRemoteDropnote(QString id);
  Task<AppStateChanges> createdRemoteDropnote(RemoteDropnotePtr wanted);
  Task<AppStateChanges> deletedPendingFiles(QList<QString> ids);
  void onTimer();
  void scheduleInitialLoadRetry();

  Task<void> onLoadInitialData(LoadInitialData event);
  Task<void> onUpdateContact(UpdateContact event);
  Task<void> onCreateDropnote(CreateDropnote event);
  Task<void> onUpdateDropnote(UpdateDropnote event);
  Task<void> onDeleteDropnote(DeleteDropnote event);
  Task<void> onUploadFileToPendingFiles(UploadFileToPendingFiles event);
  Task<void> onUpdateRemoteDropnote(UpdateRemoteDropnote event);
  Task<void> onDeleteContact(DeleteContact event);
  Task<void> onDeleteRemoteDropnote(DeleteRemoteDropnote event);
  Task<void> onCreateRemoteDropnote(CreateRemoteDropnote event);
  Task<void> onLoadRemoteDropnotes(LoadRemoteDropnotes event);
  Task<void> onSetActivePage(SetActivePage event);
  Task<void> onRefreshReceivedFiles(RefreshReceivedFiles event);
  Task<void> onDeletePendingFiles(DeletePendingFiles event);
  Task<void> onUpdateSelfContactName(UpdateSelfContactNameEvent event);
  Task<void> onUpdateIdentity(UpdateIdentityEvent event);
  Task<void> onLoadSelfContactForDisplay(LoadSelfContactForDisplayEvent event);

  NodeApi* client_;
  AppBlocOptions options_;
  AppState state_ = AppState::initial();
  QTimer timer_;
  QTimer retryTimer_;
  bool closed_ = false;
  bool initialLoadFailing_ = false;
};

// The text a failed user action is reported with: a fixed text for the event, then `failure`.
QString actionFailureMessage(const AppEvent& event, const QString& failure);

}  // namespace fe
