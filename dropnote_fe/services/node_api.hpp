// NodeApi: everything the front end asks of the node, one asynchronous operation each.
//
// ProtobufClient is the implementation over gRPC; the state machine and the pages see only this
// interface (so they never include grpc++ headers) and their tests use a fake. Every operation
// runs on the GUI thread and resumes there. A failure is thrown from the awaited Task: a
// GrpcError for a status other than OK (DEADLINE_EXCEEDED after the client's deadline included),
// a ClientFailure for the operation's own failures. List operations drop the records that fail
// their conversion (and print why) instead of failing.
#pragma once

#include "models/contact.hpp"
#include "models/dropnote.hpp"
#include "models/received_file.hpp"
#include "models/remote_dropnote.hpp"
#include "services/client_errors.hpp"
#include "utils/task.hpp"
#include "wire/messages.hpp"

#include <QList>
#include <QString>

#include <optional>

namespace fe {

class NodeApi {
 public:
  virtual ~NodeApi() = default;

  // api.DropnoteService
  virtual Task<QList<ContactPtr>> getContacts() = 0;
  virtual Task<QList<DropnotePtr>> getDropnotes() = 0;
  // No contactIds: a public dropnote; a list (even an empty one): an audience of those contacts.
  // Throws "Failed to create dropnote: ..." when the answer does not convert.
  virtual Task<DropnotePtr> createDropnote(QString title, QString description,
                                           std::optional<QList<QString>> contactIds) = 0;
  // Returns the dropnote as the node answered it ("Failed to update dropnote: ..." otherwise).
  virtual Task<DropnotePtr> updateDropnote(DropnotePtr dropnote) = 0;
  // The node's answer: false when nothing was deleted.
  virtual Task<bool> deleteDropnote(QString dropnoteId) = 0;
  // Returns the given contact; throws "Failed to update contact ..." when the node says no.
  virtual Task<ContactPtr> updateContact(ContactPtr contact) = 0;
  virtual Task<bool> deleteContact(QString contactId) = 0;
  // The node's own contact id and name; throws "Self contact display not found" when absent.
  virtual Task<api::ContactProto> getSelfContactDisplay() = 0;
  virtual Task<void> updateSelfContactName(api::UpdateSelfContactNameRequest request) = 0;
  // The full identity, private keys included; throws "Self contact not found" when absent.
  virtual Task<api::SelfContactProto> getFullSelfContact() = 0;
  virtual Task<void> updateIdentity(api::SelfContactProto selfContact) = 0;
  // The contact card; throws "No sharable contact data available" when absent.
  virtual Task<api::SelfContactPublicProto> getShareableContactData() = 0;
  virtual Task<bool> registerContact(api::SelfContactPublicProto sharableContact) = 0;

  // api.DropnoteClientService
  virtual Task<QString> getNodePeerId() = 0;
  // Every remote dropnote with its pending files.
  virtual Task<QList<RemoteDropnotePtr>> getAllRemoteDropnotes() = 0;
  // A new remote dropnote (the node's new id, the given fields, no authentication requirement).
  virtual Task<RemoteDropnotePtr> storeRemoteDropnote(QString peerId, QString dropnoteId, QString name) = 0;
  // Returns the very object given; throws "Failed to update remote dropnote" when the node says no.
  virtual Task<RemoteDropnotePtr> updateRemoteDropnote(RemoteDropnotePtr remoteDropnote) = 0;
  virtual Task<bool> deleteRemoteDropnote(QString remoteDropnoteId) = 0;
  // The new pending files' ids.
  virtual Task<QList<QString>> uploadFilesToPendingFiles(QList<QString> filePaths, QString remoteDropnoteId) = 0;
  virtual Task<bool> deletePendingFile(QString pendingFileId) = 0;
  // The files received for one of the user's own dropnotes, in the node's order.
  virtual Task<QList<ReceivedFile>> getReceivedFiles(QString dropnoteId) = 0;
  // Deletes the record of one received file (the file itself stays in the output directory); a
  // record that does not exist fails.
  virtual Task<bool> deleteReceivedFile(QString receivedFileId) = 0;

  // nodestatus.NodeStatusService
  virtual Task<nodestatus::NodeStatus> getNodeStatus() = 0;
};

}  // namespace fe
