// The events of AppBloc: each carries only its data and is raised with AppBloc::add. One handler
// per kind (app_bloc.hpp says what each does).
#pragma once

#include "bloc/app_state.hpp"
#include "wire/messages.hpp"

#include <QList>
#include <QString>

#include <optional>
#include <variant>

namespace fe {

// Full load of contacts, dropnotes, remote dropnotes, the peer id and received files; repeated
// one second after a failure while the node is unreachable.
struct LoadInitialData {};
// `contact` carries the new name.
struct UpdateContact {
  ContactPtr contact;
};
// No contactIds: public; a list (even empty): an audience.
struct CreateDropnote {
  QString title;
  QString description;
  std::optional<QList<QString>> contactIds;
};
// `dropnote` is a new instance with the changes (pause/activate, edit).
struct UpdateDropnote {
  DropnotePtr dropnote;
};
struct DeleteDropnote {
  QString dropnoteId;
};
struct UploadFileToPendingFiles {
  QList<QString> filePaths;
  QString remoteDropnoteId;
};
// `remoteDropnote` is a new instance (rename).
struct UpdateRemoteDropnote {
  RemoteDropnotePtr remoteDropnote;
};
struct DeleteContact {
  QString contactId;
};
struct DeleteRemoteDropnote {
  QString remoteDropnoteId;
};
// Its peerId, dropnoteId and name are stored; its id is not used.
struct CreateRemoteDropnote {
  RemoteDropnotePtr remoteDropnote;
};
struct LoadRemoteDropnotes {};
struct SetActivePage {
  ActivePage page;
};
struct RefreshReceivedFiles {
  QString dropnoteId;
};
struct DeletePendingFiles {
  QList<QString> pendingFileIds;
};
struct UpdateSelfContactNameEvent {
  QString name;
};
// The identity to take over.
struct UpdateIdentityEvent {
  api::SelfContactProto selfContact;
};
struct LoadSelfContactForDisplayEvent {};

using AppEvent =
    std::variant<LoadInitialData, UpdateContact, CreateDropnote, UpdateDropnote, DeleteDropnote,
                 UploadFileToPendingFiles, UpdateRemoteDropnote, DeleteContact, DeleteRemoteDropnote,
                 CreateRemoteDropnote, LoadRemoteDropnotes, SetActivePage, RefreshReceivedFiles, DeletePendingFiles,
                 UpdateSelfContactNameEvent, UpdateIdentityEvent, LoadSelfContactForDisplayEvent>;

// The event kind's name, for the failure report.
const char* eventName(const AppEvent& event);

}  // namespace fe
