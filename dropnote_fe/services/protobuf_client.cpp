// The gRPC side of ProtobufClient. This is the one file of the front end (with the tests of it)
// that includes grpc++: each such file costs about 15 s to compile.
#include "services/protobuf_client.hpp"

#include "utils/console.hpp"

#include "dropnote.grpc.pb.h"
#include "nodestatus.grpc.pb.h"

#include <grpcpp/grpcpp.h>

#include <QByteArray>
#include <QCoreApplication>
#include <QObject>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <type_traits>

namespace fe {

using DropnoteStub = api::DropnoteService::Stub;
using ClientStub = api::DropnoteClientService::Stub;
using StatusStub = nodestatus::NodeStatusService::Stub;

namespace {

// How long one connection attempt to the node may take before grpc gives it up.
constexpr int kConnectAttemptMs = 2000;

// Qt text is UTF-16 and protobuf strings are UTF-8, so text crosses into a request through here
// and comes back through text().
std::string utf8(const QString& text) { return text.toStdString(); }
// Bytes that are not valid UTF-8 come out as replacement characters. Use it for text only; report
// prints binary error details as base64 for that reason.
QString text(const std::string& bytes) { return QString::fromStdString(bytes); }

// What a call leaves for the coroutine that awaits it. Lives in that coroutine's frame.
struct PendingCall {
  // A ClientContext serves a single RPC, so a repeated operation builds a new call instead of
  // reusing this one.
  grpc::ClientContext context;
  // Written on a gRPC thread before the resumption is posted and read after it, so the posted
  // event orders the two accesses and no lock is needed.
  grpc::Status status;
  // Set when the coroutine suspends, which is after the RPC has started; the lambda posted by
  // finished resumes it.
  std::coroutine_handle<> waiter;
};

}  // namespace

// The calls in flight. A call's completion (on a gRPC thread) posts its coroutine's resumption to
// `home`'s thread; shutdown cancels what is left and waits until every coroutine has resumed.
class CallRegistry {
 public:
  explicit CallRegistry(QObject* home) : home_(home) {}

  // False once the registry is closed: the call must not start.
  bool add(PendingCall* call) {
    // The closed check and the insertion share one lock, so a call is either refused or in the
    // list that closeAndWait cancels; it cannot slip in between.
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    live_.insert(call);
    return true;
  }

  // On a gRPC thread, once per call.
  void finished(PendingCall* call) {
    // Counted and posted before the call leaves `live_`, so that closeAndWait never sees neither.
    pendingResumes_.fetch_add(1);
    // Queued even if the caller were already on home's thread, so a coroutine is never resumed
    // from inside the completion callback.
    QMetaObject::invokeMethod(
        home_,
        [this, call] {
          // Counted down before resuming: a coroutine that shuts the client down as it resumes
          // would otherwise wait in closeAndWait for its own count to reach zero.
          pendingResumes_.fetch_sub(1);
          call->waiter.resume();
        },
        Qt::QueuedConnection);
    std::lock_guard lock(mutex_);
    live_.erase(call);
    idle_.notify_all();
  }

  // On `home`'s thread. A call's frame cannot go away meanwhile: it resumes only on this thread.
  void closeAndWait() {
    std::vector<PendingCall*> running;
    {
      // After this block no new call can register, so the copied list is complete and the wait
      // below has an end.
      std::lock_guard lock(mutex_);
      closed_ = true;
      running.assign(live_.begin(), live_.end());
    }
    // Cancelled outside the lock, because the completions that cancelling brings on need the same
    // mutex in finished. The list is a copy since those completions erase from live_ meanwhile.
    for (auto* call : running) call->context.TryCancel();
    {
      // First wait for the completions, which come from gRPC threads, then deliver the resumptions
      // they posted. The loop delivers home's events itself, because this thread is blocked here
      // and its event loop cannot. A coroutine that tries another call on resuming is refused by
      // add, so the count runs out.
      std::unique_lock lock(mutex_);
      idle_.wait(lock, [this] { return live_.empty(); });
    }
    while (pendingResumes_.load() > 0) QCoreApplication::sendPostedEvents(home_, QEvent::MetaCall);
  }

 private:
  // Decides the thread on which coroutines resume. Not owned; it must outlive the registry.
  QObject* home_;
  // Guards live_ and closed_, which are touched both by the thread that starts calls and by gRPC
  // threads.
  std::mutex mutex_;
  // Signalled at each removal from live_; closeAndWait rechecks that the set is empty at every
  // wake-up.
  std::condition_variable idle_;
  // Not owned: each pointer refers to a call object inside a suspended or about to be suspended
  // coroutine.
  std::set<PendingCall*> live_;
  // Goes from false to true once and is never reset, so a client that was shut down cannot be used
  // again.
  bool closed_ = false;
  // Resumptions posted but not yet begun. Atomic because gRPC threads raise it and home's thread
  // lowers it, both without the mutex.
  std::atomic<int> pendingResumes_{0};
};

namespace {

// One unary call, awaited by the coroutine that started it: co_await gives the response or throws
// a GrpcError for any status but OK.
template <class Response>
class UnaryCall : private PendingCall {
 public:
  // The deadline is a point in time fixed here, not at the co_await. With the default 10 s, a call
  // made at 12:00:00 ends by 12:00:10. Each call object gets its own, so an operation that is run
  // a second time gets the full time again.
  UnaryCall(CallRegistry& registry, std::chrono::milliseconds deadline) : registry_(registry) {
    context.set_deadline(std::chrono::system_clock::now() + deadline);
    // Once added, the call leaves the registry only through onDone. Start the RPC right after
    // constructing this object, with the request filled in beforehand: a registered call that
    // never starts would keep closeAndWait waiting forever.
    if (!registry_.add(this)) throw GrpcError(GrpcError::kCancelled, "the client has shut down");
  }
  // The registry and the completion callback both hold this object's address, so it must stay
  // where it was built for as long as the call runs.
  UnaryCall(const UnaryCall&) = delete;
  UnaryCall& operator=(const UnaryCall&) = delete;

  // gRPC keeps using the context and the response until the completion runs; both are members
  // here, so they live as long as the call object in the awaiting coroutine's frame.
  grpc::ClientContext* ctx() { return &context; }
  Response* response() { return &response_; }
  std::function<void(grpc::Status)> onDone() {
    return [this](grpc::Status s) {
      // The status is stored before finished posts the resumption, since from then on the
      // coroutine may run on the other thread and read it.
      status = std::move(s);
      registry_.finished(this);
    };
  }

  // Suspends even if the RPC is already complete, because the resumption has been posted in any
  // case and must find a suspended coroutine.
  bool await_ready() const noexcept { return false; }
  // The RPC may complete before this line runs. That does no harm when the operation runs on
  // home's thread: the posted resumption cannot be delivered there until this coroutine has
  // suspended and returned control.
  void await_suspend(std::coroutine_handle<> awaiting) noexcept { waiter = awaiting; }
  // Runs on home's thread once the posted resumption arrives. It moves the response out, so a call
  // can be awaited once.
  Response await_resume() {
    if (!status.ok()) {
      std::vector<std::pair<std::string, std::string>> trailers;
      // The metadata is a multimap, so a key sent twice gives two pairs. Keys and values are views
      // into the context and are copied, as the error outlives the call.
      for (const auto& [key, value] : context.GetServerTrailingMetadata()) {
        // gRPC's own keys (the details' carrier among them) are not the server's trailers.
        if (key.starts_with("grpc-")) continue;
        trailers.emplace_back(std::string(key.data(), key.size()), std::string(value.data(), value.size()));
      }
      // The code is passed as a plain int so that those who catch the error need no gRPC header.
      throw GrpcError(static_cast<int>(status.error_code()), status.error_message(), status.error_details(),
                      std::move(trailers));
    }
    return std::move(response_);
  }

 private:
  // A reference, so the registry must outlive the call; closeAndWait sees to that by waiting for
  // every coroutine to resume.
  CallRegistry& registry_;
  // Filled by gRPC while the coroutine is suspended; it is read only when the status is OK.
  Response response_;
};

// Selects the wording of the failure lines. The stub is chosen separately, by the type in the
// operation's signature, so a new operation must name the guard that matches its stub.
enum class Guard { Dropnote, Client, NodeStatus };

// UTF-8 literals, which report converts with fromUtf8. The first and the last are prefixes that
// the error text follows; the middle one is printed as it stands.
struct GuardLines {
  const char* grpcError;
  const char* reconnect;
  const char* unexpected;
};

GuardLines linesOf(Guard guard) {
  switch (guard) {
    case Guard::Dropnote:
      return {"🔴 gRPC Error: ", "🔄 Reconnecting due to unavailable status...", "🔴 Unexpected error: "};
    case Guard::Client:
      return {"🔴 gRPC Client Error: ", "🔄 Reconnecting client due to unavailable status...",
              "🔴 Unexpected client error: "};
    case Guard::NodeStatus:
      // Leaves the switch for the return below it, so the function returns a value on every path
      // while the switch has no default, and a compiler can still warn about a guard that is not
      // handled.
      break;
  }
  return {"🔴 Node Status gRPC Error: ", "🔄 Reconnecting node status due to unavailable status...",
          "🔴 Unexpected node status error: "};
}

// The list rule: convert each record in order, print and leave out those that fail.
template <class Model, class Message, class Convert>
QList<Model> keepConverted(const google::protobuf::RepeatedPtrField<Message>& messages, const QString& prefix,
                           Convert convert) {
  // One bad record does not fail the list: of three records with an invalid second one, the first
  // and third are returned and one line is printed. The caller cannot tell from the result that a
  // record was left out.
  QList<Model> kept;
  for (const auto& message : messages) {
    auto result = convert(message);
    if (result.isSuccess()) {
      kept.append(result.value());
    } else {
      printLine(prefix + result.error());
    }
  }
  return kept;
}

}  // namespace

ClientSettings ClientSettings::fromEnvironment() {
  ClientSettings settings;
  const QByteArray address = qgetenv("DROPNOTE_NODE_ADDRESS");
  // An empty variable counts as unset and keeps the default address. The deadline is not read from
  // the environment.
  if (!address.isEmpty()) settings.address = QString::fromUtf8(address);
  return settings;
}

// Holds the connection and one coroutine per operation. Each operation fills a request, makes a
// call, starts the RPC, awaits it and converts the answer; it neither prints gRPC failures nor
// repeats itself. guarded wraps it and does both, so operations can also await one another without
// nesting the repeat.
class ProtobufClient::Impl {
 public:
  // The registry takes home's address, so home has to be declared before it: members are built in
  // declaration order and destroyed in reverse.
  explicit Impl(ClientSettings s) : settings(std::move(s)), registry(&home) {}

  ClientSettings settings;
  QObject home;  // resumptions are posted to its thread, the thread that made the client
  CallRegistry registry;
  std::shared_ptr<grpc::Channel> channel;
  // Shared so that a running operation keeps its stub, and through it the channel, after
  // disconnect or a reconnect has replaced these.
  std::shared_ptr<DropnoteStub> dropnoteStub;
  std::shared_ptr<ClientStub> clientStub;
  std::shared_ptr<StatusStub> statusStub;

  void connect() {
    try {
      // The old stubs and channel are dropped first, so a failure further down leaves no stub of
      // the old channel behind and the next operation tries to connect again.
      if (channel) disconnect();
      grpc::ChannelArguments args;
      // A channel of its own subchannels: a fresh channel opens a fresh connection rather than
      // sharing one that still waits out its back-off.
      args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
      // The wait after a failed attempt starts at 100 ms and grows, and the maximum set below
      // stops it at one second.
      args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 100);
      // grpc takes this as the time a connection attempt may take: at 100 ms a busy machine's
      // node failed calls as unavailable before its HTTP/2 greeting arrived. A refused
      // connection still fails at once, so a node that comes back is reached as quickly.
      args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, kConnectAttemptMs);
      args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 1000);
      // Keeps the resolver from looking up a service configuration for the address, so call
      // behaviour is set by this client alone.
      args.SetInt(GRPC_ARG_SERVICE_CONFIG_DISABLE_RESOLUTION, 1);
      channel = grpc::CreateCustomChannel(utf8(settings.address), grpc::InsecureChannelCredentials(), args);
      // The stubs are made from the channel and replaced together with it; guarded takes a missing
      // stub as the sign that it must connect.
      dropnoteStub = api::DropnoteService::NewStub(channel);
      clientStub = api::DropnoteClientService::NewStub(channel);
      statusStub = nodestatus::NodeStatusService::NewStub(channel);
      printLine(QStringLiteral("✅ Connected to gRPC server at ") + settings.address);
    } catch (const std::exception& e) {
      printLine(QStringLiteral("🔴 Failed to connect to gRPC server: ") + QString::fromUtf8(e.what()));
      // Rethrown after printing, so the operation that needed the connection fails with the same
      // exception.
      throw;
    }
  }

  // Calls in flight hold their own reference to the channel and finish on it.
  void disconnect() {
    dropnoteStub.reset();
    clientStub.reset();
    statusStub.reset();
    channel.reset();
  }

  template <class Stub>
  std::shared_ptr<Stub> stub() const {
    // The stub's type picks the member at compile time. It is returned by value, so the caller has
    // its own reference; it is null before connect and after disconnect.
    if constexpr (std::is_same_v<Stub, DropnoteStub>) {
      return dropnoteStub;
    } else if constexpr (std::is_same_v<Stub, ClientStub>) {
      return clientStub;
    } else {
      return statusStub;
    }
  }

  template <class Response>
  UnaryCall<Response> call() {
    // Returned as a temporary and therefore built directly in the caller's variable. That is
    // required, as the object cannot be copied and its address is registered during construction.
    return UnaryCall<Response>(registry, settings.callDeadline);
  }

  // Prints the lines of a failed run; true when the operation is to run once more (status 14).
  bool report(Guard guard, const QString& name, std::exception_ptr failure) {
    // For getContacts failing with status 14 the output is the line with the operation's name,
    // then the error line with 14 and the message, then details and trailers if there are some,
    // then the reconnect line, and the result is true.
    const auto lines = linesOf(guard);
    const QString failureText = exceptionText(failure);
    if (guard == Guard::Dropnote) printLine(QStringLiteral("🔴 ") + name + QStringLiteral(": ") + failureText);
    // Rethrowing is how the type of a stored exception is recovered. Nothing escapes from here:
    // the caller decides whether to throw the failure on.
    try {
      std::rethrow_exception(failure);
    } catch (const GrpcError& e) {
      printLine(QString::fromUtf8(lines.grpcError) + QString::number(e.code()) + QStringLiteral(" - ") +
                text(e.statusMessage()));
      // The details are arbitrary bytes, so they are printed as base64.
      if (!e.details().empty()) {
        printLine(QStringLiteral("🔴 Error details: ") +
                  QString::fromLatin1(QByteArray::fromStdString(e.details()).toBase64()));
      }
      if (!e.trailers().empty()) {
        QStringList pairs;
        for (const auto& [key, value] : e.trailers()) pairs.append(text(key) + QStringLiteral(": ") + text(value));
        printLine(QStringLiteral("🔴 Error trailers: ") + pairs.join(QStringLiteral(", ")));
      }
      // Only this status leads to a second run. A missed deadline or a cancelled call returns
      // false, which is what lets a shutdown end an operation.
      if (e.code() == GrpcError::kUnavailable) {
        printLine(QString::fromUtf8(lines.reconnect));
        return true;
      }
    } catch (...) {
      printLine(QString::fromUtf8(lines.unexpected) + failureText);
    }
    return false;
  }

  // Runs `body` with the guard's stub; on status 14 reconnects and runs it once more from the start.
  template <class T, class Stub, class... Args>
  Task<T> guarded(Guard guard, QString name, Task<T> (Impl::*body)(std::shared_ptr<Stub>, Args...),
                  std::type_identity_t<Args>... args) {
    // Connects on first use, and again after disconnect. It stands outside the try, so an
    // exception from connect goes straight to the caller without a report or a second run.
    if (!stub<Stub>()) connect();
    // A co_await is not allowed inside a catch handler, so the exception is kept here and the
    // second run happens after the handler has ended.
    std::exception_ptr failure;
    try {
      // The arguments are passed as copies and not moved, because the second run needs them
      // intact.
      Task<T> first = (this->*body)(stub<Stub>(), args...);
      if constexpr (std::is_void_v<T>) {
        co_await first;
        co_return;
      } else {
        co_return co_await first;
      }
    } catch (...) {
      failure = std::current_exception();
    }
    // Failures that do not call for a second run leave here as the original exception, already
    // printed.
    if (!report(guard, name, failure)) std::rethrow_exception(failure);
    // Replaces the channel for all operations, not only this one; others that are still running
    // finish on the channel they hold.
    connect();
    // The stub is fetched anew, since the one used before belongs to the old channel. This run is
    // outside any try, so its failure reaches the caller without being printed by report.
    Task<T> second = (this->*body)(stub<Stub>(), args...);
    if constexpr (std::is_void_v<T>) {
      co_await second;
    } else {
      co_return co_await second;
    }
  }

  // ---- api.DropnoteService ----

  Task<QList<ContactPtr>> getContacts(std::shared_ptr<DropnoteStub> stub) {
    api::GetAllContactsRequest request;
    // The member has to be named through this, because the new variable of the same name already
    // hides it in its own initializer. The request, declared before the call, stays in the frame
    // until the RPC ends.
    auto call = this->call<api::GetAllContactsResponse>();
    stub->async()->GetAllContacts(call.ctx(), &request, call.response(), call.onDone());
    auto response = co_await call;
    co_return keepConverted<ContactPtr>(response.contacts(), QStringLiteral("Invalid contact: "),
                                        &Contact::fromProto);
  }

  Task<QList<DropnotePtr>> getDropnotes(std::shared_ptr<DropnoteStub> stub) {
    api::GetAllDropnotesRequest request;
    auto call = this->call<api::GetAllDropnotesResponse>();
    stub->async()->GetAllDropnotes(call.ctx(), &request, call.response(), call.onDone());
    auto response = co_await call;
    // Dropnotes that cannot be converted are printed and skipped, so the list may be shorter than
    // the node's.
    co_return keepConverted<DropnotePtr>(response.dropnotes(), QStringLiteral("Failed to convert dropnote: "),
                                         &Dropnote::fromProto);
  }

  Task<DropnotePtr> createDropnote(std::shared_ptr<DropnoteStub> stub, QString title, QString description,
                                   std::optional<QList<QString>> contactIds) {
    api::CreateDropnoteRequest request;
    request.set_title(utf8(title));
    request.set_description(utf8(description));
    // No list means public, and a list means only those contacts. An empty list is not the same as
    // no list: it still selects the audience, with no ids in it.
    if (contactIds) {
      auto* audience = request.mutable_access()->mutable_audience();
      for (const auto& id : *contactIds) audience->add_contact_ids(utf8(id));
    } else {
      request.mutable_access()->mutable_public_();
    }
    auto call = this->call<api::CreateDropnoteResponse>();
    stub->async()->CreateDropnote(call.ctx(), &request, call.response(), call.onDone());
    auto response = co_await call;
    auto converted = Dropnote::fromProto(response.dropnote());
    // With a single record there is nothing to fall back on, so a failed conversion fails the
    // operation, unlike in the list operations. The node has already answered OK by then.
    if (converted.isFailure()) throw ClientFailure(QStringLiteral("Failed to create dropnote: ") + converted.error());
    co_return converted.value();
  }

  Task<DropnotePtr> updateDropnote(std::shared_ptr<DropnoteStub> stub, DropnotePtr dropnote) {
    api::UpdateDropnoteRequest request;
    *request.mutable_dropnote() = dropnote->toWire();
    auto call = this->call<api::UpdateDropnoteResponse>();
    stub->async()->UpdateDropnote(call.ctx(), &request, call.response(), call.onDone());
    auto response = co_await call;
    // The result is built from the node's answer, not from the dropnote passed in, so callers
    // should go on with the returned one.
    auto converted = Dropnote::fromProto(response.dropnote());
    if (converted.isFailure()) throw ClientFailure(QStringLiteral("Failed to update dropnote: ") + converted.error());
    co_return converted.value();
  }

  Task<bool> deleteDropnote(std::shared_ptr<DropnoteStub> stub, QString dropnoteId) {
    api::DeleteDropnoteRequest request;
    request.set_id(utf8(dropnoteId));
    auto call = this->call<api::DeleteDropnoteResponse>();
    stub->async()->DeleteDropnote(call.ctx(), &request, call.response(), call.onDone());
    auto response = co_await call;
    // A refusal by the node comes back as false and is neither thrown nor printed; only a failed
    // RPC throws. The other operations that return bool work the same way.
    co_return response.success();
  }

  Task<ContactPtr> updateContact(std::shared_ptr<DropnoteStub> stub, ContactPtr contact) {
    api::UpdateContactRequest request;
    *request.mutable_contact() = contact->toWire();
    auto call = this->call<api::UpdateContactResponse>();
    stub->async()->UpdateContact(call.ctx(), &request, call.response(), call.onDone());
    auto response = co_await call;
    // The answer is used only for its success flag. A refusal becomes an exception, and on success
    // the caller gets back the very contact it passed in.
    if (!response.success()) throw ClientFailure(QStringLiteral("Failed to update contact ") + contact->toString());
    co_return contact;
  }

  Task<bool> deleteContact(std::shared_ptr<DropnoteStub> stub, QString contactId) {
    api::DeleteContactRequest request;
    request.set_id(utf8(contactId));
    auto call = this->call<api::DeleteContactResponse>();
    stub->async()->DeleteContact(call.ctx(), &request, call.response(), call.onDone());
    auto response = co_await call;
    // False means that the node answered but did not report success, so callers must check the
    // result as well as catch failures.
    co_return response.success();
  }

  Task<api::ContactProto> getSelfContactDisplay(std::shared_ptr<DropnoteStub> stub) {
    api::GetSelfContactDisplayRequest request;
    auto call = this->call<api::GetSelfContactDisplayResponse>();
    stub->async()->GetSelfContactDisplay(call.ctx(), &request, call.response(), call.onDone());
    auto response = co_await call;
    // Reading an unset message field in protobuf gives an empty default message, so without this
    // check a missing contact would pass for one with blank fields.
    if (!response.has_self_contact()) throw ClientFailure(QStringLiteral("Self contact display not found"));
    co_return response.self_contact();
  }

  Task<void> updateSelfContactName(std::shared_ptr<DropnoteStub> stub, api::UpdateSelfContactNameRequest request) {
    auto call = this->call<api::UpdateSelfContactNameResponse>();
    stub->async()->UpdateSelfContactName(call.ctx(), &request, call.response(), call.onDone());
    // The response holds nothing that is needed, but the await is what waits for the end of the
    // RPC and throws if it failed.
    co_await call;
  }

  Task<api::SelfContactProto> getFullSelfContact(std::shared_ptr<DropnoteStub> stub) {
    api::GetFullSelfContactRequest request;
    auto call = this->call<api::GetFullSelfContactResponse>();
    stub->async()->GetFullSelfContact(call.ctx(), &request, call.response(), call.onDone());
    auto response = co_await call;
    // Checked for the same reason as in getSelfContactDisplay: an absent contact must not be
    // returned as an empty one.
    if (!response.has_contact()) throw ClientFailure(QStringLiteral("Self contact not found"));
    co_return response.contact();
  }

  // The contact is taken by value and moved into the request. guarded keeps its own copy, so a
  // second run still has the full message to send.
  Task<void> updateIdentity(std::shared_ptr<DropnoteStub> stub, api::SelfContactProto selfContact) {
    api::UpdateIdentityRequest request;
    *request.mutable_self_contact() = std::move(selfContact);
    auto call = this->call<api::UpdateIdentityResponse>();
    stub->async()->UpdateIdentity(call.ctx(), &request, call.response(), call.onDone());
    co_await call;
  }

  Task<api::SelfContactPublicProto> getShareableContactData(std::shared_ptr<DropnoteStub> stub) {
    api::SharePublicSelfContactRequest request;
    auto call = this->call<api::SharePublicSelfContactResponse>();
    stub->async()->SharePublicSelfContact(call.ctx(), &request, call.response(), call.onDone());
    auto response = co_await call;
    // Absence is an error here too, so a caller never passes on an empty contact.
    if (!response.has_sharable_contact()) throw ClientFailure(QStringLiteral("No sharable contact data available"));
    co_return response.sharable_contact();
  }

  Task<bool> registerContact(std::shared_ptr<DropnoteStub> stub, api::SelfContactPublicProto sharableContact) {
    api::RegisterContactRequest request;
    *request.mutable_sharable_contact() = std::move(sharableContact);
    auto call = this->call<api::RegisterContactResponse>();
    stub->async()->RegisterContact(call.ctx(), &request, call.response(), call.onDone());
    auto response = co_await call;
    // Returns the node's verdict unchanged; false is an ordinary answer and not an exception.
    co_return response.success();
  }

  // ---- api.DropnoteClientService ----

  Task<QString> getNodePeerId(std::shared_ptr<ClientStub> stub) {
    api::GetNodePeerIdRequest request;
    auto call = this->call<api::GetNodePeerIdResponse>();
    stub->async()->GetNodePeerId(call.ctx(), &request, call.response(), call.onDone());
    auto response = co_await call;
    // The id is passed on as the node sent it, without a check for emptiness.
    co_return text(response.peer_id());
  }

  Task<QList<PendingFilePtr>> listPendingFiles(std::shared_ptr<ClientStub> stub, QString remoteDropnoteId) {
    api::ListPendingFilesRequest request;
    request.set_target_dropnote_id(utf8(remoteDropnoteId));
    auto call = this->call<api::ListPendingFilesResponse>();
    stub->async()->ListPendingFiles(call.ctx(), &request, call.response(), call.onDone());
    auto response = co_await call;
    // Also awaited directly by getAllRemoteDropnotes, where a skipped record only shortens the
    // list of that one remote dropnote.
    co_return keepConverted<PendingFilePtr>(response.pending_files(),
                                            QStringLiteral("Failed to convert pending file: "),
                                            &PendingFile::fromProto);
  }

  Task<QList<RemoteDropnotePtr>> getAllRemoteDropnotes(std::shared_ptr<ClientStub> stub) {
    api::GetAllRemoteDropnotesRequest request;
    auto call = this->call<api::GetAllRemoteDropnotesResponse>();
    stub->async()->GetAllRemoteDropnotes(call.ctx(), &request, call.response(), call.onDone());
    auto response = co_await call;
    auto remoteDropnotes = keepConverted<RemoteDropnotePtr>(
        response.remote_dropnotes(), QStringLiteral("Failed to convert remote request: "), &RemoteDropnote::fromProto);
    // The listings run one after another, so five remote dropnotes cost six RPCs, each with its
    // own deadline. If one listing fails, the whole operation fails, and on status 14 guarded
    // starts it again from the first RPC.
    for (auto& remoteDropnote : remoteDropnotes) {
      Task<QList<PendingFilePtr>> listing = listPendingFiles(stub, remoteDropnote->id());
      auto pendingFiles = co_await listing;
      // The models are shared as immutable objects, so the list entry is replaced by a copy that
      // has the files.
      remoteDropnote = remoteDropnote->copyWith(std::nullopt, std::move(pendingFiles));
    }
    co_return remoteDropnotes;
  }

  Task<RemoteDropnotePtr> storeRemoteDropnote(std::shared_ptr<ClientStub> stub, QString peerId, QString dropnoteId,
                                              QString name) {
    api::StoreRemoteDropnoteRequest request;
    // The id is left unset: the node assigns it and returns it in the answer.
    auto* created = request.mutable_remote_dropnote();
    created->set_peer_id(utf8(peerId));
    created->set_dropnote_id(utf8(dropnoteId));
    created->set_name(utf8(name));
    auto call = this->call<api::StoreRemoteDropnoteResponse>();
    stub->async()->StoreRemoteDropnote(call.ctx(), &request, call.response(), call.onDone());
    auto response = co_await call;
    // Only the id comes from the node; the other fields are the values that were sent, so a change
    // made to them by the node would not show here.
    co_return std::make_shared<const RemoteDropnote>(text(response.id()), peerId, dropnoteId, name);
  }

  Task<RemoteDropnotePtr> updateRemoteDropnote(std::shared_ptr<ClientStub> stub, RemoteDropnotePtr remoteDropnote) {
    api::UpdateRemoteDropnoteRequest request;
    *request.mutable_remote_dropnote() = remoteDropnote->toWire();
    auto call = this->call<api::UpdateRemoteDropnoteResponse>();
    stub->async()->UpdateRemoteDropnote(call.ctx(), &request, call.response(), call.onDone());
    auto response = co_await call;
    // As in updateContact, success returns the object passed in and a refusal is thrown.
    if (!response.success()) throw ClientFailure(QStringLiteral("Failed to update remote dropnote"));
    co_return remoteDropnote;
  }

  Task<bool> deleteRemoteDropnote(std::shared_ptr<ClientStub> stub, QString remoteDropnoteId) {
    api::DeleteRemoteDropnoteRequest request;
    request.set_id(utf8(remoteDropnoteId));
    auto call = this->call<api::DeleteRemoteDropnoteResponse>();
    stub->async()->DeleteRemoteDropnote(call.ctx(), &request, call.response(), call.onDone());
    auto response = co_await call;
    // Passes on the node's flag; the caller's own copies of the remote dropnote are not touched.
    co_return response.success();
  }

  Task<QList<QString>> uploadFilesToPendingFiles(std::shared_ptr<ClientStub> stub, QList<QString> filePaths,
                                                 QString remoteDropnoteId) {
    api::StorePendingFilesRequest request;
    auto* files = request.mutable_pending_files();
    // Only the paths are sent; no file is opened or checked here. An empty list is sent as well
    // and is not treated as an error.
    for (const auto& path : filePaths) files->add_file_paths(utf8(path));
    files->set_target_dropnote_id(utf8(remoteDropnoteId));
    // The request type has a plural name while the RPC and its response are singular; the three
    // belong together.
    auto call = this->call<api::StorePendingFileResponse>();
    stub->async()->StorePendingFile(call.ctx(), &request, call.response(), call.onDone());
    auto response = co_await call;
    // The ids are returned in the order of the node's answer, and their number is not compared
    // with that of the paths.
    QList<QString> ids;
    for (const auto& id : response.ids()) ids.append(text(id));
    co_return ids;
  }

  Task<bool> deletePendingFile(std::shared_ptr<ClientStub> stub, QString pendingFileId) {
    api::DeletePendingFileByIdRequest request;
    request.set_id(utf8(pendingFileId));
    auto call = this->call<api::DeletePendingFileResponse>();
    stub->async()->DeletePendingFile(call.ctx(), &request, call.response(), call.onDone());
    auto response = co_await call;
    // The result is the node's flag; lists fetched earlier still hold the file until they are
    // fetched again.
    co_return response.success();
  }

  Task<QList<ReceivedFile>> getReceivedFiles(std::shared_ptr<ClientStub> stub, QString dropnoteId) {
    api::ListReceivedFilesRequest request;
    request.set_remote_dropnote_id(utf8(dropnoteId));
    auto call = this->call<api::ListReceivedFilesResponse>();
    stub->async()->ListReceivedFiles(call.ctx(), &request, call.response(), call.onDone());
    auto response = co_await call;
    // Held by value here, unlike the shared pointers of the other lists; records that fail
    // conversion are dropped in the same way.
    co_return keepConverted<ReceivedFile>(response.received_files(),
                                          QStringLiteral("Failed to convert received file: "),
                                          &ReceivedFile::fromProto);
  }

  Task<bool> deleteReceivedFile(std::shared_ptr<ClientStub> stub, QString receivedFileId) {
    api::DeleteReceivedFileByIdRequest request;
    request.set_id(utf8(receivedFileId));
    auto call = this->call<api::DeleteReceivedFileResponse>();
    stub->async()->DeleteReceivedFile(call.ctx(), &request, call.response(), call.onDone());
    auto response = co_await call;
    // As with pending files, false is the node's answer and leaves the guard silent.
    co_return response.success();
  }

  // ---- nodestatus.NodeStatusService ----

  Task<nodestatus::NodeStatus> getNodeStatus(std::shared_ptr<StatusStub> stub) {
    nodestatus::GetNodeStatusRequest request;
    auto call = this->call<nodestatus::GetNodeStatusResponse>();
    stub->async()->GetNodeStatus(call.ctx(), &request, call.response(), call.onDone());
    auto response = co_await call;
    // If the answer has no status set, protobuf supplies a default one, so this returns an empty
    // status and does not throw.
    co_return response.status();
  }
};

// Impl's home object belongs to the thread that runs this constructor, so make the client on the
// thread whose event loop is to resume the coroutines.
ProtobufClient::ProtobufClient(ClientSettings settings) : impl_(std::make_unique<Impl>(std::move(settings))) {}

// Has to come before impl_ is destroyed, because completions and posted resumptions use the
// registry and the home object inside it.
ProtobufClient::~ProtobufClient() { shutdown(); }

const ClientSettings& ProtobufClient::settings() const { return impl_->settings; }
void ProtobufClient::connect() { impl_->connect(); }
void ProtobufClient::disconnect() { impl_->disconnect(); }
// Must be called on the thread that made the client, since it runs the waiting coroutines there.
// Calling it again, as the destructor does, finds nothing left to wait for.
void ProtobufClient::shutdown() { impl_->registry.closeAndWait(); }

namespace {
// Passed by the operations of the Client and NodeStatus guards: report prints the operation's name
// for the Dropnote guard only.
const QString kNoName;
}

// This and the operations below are plain functions that hand back guarded's task. Arguments go by
// value into that coroutine's frame, so the caller's own objects need not outlive the call, but
// the client must.
Task<QList<ContactPtr>> ProtobufClient::getContacts() {
  return impl_->guarded(Guard::Dropnote, QStringLiteral("getContacts"), &Impl::getContacts);
}
Task<QList<DropnotePtr>> ProtobufClient::getDropnotes() {
  return impl_->guarded(Guard::Dropnote, QStringLiteral("getDropnotes"), &Impl::getDropnotes);
}
Task<DropnotePtr> ProtobufClient::createDropnote(QString title, QString description,
                                                 std::optional<QList<QString>> contactIds) {
  return impl_->guarded(Guard::Dropnote, QStringLiteral("createDropnote"), &Impl::createDropnote, std::move(title),
                        std::move(description), std::move(contactIds));
}
Task<DropnotePtr> ProtobufClient::updateDropnote(DropnotePtr dropnote) {
  return impl_->guarded(Guard::Dropnote, QStringLiteral("updateDropnote"), &Impl::updateDropnote, std::move(dropnote));
}
Task<bool> ProtobufClient::deleteDropnote(QString dropnoteId) {
  return impl_->guarded(Guard::Dropnote, QStringLiteral("deleteDropnote"), &Impl::deleteDropnote,
                        std::move(dropnoteId));
}
Task<ContactPtr> ProtobufClient::updateContact(ContactPtr contact) {
  return impl_->guarded(Guard::Dropnote, QStringLiteral("updateContact"), &Impl::updateContact, std::move(contact));
}
Task<bool> ProtobufClient::deleteContact(QString contactId) {
  return impl_->guarded(Guard::Dropnote, QStringLiteral("deleteContact"), &Impl::deleteContact, std::move(contactId));
}
Task<api::ContactProto> ProtobufClient::getSelfContactDisplay() {
  return impl_->guarded(Guard::Dropnote, QStringLiteral("getSelfContactDisplay"), &Impl::getSelfContactDisplay);
}
Task<void> ProtobufClient::updateSelfContactName(api::UpdateSelfContactNameRequest request) {
  return impl_->guarded(Guard::Dropnote, QStringLiteral("updateSelfContactName"), &Impl::updateSelfContactName,
                        std::move(request));
}
Task<api::SelfContactProto> ProtobufClient::getFullSelfContact() {
  return impl_->guarded(Guard::Dropnote, QStringLiteral("getFullSelfContact"), &Impl::getFullSelfContact);
}
Task<void> ProtobufClient::updateIdentity(api::SelfContactProto selfContact) {
  return impl_->guarded(Guard::Dropnote, QStringLiteral("updateIdentity"), &Impl::updateIdentity,
                        std::move(selfContact));
}
Task<api::SelfContactPublicProto> ProtobufClient::getShareableContactData() {
  return impl_->guarded(Guard::Dropnote, QStringLiteral("getShareableContactData"), &Impl::getShareableContactData);
}
Task<bool> ProtobufClient::registerContact(api::SelfContactPublicProto sharableContact) {
  return impl_->guarded(Guard::Dropnote, QStringLiteral("registerContact"), &Impl::registerContact,
                        std::move(sharableContact));
}
// From here on the operations use the Client guard, whose failure lines do not say which operation
// failed.
Task<QString> ProtobufClient::getNodePeerId() {
  return impl_->guarded(Guard::Client, kNoName, &Impl::getNodePeerId);
}
Task<QList<RemoteDropnotePtr>> ProtobufClient::getAllRemoteDropnotes() {
  return impl_->guarded(Guard::Client, kNoName, &Impl::getAllRemoteDropnotes);
}
Task<RemoteDropnotePtr> ProtobufClient::storeRemoteDropnote(QString peerId, QString dropnoteId, QString name) {
  return impl_->guarded(Guard::Client, kNoName, &Impl::storeRemoteDropnote, std::move(peerId), std::move(dropnoteId),
                        std::move(name));
}
Task<RemoteDropnotePtr> ProtobufClient::updateRemoteDropnote(RemoteDropnotePtr remoteDropnote) {
  return impl_->guarded(Guard::Client, kNoName, &Impl::updateRemoteDropnote, std::move(remoteDropnote));
}
Task<bool> ProtobufClient::deleteRemoteDropnote(QString remoteDropnoteId) {
  return impl_->guarded(Guard::Client, kNoName, &Impl::deleteRemoteDropnote, std::move(remoteDropnoteId));
}
Task<QList<QString>> ProtobufClient::uploadFilesToPendingFiles(QList<QString> filePaths, QString remoteDropnoteId) {
  return impl_->guarded(Guard::Client, kNoName, &Impl::uploadFilesToPendingFiles, std::move(filePaths),
                        std::move(remoteDropnoteId));
}
Task<bool> ProtobufClient::deletePendingFile(QString pendingFileId) {
  return impl_->guarded(Guard::Client, kNoName, &Impl::deletePendingFile, std::move(pendingFileId));
}
Task<QList<ReceivedFile>> ProtobufClient::getReceivedFiles(QString dropnoteId) {
  return impl_->guarded(Guard::Client, kNoName, &Impl::getReceivedFiles, std::move(dropnoteId));
}
Task<bool> ProtobufClient::deleteReceivedFile(QString receivedFileId) {
  return impl_->guarded(Guard::Client, kNoName, &Impl::deleteReceivedFile, std::move(receivedFileId));
}
// The only operation on the status stub, with its own wording, so its failures can be told apart
// in the output.
Task<nodestatus::NodeStatus> ProtobufClient::getNodeStatus() {
  return impl_->guarded(Guard::NodeStatus, kNoName, &Impl::getNodeStatus);
}

}  // namespace fe
