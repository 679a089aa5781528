// FakeNodeApi: a NodeApi whose calls wait until the test answers them, in any order. Each call is
// recorded with its operation name and a text of its arguments. A call answers at once when the
// test scripted an answer for its operation beforehand (answerNext).
#pragma once

#include "services/node_api.hpp"

#include <any>
#include <deque>
#include <map>
#include <memory>

namespace fe::testing {

// Turns each node operation into a recorded call that a test can hold open and finish at a moment
// it chooses. The overrides pass an operation name and an argument text to held, which records the
// call and then waits on it. record settles the call at once from alwaysFail_ or scripted_, or
// else leaves it open for succeed, succeedVoid or fail, which go through finish and resume the
// coroutine. Scripted answers must therefore be set before the call is recorded, and operation
// names must match the strings in the overrides exactly.
class FakeNodeApi final : public NodeApi {
 public:
  // State shared by the call list, the test and the waiting coroutine. Once done is set, a
  // non-null failure takes precedence over value.
  struct Call {
    QString operation;
    QString arguments;
    bool done = false;
    std::any value;
    std::exception_ptr failure;
    std::coroutine_handle<> waiter;
  };
  using CallPtr = std::shared_ptr<Call>;

  ~FakeNodeApi() override { failAll(); }

  // Every call so far, in the order made.
  const std::vector<CallPtr>& calls() const { return calls_; }
  int count(const QString& operation) const;
  // The first call of `operation` that has not been answered (null when none).
  CallPtr pending(const QString& operation) const;
  std::vector<CallPtr> allPending(const QString& operation) const;

  // Answers a held call (resumes its coroutine at once).
  template <class T>
  void succeed(const CallPtr& call, T value) {
    // The stored type must be exactly the operation's result type, because held reads it with
    // any_cast. For deleteContact, true works but 1 is stored as int and throws bad_any_cast in
    // the coroutine; a null DropnotePtr must be passed as DropnotePtr, not as nullptr.
    call->value = std::move(value);
    finish(call);
  }
  void succeedVoid(const CallPtr& call) { finish(call); }
  void fail(const CallPtr& call, std::exception_ptr failure) {
    call->failure = std::move(failure);
    finish(call);
  }
  void failWith(const CallPtr& call, const QString& text) {
    fail(call, std::make_exception_ptr(ClientFailure(text)));
  }
  // Fails every call still held (a test's end: their coroutines must finish).
  void failAll();

  // The next call of `operation` answers at once with `value` / with `failure`.
  template <class T>
  void answerNext(const QString& operation, T value) {
    // Answers queue per operation in the order added: after two answerNext calls for getContacts,
    // its first two calls take them in turn and a third is held. The exact-type rule of succeed
    // applies here too.
    scripted_[operation].push_back(Scripted{std::any(std::move(value)), nullptr});
  }
  void answerNextVoid(const QString& operation) { scripted_[operation].push_back(Scripted{}); }
  void failNext(const QString& operation, const QString& text) {
    scripted_[operation].push_back(Scripted{{}, std::make_exception_ptr(ClientFailure(text))});
  }
  // Every call of `operation` fails at once with `text` until clearAnswers.
  void alwaysFail(const QString& operation, const QString& text) { alwaysFail_[operation] = text; }
  // Affects later calls only; calls already held stay held.
  void clearAnswers() {
    scripted_.clear();
    alwaysFail_.clear();
  }

  Task<QList<ContactPtr>> getContacts() override { return held<QList<ContactPtr>>("getContacts", {}); }
  Task<QList<DropnotePtr>> getDropnotes() override { return held<QList<DropnotePtr>>("getDropnotes", {}); }
  Task<DropnotePtr> createDropnote(QString title, QString description,
                                   std::optional<QList<QString>> contactIds) override {
    // A missing contact list and an empty one give different texts: title "a" and description "b"
    // give "a|b|<public>" without a list, "a|b|" with an empty one and "a|b|x,y" with contacts x
    // and y.
    return held<DropnotePtr>("createDropnote", title + "|" + description + "|" +
                                                   (contactIds ? contactIds->join(",") : QStringLiteral("<public>")));
  }
  Task<DropnotePtr> updateDropnote(DropnotePtr dropnote) override {
    // Records the id alone, so a test cannot see the changed fields in arguments. The pointer must
    // not be null.
    return held<DropnotePtr>("updateDropnote", dropnote->id());
  }
  Task<bool> deleteDropnote(QString id) override { return held<bool>("deleteDropnote", id); }
  Task<ContactPtr> updateContact(ContactPtr contact) override { return held<ContactPtr>("updateContact", contact->id()); }
  Task<bool> deleteContact(QString id) override { return held<bool>("deleteContact", id); }
  Task<api::ContactProto> getSelfContactDisplay() override {
    return held<api::ContactProto>("getSelfContactDisplay", {});
  }
  Task<void> updateSelfContactName(api::UpdateSelfContactNameRequest request) override {
    return held<void>("updateSelfContactName", QString::fromStdString(request.name()));
  }
  Task<api::SelfContactProto> getFullSelfContact() override {
    return held<api::SelfContactProto>("getFullSelfContact", {});
  }
  Task<void> updateIdentity(api::SelfContactProto selfContact) override {
    return held<void>("updateIdentity", QString::fromStdString(selfContact.name()));
  }
  Task<api::SelfContactPublicProto> getShareableContactData() override {
    return held<api::SelfContactPublicProto>("getShareableContactData", {});
  }
  Task<bool> registerContact(api::SelfContactPublicProto card) override {
    return held<bool>("registerContact", QString::fromStdString(card.name()));
  }
  Task<QString> getNodePeerId() override { return held<QString>("getNodePeerId", {}); }
  Task<QList<RemoteDropnotePtr>> getAllRemoteDropnotes() override {
    return held<QList<RemoteDropnotePtr>>("getAllRemoteDropnotes", {});
  }
  Task<RemoteDropnotePtr> storeRemoteDropnote(QString peerId, QString dropnoteId, QString name) override {
    return held<RemoteDropnotePtr>("storeRemoteDropnote", peerId + "|" + dropnoteId + "|" + name);
  }
  Task<RemoteDropnotePtr> updateRemoteDropnote(RemoteDropnotePtr remoteDropnote) override {
    return held<RemoteDropnotePtr>("updateRemoteDropnote", remoteDropnote->id());
  }
  Task<bool> deleteRemoteDropnote(QString id) override { return held<bool>("deleteRemoteDropnote", id); }
  Task<QList<QString>> uploadFilesToPendingFiles(QList<QString> filePaths, QString remoteDropnoteId) override {
    // Paths "/a" and "/b" for remote dropnote "r" are recorded as "/a,/b|r".
    return held<QList<QString>>("uploadFilesToPendingFiles", filePaths.join(",") + "|" + remoteDropnoteId);
  }
  Task<bool> deletePendingFile(QString id) override { return held<bool>("deletePendingFile", id); }
  Task<QList<ReceivedFile>> getReceivedFiles(QString dropnoteId) override {
    return held<QList<ReceivedFile>>("getReceivedFiles", dropnoteId);
  }
  Task<bool> deleteReceivedFile(QString id) override { return held<bool>("deleteReceivedFile", id); }
  Task<nodestatus::NodeStatus> getNodeStatus() override { return held<nodestatus::NodeStatus>("getNodeStatus", {}); }

 private:
  struct Scripted {
    std::any value;
    std::exception_ptr failure;
  };

  struct Awaiter {
    CallPtr call;
    // A call settled in record is already done here, so its coroutine continues without
    // suspending.
    bool await_ready() const noexcept { return call->done; }
    void await_suspend(std::coroutine_handle<> h) noexcept { call->waiter = h; }
    void await_resume() const noexcept {}
  };

  void finish(const CallPtr& call);
  CallPtr record(const QString& operation, const QString& arguments);

  template <class T>
  Task<T> held(QString operation, QString arguments) {
    CallPtr call = record(operation, arguments);
    Awaiter answered{call};
    co_await answered;
    // Checked before value, since a failed call has no value to cast.
    if (call->failure) std::rethrow_exception(call->failure);
    if constexpr (!std::is_void_v<T>) co_return std::any_cast<T>(call->value);
  }

  std::vector<CallPtr> calls_;
  std::map<QString, std::deque<Scripted>> scripted_;
  std::map<QString, QString> alwaysFail_;
};

inline FakeNodeApi::CallPtr FakeNodeApi::record(const QString& operation, const QString& arguments) {
  auto call = std::make_shared<Call>();
  call->operation = operation;
  call->arguments = arguments;
  calls_.push_back(call);
  // A standing failure wins over scripted answers and does not use them up; they remain queued
  // until clearAnswers.
  if (auto it = alwaysFail_.find(operation); it != alwaysFail_.end()) {
    call->failure = std::make_exception_ptr(ClientFailure(it->second));
    call->done = true;
  } else if (auto found = scripted_.find(operation); found != scripted_.end() && !found->second.empty()) {
    call->value = std::move(found->second.front().value);
    call->failure = found->second.front().failure;
    // The emptied queue stays in the map, which is why the branch condition also tests for empty.
    found->second.pop_front();
    call->done = true;
  }
  return call;
}

inline void FakeNodeApi::finish(const CallPtr& call) {
  if (call->done) throw std::logic_error("call answered twice: " + call->operation.toStdString());
  // Set before resuming, because the coroutine may run test or page code that looks for pending
  // calls and must not find this one again.
  call->done = true;
  // The handle is cleared before it is resumed, so the call keeps no handle to a coroutine that
  // may finish and be destroyed during resume.
  if (call->waiter) std::exchange(call->waiter, {}).resume();
}

inline int FakeNodeApi::count(const QString& operation) const {
  int n = 0;
  // Counts answered, failed and held calls alike.
  for (const auto& call : calls_) n += call->operation == operation;
  return n;
}

inline FakeNodeApi::CallPtr FakeNodeApi::pending(const QString& operation) const {
  // Goes from oldest to newest, so answering the result and asking again moves on to the next held
  // call. Use allPending to answer out of order.
  for (const auto& call : calls_) {
    if (call->operation == operation && !call->done) return call;
  }
  return nullptr;
}

inline std::vector<FakeNodeApi::CallPtr> FakeNodeApi::allPending(const QString& operation) const {
  // A snapshot: calls made later are not added, and an entry may become done while another one is
  // being answered.
  std::vector<CallPtr> out;
  for (const auto& call : calls_) {
    if (call->operation == operation && !call->done) out.push_back(call);
  }
  return out;
}

inline void FakeNodeApi::failAll() {
  // By index: a resumed handler may make further calls, which fail too.
  for (size_t i = 0; i < calls_.size(); ++i) {
    // A copy, not a reference into calls_: a resumed coroutine may append a call and make the
    // vector move its elements.
    CallPtr call = calls_[i];
    if (!call->done) fail(call, std::make_exception_ptr(ClientFailure(QStringLiteral("test ended"))));
  }
}

}  // namespace fe::testing
