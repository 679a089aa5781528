// ProtobufClient: the front end's one way to the node, a NodeApi over one plain-text gRPC channel.
//
// - The channel is made on first use (connect); making it opens no connection, the first call does.
// - Every call has a deadline (ClientSettings::callDeadline, 10 s): a stopped node ends a call with
//   DEADLINE_EXCEEDED, an ordinary failure, instead of hanging it.
// - Three guards (one per service) print what failed ("🔴 ..." lines) and, on status 14
//   (UNAVAILABLE) only, print the "🔄 ..." line, make a fresh channel and run the whole operation
//   once more; the second failure is thrown unchanged. Other failures are thrown at once.
// - Each channel has its own subchannel pool and a short reconnect back-off (100 ms, at most 1 s),
//   so a fresh channel really opens a new connection and a node that comes back is reached at once.
// - A call's completion runs on a gRPC thread and only posts the coroutine's resumption to the
//   thread that made the client (the GUI thread).
// - shutdown() cancels the calls in flight, waits for them and resumes their coroutines (with
//   CANCELLED); later operations fail at once. The destructor shuts down.
#pragma once

#include "services/node_api.hpp"

#include <chrono>
#include <memory>

namespace fe {

struct ClientSettings {
  // host:port of the node's API (any gRPC target, "unix:/path" included).
  QString address = QStringLiteral("localhost:50051");
  std::chrono::milliseconds callDeadline{10'000};

  // The defaults, with the address taken from DROPNOTE_NODE_ADDRESS when that is set.
  static ClientSettings fromEnvironment();
};

class ProtobufClient final : public NodeApi {
 public:
  explicit ProtobufClient(ClientSettings settings = {});
  ~ProtobufClient() override;
  ProtobufClient(const ProtobufClient&) = delete;
  ProtobufClient& operator=(const ProtobufClient&) = delete;

  const ClientSettings& settings() const;

  // (Re)makes the channel and the three stubs, printing "✅ Connected to gRPC server at ADDRESS".
  void connect();
  // Drops the channel and the stubs; calls already running on it finish.
  void disconnect();
  // Cancels every call in flight, waits until each has ended and resumed its coroutine; from then
  // on every operation fails at once with CANCELLED. Call it before the objects whose coroutines
  // await this client go away.
  void shutdown();

  Task<QList<ContactPtr>> getContacts() override;
  Task<QList<DropnotePtr>> getDropnotes() override;
  Task<DropnotePtr> createDropnote(QString title, QString description,
                                   std::optional<QList<QString>> contactIds) override;
  Task<DropnotePtr> updateDropnote(DropnotePtr dropnote) override;
  Task<bool> deleteDropnote(QString dropnoteId) override;
  Task<ContactPtr> updateContact(ContactPtr contact) override;
  Task<bool> deleteContact(QString contactId) override;
  Task<api::ContactProto> getSelfContactDisplay() override;
  Task<void> updateSelfContactName(api::UpdateSelfContactNameRequest request) override;
  Task<api::SelfContactProto> getFullSelfContact() override;
  Task<void> updateIdentity(api::SelfContactProto selfContact) override;
  Task<api::SelfContactPublicProto> getShareableContactData() override;
  Task<bool> registerContact(api::SelfContactPublicProto sharableContact) override;
  Task<QString> getNodePeerId() override;
  Task<QList<RemoteDropnotePtr>> getAllRemoteDropnotes() override;
  Task<RemoteDropnotePtr> storeRemoteDropnote(QString peerId, QString dropnoteId, QString name) override;
  Task<RemoteDropnotePtr> updateRemoteDropnote(RemoteDropnotePtr remoteDropnote) override;
  Task<bool> deleteRemoteDropnote(QString remoteDropnoteId) override;
  Task<QList<QString>> uploadFilesToPendingFiles(QList<QString> filePaths, QString remoteDropnoteId) override;
  Task<bool> deletePendingFile(QString pendingFileId) override;
  Task<QList<ReceivedFile>> getReceivedFiles(QString dropnoteId) override;
  Task<bool> deleteReceivedFile(QString receivedFileId) override;
  Task<nodestatus::NodeStatus> getNodeStatus() override;

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace fe
