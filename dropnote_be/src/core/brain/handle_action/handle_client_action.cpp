// The work of each client action: which storage and node-handle operations it calls, in which
// order, and how their results become the reply.
#include <libp2p/crypto/keys.hpp>
#include <libp2p/crypto/peer_id.hpp>

#include "core/brain/handle_action/readiness.hpp"
#include "library/debug_format/debug_format.hpp"
#include "library/runtime/spawn.hpp"
#include "library/sqlite/storage.hpp"

namespace dropnote {
namespace {

// A storage outcome as the reply of a client action (an id text becomes an InternalId).
template <class Reply, class T> Reply as_reply(DbResult<T> r) {
  if (!r) return std::unexpected(BrainError(std::move(r.error())));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return typename Reply::value_type(std::move(*r));
  }
}

BrainResult<std::vector<InternalId>> as_ids(DbResult<std::vector<std::string>> r) {
  if (!r) return std::unexpected(BrainError(std::move(r.error())));
  std::vector<InternalId> ids;
  ids.reserve(r->size());
  for (auto& id : *r) ids.emplace_back(std::move(id));
  return ids;
}

AuthenticationRequirement requirement_for(const RemoteDropnote& remote) {
  if (remote.requires_authentication) return AuthOtherKnowsMe{};
  return AuthUnauthenticated{};
}

asio::awaitable<void> get_node_peer_id(client_action::GetNodePeerId a, Storage& storage) {
  auto keys = co_await storage.get_node_keys();
  if (!keys) {
    a.req.respond(std::unexpected(BrainError(std::move(keys.error()))));
    co_return;
  }
  auto pair = libp2p::Ed25519KeyPair::from_protobuf(keys->key_bytes);
  if (!pair) {
    a.req.respond(std::unexpected(BrainError(GenericError{"Failed to extract peer Id", pair.error().message()})));
    co_return;
  }
  a.req.respond(libp2p::PeerId::from_public_key(pair->public_key()).to_string());
}

asio::awaitable<void> create_pending_files(client_action::CreatePendingFiles a, const BrainContext& ctx,
                                           const log::Logger& log) {
  auto created = co_await ctx.storage->create_pending_files(a.req.request);
  auto remote = co_await ctx.storage->get_remote_dropnote(a.req.request.target_dropnote_id);
  if (!remote) {
    log.warn("Failed to get remote dropnote: {}", debug_string(remote.error()));
    a.req.respond(std::unexpected(BrainError(created ? std::move(remote.error()) : std::move(created.error()))));
    co_return;
  }
  if (!created) {
    a.req.respond(std::unexpected(BrainError(std::move(created.error()))));
    co_return;
  }
  std::vector<FileToSend> files;
  files.reserve(created->size());
  for (std::size_t i = 0; i < created->size() && i < a.req.request.file_paths.size(); ++i) {
    files.push_back(FileToSend{InternalId((*created)[i]), remote->peer_id, remote->dropnote_id,
                               a.req.request.file_paths[i], requirement_for(*remote)});
  }
  auto sent = co_await ctx.node->send_files(std::move(files));
  if (!sent) {
    // A client request never ends the node: the files stay stored as Pending and go to the node
    // with the others when it reports ready.
    log.error("Failed to hand pending files to the P2P node: {}", debug_string(sent.error()));
    a.req.respond(std::unexpected(BrainError(std::move(sent.error()))));
    co_return;
  }
  a.req.respond(as_ids(std::move(created)));
}

asio::awaitable<void> delete_pending_file(client_action::DeletePendingFile a, const BrainContext& ctx) {
  const InternalId& id = a.req.request;
  auto file = co_await ctx.storage->get_pending_file(id);
  if (!file) {
    a.req.respond(std::unexpected(BrainError(std::move(file.error()))));
    co_return;
  }
  const auto kind = file->status.kind();
  if (kind == FileStatus::Kind::Pending || kind == FileStatus::Kind::Sending) {
    auto cancelled = co_await ctx.node->cancel_file(id.value);
    if (!cancelled) {
      a.req.respond(std::unexpected(
          BrainError(DbError::validation("Failed to cancel file transfer: " + cancelled.error().display()))));
      co_return;
    }
    // The node not holding the file means nothing is being sent: the row can go.
  }
  auto deleted = co_await ctx.storage->delete_pending_file(id);
  a.req.respond(as_reply<BrainResult<void>>(std::move(deleted)));
}

asio::awaitable<void> update_identity(client_action::UpdateIdentity a, const BrainContext& ctx) {
  auto stored = co_await ctx.storage->update_identity(a.req.request);
  // Only an identity that was stored is handed to the running node, so that both agree.
  if (stored) co_await ctx.node->update_node_identity(a.req.request.id, clone_contact_keys(a.req.request.keys));
  a.req.respond(as_reply<BrainResult<void>>(std::move(stored)));
}

asio::awaitable<void> delete_remote_dropnote(client_action::DeleteRemoteDropnote a, const BrainContext& ctx) {
  // The node knows queued files by the dropnote id on the owner's node, not by our record id.
  auto remote = co_await ctx.storage->get_remote_dropnote(a.req.request);
  if (!remote) {
    a.req.respond(std::unexpected(BrainError(std::move(remote.error()))));
    co_return;
  }
  auto cancelled = co_await ctx.node->cancel_files_for_remote_dropnote(remote->dropnote_id.value);
  if (!cancelled) {
    a.req.respond(std::unexpected(BrainError(std::move(cancelled.error()))));
    co_return;
  }
  auto deleted = co_await ctx.storage->delete_remote_dropnote(a.req.request);  // pending files cascade
  if (!deleted) {
    a.req.respond(std::unexpected(BrainError(std::move(deleted.error()))));
    co_return;
  }
  a.req.respond(true);
}

asio::awaitable<void> get_node_status(client_action::GetNodeStatus a, const BrainContext& ctx) {
  auto info = co_await ctx.node->get_node_info();
  if (!info) {
    a.req.respond(std::unexpected(BrainError(std::move(info.error()))));
    co_return;
  }
  a.req.respond(std::move(*info));
}

// There is no orderly stop: the program runs until its process ends.
asio::awaitable<void> shutdown(client_action::Shutdown a) {
  a.req.respond(true);
  co_return;
}

// The actions answered by exactly one storage operation, and that operation.
template <class Action> inline constexpr auto kStorageOperation = nullptr;
#define DROPNOTE_STORAGE_OPERATION(Action, operation) \
  template <> inline constexpr auto kStorageOperation<client_action::Action> = &Storage::operation;
DROPNOTE_STORAGE_OPERATION(CreateDropnote, create_dropnote)
DROPNOTE_STORAGE_OPERATION(UpdateDropnote, update_dropnote)
DROPNOTE_STORAGE_OPERATION(DeleteDropnote, delete_dropnote)
DROPNOTE_STORAGE_OPERATION(ListDropnotes, get_all_dropnotes)
DROPNOTE_STORAGE_OPERATION(GetContactName, get_contact_name)
DROPNOTE_STORAGE_OPERATION(GetContactNames, get_contact_names)
DROPNOTE_STORAGE_OPERATION(GetContact, get_contact)
DROPNOTE_STORAGE_OPERATION(GetFullSelfContact, get_full_self_contact)
DROPNOTE_STORAGE_OPERATION(ListContacts, get_all_contacts)
DROPNOTE_STORAGE_OPERATION(UpdateContact, update_contact)
DROPNOTE_STORAGE_OPERATION(DeleteContact, delete_contact)
DROPNOTE_STORAGE_OPERATION(CreateRemoteDropnote, create_remote_dropnote)
DROPNOTE_STORAGE_OPERATION(GetRemoteDropnote, get_remote_dropnote)
DROPNOTE_STORAGE_OPERATION(GetRemoteDropnotesByContact, get_remote_dropnotes_by_contact)
DROPNOTE_STORAGE_OPERATION(GetAllRemoteDropnotes, get_all_remote_dropnotes)
DROPNOTE_STORAGE_OPERATION(UpdateRemoteDropnote, update_remote_dropnote)
DROPNOTE_STORAGE_OPERATION(GetPendingFile, get_pending_file)
DROPNOTE_STORAGE_OPERATION(GetPendingFiles, get_pending_files_by_target)
DROPNOTE_STORAGE_OPERATION(GetAllPendingFiles, get_all_pending_files)
DROPNOTE_STORAGE_OPERATION(ListReceivedFilesForRequest, get_received_files_for_dropnote)
DROPNOTE_STORAGE_OPERATION(DeleteReceivedFile, delete_received_file)
DROPNOTE_STORAGE_OPERATION(UpdateSelfContactName, update_self_contact_name)
DROPNOTE_STORAGE_OPERATION(GetSelfContactDisplay, get_self_contact_display)
DROPNOTE_STORAGE_OPERATION(SharePublicSelfContact, get_self_contact_public)
DROPNOTE_STORAGE_OPERATION(RegisterContact, register_contact)
#undef DROPNOTE_STORAGE_OPERATION

template <class Action>
concept AnsweredByOneStorageOperation = !std::is_null_pointer_v<std::remove_cv_t<decltype(kStorageOperation<Action>)>>;

template <AnsweredByOneStorageOperation Action> asio::awaitable<void> call_storage(Storage& storage, Action a) {
  constexpr auto operation = kStorageOperation<Action>;
  // The request is moved into the call before anything is awaited (class temporaries inside a
  // co_await expression are not safe with GCC 12).
  auto call = [&] {
    if constexpr (std::is_same_v<typename Action::Request, Unit>) {
      return (storage.*operation)();
    } else {
      return (storage.*operation)(std::move(a.req.request));
    }
  }();
  auto outcome = co_await std::move(call);
  a.req.respond(as_reply<typename Action::Reply>(std::move(outcome)));
}

asio::awaitable<void> read_dropnote(client_action::ReadDropnote a, Storage& storage, log::Span span) {
  // The actor logs the read inside the action's span.
  auto read = storage.get_dropnote(a.req.request, std::move(span));
  auto outcome = co_await std::move(read);
  a.req.respond(as_reply<client_action::ReadDropnote::Reply>(std::move(outcome)));
}

// One handler per client action, and no fallback: std::visit does not compile while an action
// has neither a handler of its own nor a storage operation in kStorageOperation.
struct ClientHandlers {
  const BrainContext& ctx;
  const log::Logger& log;

  asio::awaitable<void> operator()(client_action::WaitForReady& a) { return wait_for_ready(std::move(a), *ctx.state); }
  asio::awaitable<void> operator()(client_action::Shutdown& a) { return shutdown(std::move(a)); }
  asio::awaitable<void> operator()(client_action::GetNodeStatus& a) { return get_node_status(std::move(a), ctx); }
  asio::awaitable<void> operator()(client_action::GetNodePeerId& a) { return get_node_peer_id(std::move(a), *ctx.storage); }
  asio::awaitable<void> operator()(client_action::CreatePendingFiles& a) { return create_pending_files(std::move(a), ctx, log); }
  asio::awaitable<void> operator()(client_action::DeletePendingFile& a) { return delete_pending_file(std::move(a), ctx); }
  asio::awaitable<void> operator()(client_action::UpdateIdentity& a) { return update_identity(std::move(a), ctx); }
  asio::awaitable<void> operator()(client_action::DeleteRemoteDropnote& a) {
    return delete_remote_dropnote(std::move(a), ctx);
  }
  asio::awaitable<void> operator()(client_action::ReadDropnote& a) {
    return read_dropnote(std::move(a), *ctx.storage, log.span());
  }
  template <AnsweredByOneStorageOperation Action> asio::awaitable<void> operator()(Action& a) {
    return call_storage(*ctx.storage, std::move(a));
  }
};

}  // namespace

asio::awaitable<void> handle_client_action(ClientAction action, const BrainContext& ctx, const log::Logger& log) {
  // The handlers live in this frame for the whole wait, so their references stay valid.
  ClientHandlers handlers{ctx, log};
  auto work = std::visit(handlers, action);
  co_await std::move(work);
}

}  // namespace dropnote
