// AnsweringNodeApi: a NodeApi for offscreen page and shell tests. Every operation is counted by name and answers
// at once from the fields below (empty lists, a peer id), except getNodeStatus while `holdStatus`
// is set: such calls wait until the test answers or fails them, in any order, so that a test can
// check what a page shows while a request runs and what it does with late answers.
#pragma once

#include "services/node_api.hpp"

#include <QMap>

#include <coroutine>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

namespace fe::testing {

class AnsweringNodeApi : public NodeApi {
 public:
  struct HeldCall {
    std::coroutine_handle<> waiter;
    std::optional<nodestatus::NodeStatus> answer;
    std::optional<GrpcError> failure;
    bool done = false;
  };

  QMap<QString, int> calls;
  QString peerId = QStringLiteral("12D3KooWFakePeerIdForOffscreenTestsOnly000000000000");
  bool holdStatus = false;
  // The answer (or failure) of getNodeStatus while not holding.
  nodestatus::NodeStatus nextStatus;
  std::optional<GrpcError> nextStatusFailure;
  std::vector<std::shared_ptr<HeldCall>> held;

  // Calls still held end as failures, so that no waiting coroutine outlives the test.
  ~AnsweringNodeApi() override {
    for (std::size_t i = 0; i < held.size(); ++i) {
      if (!held[i]->done) fail(i);
    }
  }

  int count(const QString& name) const { return calls.value(name); }

  static nodestatus::NodeStatus status(nodestatus::NodeStatus::State state, const std::string& peerId, qint64 started) {
    nodestatus::NodeStatus s;
    s.set_state(state);
    s.mutable_info()->set_peer_id(peerId);
    s.mutable_info()->set_start_timestamp(started);
    return s;
  }

  // Ends the held call `index` with an answer or a failure; its page resumes inside this call.
  void answer(std::size_t index, nodestatus::NodeStatus status) { finish(index, std::move(status), std::nullopt); }
  void fail(std::size_t index, int code = GrpcError::kUnavailable) {
    finish(index, std::nullopt, GrpcError(code, "held call failed"));
  }

  Task<QList<ContactPtr>> getContacts() override { co_return count<QList<ContactPtr>>("getContacts", {}); }
  Task<QList<DropnotePtr>> getDropnotes() override { co_return count<QList<DropnotePtr>>("getDropnotes", {}); }
  Task<DropnotePtr> createDropnote(QString, QString, std::optional<QList<QString>>) override { unused("createDropnote"); co_return nullptr; }
  Task<DropnotePtr> updateDropnote(DropnotePtr) override { unused("updateDropnote"); co_return nullptr; }
  Task<bool> deleteDropnote(QString) override { unused("deleteDropnote"); co_return false; }
  Task<ContactPtr> updateContact(ContactPtr) override { unused("updateContact"); co_return nullptr; }
  Task<bool> deleteContact(QString) override { unused("deleteContact"); co_return false; }
  Task<api::ContactProto> getSelfContactDisplay() override {
    api::ContactProto self;
    self.set_id("self");
    self.set_name("Me");
    co_return count<api::ContactProto>("getSelfContactDisplay", self);
  }
  Task<void> updateSelfContactName(api::UpdateSelfContactNameRequest) override { unused("updateSelfContactName"); co_return; }
  Task<api::SelfContactProto> getFullSelfContact() override { unused("getFullSelfContact"); co_return api::SelfContactProto(); }
  Task<void> updateIdentity(api::SelfContactProto) override { unused("updateIdentity"); co_return; }
  Task<api::SelfContactPublicProto> getShareableContactData() override { unused("getShareableContactData"); co_return api::SelfContactPublicProto(); }
  Task<bool> registerContact(api::SelfContactPublicProto) override { unused("registerContact"); co_return false; }
  Task<QString> getNodePeerId() override { co_return count<QString>("getNodePeerId", peerId); }
  Task<QList<RemoteDropnotePtr>> getAllRemoteDropnotes() override { co_return count<QList<RemoteDropnotePtr>>("getAllRemoteDropnotes", {}); }
  Task<RemoteDropnotePtr> storeRemoteDropnote(QString, QString, QString) override { unused("storeRemoteDropnote"); co_return nullptr; }
  Task<RemoteDropnotePtr> updateRemoteDropnote(RemoteDropnotePtr) override { unused("updateRemoteDropnote"); co_return nullptr; }
  Task<bool> deleteRemoteDropnote(QString) override { unused("deleteRemoteDropnote"); co_return false; }
  Task<QList<QString>> uploadFilesToPendingFiles(QList<QString>, QString) override { unused("uploadFilesToPendingFiles"); co_return QList<QString>(); }
  Task<bool> deletePendingFile(QString) override { unused("deletePendingFile"); co_return false; }
  Task<QList<ReceivedFile>> getReceivedFiles(QString) override { co_return count<QList<ReceivedFile>>("getReceivedFiles", {}); }

  Task<nodestatus::NodeStatus> getNodeStatus() override {
    ++calls["getNodeStatus"];
    if (!holdStatus) {
      if (nextStatusFailure) throw *nextStatusFailure;
      co_return nextStatus;
    }
    auto call = std::make_shared<HeldCall>();
    held.push_back(call);
    co_await Suspend{call.get()};
    if (call->failure) throw *call->failure;
    co_return *call->answer;
  }

 private:
  struct Suspend {
    HeldCall* call;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) noexcept { call->waiter = h; }
    void await_resume() const noexcept {}
  };

  template <class T>
  T count(const char* name, T value) {
    ++calls[QString::fromLatin1(name)];
    return value;
  }
  void unused(const char* name) {
    ++calls[QString::fromLatin1(name)];
    throw ClientFailure(QStringLiteral("the fake does not answer ") + QString::fromLatin1(name));
  }
  void finish(std::size_t index, std::optional<nodestatus::NodeStatus> answer, std::optional<GrpcError> failure) {
    auto call = held.at(index);
    if (call->done) throw std::logic_error("held call already ended");
    call->done = true;
    call->answer = std::move(answer);
    call->failure = std::move(failure);
    call->waiter.resume();
  }
};

}  // namespace fe::testing
