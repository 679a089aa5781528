// Every message on the brain's action channel: 34 client actions from the API, 10 P2P actions
// from the event loop. An action that expects an answer carries a BrainRequest with the sending
// end of a one-shot channel; the requester waits on the receiving end.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/brain/brain_error.hpp"
#include "core/domain_models/domain_models.hpp"
#include "library/debug_format/debug_format.hpp"
#include "library/logging/log.hpp"
#include "library/p2p_node/node_error.hpp"
#include "library/runtime/channel.hpp"
#include "library/runtime/oneshot.hpp"

namespace dropnote {

// The request of an action that takes no input; prints as `()`.
struct Unit {};
inline void debug_write(std::string& out, const Unit&) { out += "()"; }

template <class Request, class Reply> class BrainRequest {
 public:
  using RequestType = Request;
  using ReplyType = Reply;

  BrainRequest(Request request, runtime::OneshotSender<Reply> sender)
      : request(std::move(request)), sender_(std::move(sender)) {}

  Request request;

  // Answers at most once; a requester that has gone loses the answer silently.
  void respond(Reply reply) {
    std::optional<runtime::OneshotSender<Reply>> sender;
    {
      std::lock_guard lock(mutex_);
      sender = std::exchange(sender_, std::nullopt);
    }
    if (sender) sender->send(std::move(reply));
  }

  // Hands the reply channel over, for answers given later (the readiness waiters).
  std::optional<runtime::OneshotSender<Reply>> take_sender() {
    std::lock_guard lock(mutex_);
    return std::exchange(sender_, std::nullopt);
  }

  BrainRequest(BrainRequest&& o) noexcept : request(std::move(o.request)), sender_(o.take_sender()) {}

 private:
  std::mutex mutex_;
  std::optional<runtime::OneshotSender<Reply>> sender_;
};

template <class Request, class Reply> void debug_write(std::string& out, const BrainRequest<Request, Reply>& r) {
  DebugStruct(out, "BrainRequest").field("request", r.request).finish();
}

namespace detail {
// std::variant of every type but the first: lists expanded with a leading comma start with a
// placeholder.
template <class Placeholder, class... Alternatives> struct VariantAfterFirst {
  using type = std::variant<Alternatives...>;
};
}  // namespace detail

// Contact id to name.
using ContactNames = std::map<std::string, std::string>;

// Client actions, in the order of the API's use of them. Each holds one BrainRequest.
#define DROPNOTE_CLIENT_ACTIONS(X)                                                       \
  X(WaitForReady, Unit, bool)                                                            \
  X(CreateDropnote, ::dropnote::CreateDropnote, BrainResult<InternalId>)                             \
  X(ReadDropnote, InternalId, BrainResult<Dropnote>)                                     \
  X(UpdateDropnote, Dropnote, BrainResult<void>)                                         \
  X(DeleteDropnote, InternalId, BrainResult<void>)                                       \
  X(ListDropnotes, Unit, BrainResult<std::vector<Dropnote>>)                             \
  X(GetContactName, std::string, BrainResult<std::string>)                               \
  X(GetContactNames, std::vector<std::string>, BrainResult<ContactNames>)          \
  X(GetContact, InternalId, BrainResult<Contact>)                                        \
  X(GetFullSelfContact, Unit, BrainResult<SelfContact>)                                  \
  X(ListContacts, Unit, BrainResult<std::vector<DisplayContact>>)                        \
  X(UpdateContact, DisplayContact, BrainResult<void>)                                    \
  X(DeleteContact, InternalId, BrainResult<void>)                                        \
  X(Shutdown, Unit, BrainResult<bool>)                                                   \
  X(GetNodeStatus, Unit, BrainResult<LocalNodeInfo>)                                     \
  X(GetNodePeerId, Unit, BrainResult<std::string>)                                       \
  X(CreateRemoteDropnote, ::dropnote::CreateRemoteDropnote, BrainResult<InternalId>)                 \
  X(GetRemoteDropnote, InternalId, BrainResult<RemoteDropnote>)                          \
  X(GetRemoteDropnotesByContact, std::string, BrainResult<std::vector<RemoteDropnote>>)  \
  X(GetAllRemoteDropnotes, Unit, BrainResult<std::vector<RemoteDropnote>>)               \
  X(DeleteRemoteDropnote, InternalId, BrainResult<bool>)                                 \
  X(UpdateRemoteDropnote, RemoteDropnote, BrainResult<void>)                             \
  X(CreatePendingFiles, ::dropnote::CreatePendingFiles, BrainResult<std::vector<InternalId>>)        \
  X(GetPendingFile, InternalId, BrainResult<PendingFile>)                                \
  X(GetPendingFiles, InternalId, BrainResult<std::vector<PendingFile>>)                  \
  X(GetAllPendingFiles, Unit, BrainResult<std::vector<PendingFile>>)                     \
  X(DeletePendingFile, InternalId, BrainResult<void>)                                    \
  X(ListReceivedFilesForRequest, InternalId, BrainResult<std::vector<ReceivedFile>>)     \
  X(DeleteReceivedFile, InternalId, BrainResult<void>)                                   \
  X(UpdateSelfContactName, std::string, BrainResult<void>)                               \
  X(UpdateIdentity, SelfContact, BrainResult<void>)                                      \
  X(GetSelfContactDisplay, Unit, BrainResult<DisplayContact>)                            \
  X(SharePublicSelfContact, Unit, BrainResult<Contact>)                                  \
  X(RegisterContact, Contact, BrainResult<void>)

namespace client_action {
#define DROPNOTE_DECLARE_CLIENT_ACTION(Name, Req, Rep)                                   \
  struct Name {                                                                          \
    static constexpr std::string_view kName = #Name;                                     \
    using Request = Req;                                                                 \
    using Reply = Rep;                                                                   \
    BrainRequest<Req, Rep> req;                                                          \
  };
DROPNOTE_CLIENT_ACTIONS(DROPNOTE_DECLARE_CLIENT_ACTION)
#undef DROPNOTE_DECLARE_CLIENT_ACTION
}  // namespace client_action

// The variant of every client action, generated from the list above.
#define DROPNOTE_CLIENT_ACTION_ALTERNATIVE(Name, Req, Rep) , client_action::Name
using ClientAction = detail::VariantAfterFirst<void DROPNOTE_CLIENT_ACTIONS(DROPNOTE_CLIENT_ACTION_ALTERNATIVE)>::type;
#undef DROPNOTE_CLIENT_ACTION_ALTERNATIVE
static_assert(std::variant_size_v<ClientAction> == 34);

namespace p2p_action {
struct RequestFileDrop {
  static constexpr std::string_view kName = "RequestFileDrop";
  BrainRequest<DropnoteAccessRequest, bool> req;
  log::Span span;  // the inbound transfer that asks
};
struct GetNodeInfo {
  static constexpr std::string_view kName = "GetNodeInfo";
  BrainRequest<Unit, NodeKeys> req;
};
struct Ready {
  static constexpr std::string_view kName = "Ready";
};
struct FileSent {
  static constexpr std::string_view kName = "FileSent";
  InternalId pending_file_id;
};
struct FileRejected {
  static constexpr std::string_view kName = "FileRejected";
  InternalId pending_file_id;
};
struct FileMissing {
  static constexpr std::string_view kName = "FileMissing";
  InternalId pending_file_id;
};
struct FileIoError {
  static constexpr std::string_view kName = "FileIoError";
  InternalId file;
  std::string error;  // the I/O error's display text
};
// The records that may describe an earlier copy of a file being received.
struct FindReceivedFiles {
  static constexpr std::string_view kName = "FindReceivedFiles";
  BrainRequest<ReceivedFileLookup, BrainResult<std::vector<ReceivedFile>>> req;
};
struct StoreReceivedFile {
  static constexpr std::string_view kName = "StoreReceivedFile";
  BrainRequest<CreateReceivedFile, BrainResult<InternalId>> req;
};
struct GetContactPublicKeys {
  static constexpr std::string_view kName = "GetContactPublicKeys";
  BrainRequest<std::string, std::optional<ContactPublicKeys>> req;
};
}  // namespace p2p_action

// P2P actions, in their order. Each kind's fields are declared above; the variant comes from this
// list.
#define DROPNOTE_P2P_ACTIONS(X) \
  X(RequestFileDrop)            \
  X(GetNodeInfo)                \
  X(Ready)                      \
  X(FileSent)                   \
  X(FileRejected)               \
  X(FileMissing)                \
  X(FileIoError)                \
  X(FindReceivedFiles)          \
  X(StoreReceivedFile)          \
  X(GetContactPublicKeys)

#define DROPNOTE_P2P_ACTION_ALTERNATIVE(Name) , p2p_action::Name
using P2pAction = detail::VariantAfterFirst<void DROPNOTE_P2P_ACTIONS(DROPNOTE_P2P_ACTION_ALTERNATIVE)>::type;
#undef DROPNOTE_P2P_ACTION_ALTERNATIVE
static_assert(std::variant_size_v<P2pAction> == 10);

// The name each kind prints with is the name it has in the list.
#define DROPNOTE_P2P_ACTION_NAME_CHECK(Name) static_assert(p2p_action::Name::kName == #Name);
DROPNOTE_P2P_ACTIONS(DROPNOTE_P2P_ACTION_NAME_CHECK)
#undef DROPNOTE_P2P_ACTION_NAME_CHECK

struct BrainAction {
  std::variant<ClientAction, P2pAction> value;
};

using ActionSender = runtime::Sender<BrainAction>;
using ActionReceiver = runtime::Receiver<BrainAction>;

// Declared in the namespaces of the alternatives so that lookup from inside templates finds them.
namespace client_action {
void debug_write(std::string& out, const ClientAction& v);
}
namespace p2p_action {
void debug_write(std::string& out, const P2pAction& v);
}
void debug_write(std::string& out, const BrainAction& v);
void debug_write(std::string& out, const log::Span& v);

}  // namespace dropnote
