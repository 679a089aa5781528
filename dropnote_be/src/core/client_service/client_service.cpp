/*
 * Turns client API requests into questions to the brain and its replies into response messages.
 * Request fields are first converted to domain types, then sent as a client_action through
 * action_sender, and the coroutine waits for the reply. Failures leave a method as the error half
 * of its ApiResult; only UpdateRemoteDropnote reports a refusal by the brain inside a normal
 * response. Nothing is kept between calls, so the methods need no particular order.
 */
#include "core/client_service/client_service.hpp"

#include "library/expected/try.hpp"

#include "core/domain_proto_conversion/domain_proto_conversion.hpp"

namespace dropnote {

using api_server::ask_brain;
using api_server::ask_brain_raw;
using api_server::CallFailures;
using api_server::internal;
using api_server::invalid_argument;

namespace {

// Named once: a default argument would be a temporary inside the co_await expression.
const CallFailures kPattern{};
// The received-file methods have channel texts of their own.
const CallFailures kReceivedFileFailures{.failed_send = internal("dispatch failed"), .no_answer = internal("no response")};

// Appends the converted items to a repeated protobuf field, in their order. It does not clear the
// field first, so callers pass one from a fresh response. The size is known, so reserving once
// avoids regrowth; no items means an empty list, not an error.
template <class Repeated, class Items, class Convert> void fill(Repeated& out, const Items& items, Convert convert) {
  out.Reserve(static_cast<int>(items.size()));
  for (const auto& item : items) *out.Add() = convert(item);
}

}  // namespace

DropnoteClientServiceImpl::Answer<api::GetNodePeerIdResponse> DropnoteClientServiceImpl::GetNodePeerId(
    api::GetNodePeerIdRequest) const {
  // The question has no parameters, so Unit fills the place of the payload. The macro unwraps the
  // reply into peer_id, or ends the method with the error.
  DROPNOTE_CO_TRY_ASSIGN(auto peer_id, co_await ask_brain<client_action::GetNodePeerId>(action_sender, Unit{}, kPattern));
  api::GetNodePeerIdResponse response;
  response.set_peer_id(std::move(peer_id));
  co_return response;
}

DropnoteClientServiceImpl::Answer<api::StoreRemoteDropnoteResponse> DropnoteClientServiceImpl::StoreRemoteDropnote(
    api::StoreRemoteDropnoteRequest request) const {
  // An unset message field reads as a default instance in protobuf, so without this check a record
  // with empty fields would go to the brain.
  if (!request.has_remote_dropnote()) co_return std::unexpected(invalid_argument("Missing remote dropnote"));
  // The create form has no id: the brain's reply supplies the id of the new record, and that is
  // all the response carries.
  auto payload = create_remote_dropnote_from_proto(request.remote_dropnote());
  DROPNOTE_CO_TRY_ASSIGN(auto id, co_await ask_brain<client_action::CreateRemoteDropnote>(action_sender, std::move(payload), kPattern));
  api::StoreRemoteDropnoteResponse response;
  response.set_id(std::move(id.value));
  co_return response;
}

DropnoteClientServiceImpl::Answer<api::UpdateRemoteDropnoteResponse> DropnoteClientServiceImpl::UpdateRemoteDropnote(
    api::UpdateRemoteDropnoteRequest request) const {
  if (!request.has_remote_dropnote()) co_return std::unexpected(invalid_argument("Missing remote dropnote"));
  // Unlike the create form used for storing, this conversion yields a full RemoteDropnote, whose
  // id tells which record to change.
  auto payload = remote_dropnote_from_proto(request.remote_dropnote());
  // The one method that reports the brain's refusal inside its answer, without the reason.
  DROPNOTE_CO_TRY_ASSIGN(auto reply, co_await ask_brain_raw<client_action::UpdateRemoteDropnote>(action_sender, std::move(payload), kPattern));
  api::UpdateRemoteDropnoteResponse response;
  // Two layers of failure meet here. If the brain could not be asked, the macro above has already
  // ended the method with an error; what is left in reply is the brain's own verdict. A refused
  // update thus gives a successful call with success = false.
  response.set_success(reply.has_value());
  co_return response;
}

DropnoteClientServiceImpl::Answer<api::GetRemoteDropnoteResponse> DropnoteClientServiceImpl::GetRemoteDropnote(
    api::GetRemoteDropnoteRequest request) const {
  // The request is this coroutine's own copy, so its string can be moved out instead of copied. An
  // id the client left out arrives as an empty string and is passed on as it is.
  InternalId id(std::move(*request.mutable_id()));
  DROPNOTE_CO_TRY_ASSIGN(auto remote, co_await ask_brain<client_action::GetRemoteDropnote>(action_sender, std::move(id), kPattern));
  api::GetRemoteDropnoteResponse response;
  *response.mutable_remote_dropnote() = remote_dropnote_to_proto(remote);
  co_return response;
}

DropnoteClientServiceImpl::Answer<api::ListRemoteDropnotesResponse> DropnoteClientServiceImpl::ListRemoteDropnotes(
    api::ListRemoteDropnotesRequest request) const {
  std::string contact_id = std::move(*request.mutable_contact_id());
  // The long form of the macro's work: keep the result, return its error, otherwise use the value.
  auto remotes =
      co_await ask_brain<client_action::GetRemoteDropnotesByContact>(action_sender, std::move(contact_id), kPattern);
  if (!remotes) co_return std::unexpected(std::move(remotes.error()));
  api::ListRemoteDropnotesResponse response;
  // The converted list lives until the loop ends, so its messages can be moved into the response
  // one by one.
  for (auto& proto : remote_dropnotes_to_proto(std::move(*remotes))) *response.add_remote_dropnotes() = std::move(proto);
  co_return response;
}

DropnoteClientServiceImpl::Answer<api::GetAllRemoteDropnotesResponse> DropnoteClientServiceImpl::GetAllRemoteDropnotes(
    api::GetAllRemoteDropnotesRequest) const {
  // Takes no filter, unlike ListRemoteDropnotes, and returns the records of all contacts in the
  // same message type.
  DROPNOTE_CO_TRY_ASSIGN(auto remotes, co_await ask_brain<client_action::GetAllRemoteDropnotes>(action_sender, Unit{}, kPattern));
  api::GetAllRemoteDropnotesResponse response;
  for (auto& proto : remote_dropnotes_to_proto(std::move(remotes))) *response.add_remote_dropnotes() = std::move(proto);
  co_return response;
}

DropnoteClientServiceImpl::Answer<api::DeleteRemoteDropnoteResponse> DropnoteClientServiceImpl::DeleteRemoteDropnote(
    api::DeleteRemoteDropnoteRequest request) const {
  InternalId id(std::move(*request.mutable_id()));
  // Whether the node held files for it does not change the answer: the record is gone either way.
  co_return co_await confirmed<api::DeleteRemoteDropnoteResponse, client_action::DeleteRemoteDropnote>(action_sender, std::move(id), kPattern);
}

DropnoteClientServiceImpl::Answer<api::StorePendingFileResponse> DropnoteClientServiceImpl::StorePendingFile(
    api::StorePendingFilesRequest request) const {
  // Refused here for the same reason as a missing remote dropnote: the default instance would name
  // no files and no target.
  if (!request.has_pending_files()) co_return std::unexpected(invalid_argument("Missing pending files"));
  // One request can name several paths for a single target dropnote, so the brain answers with a
  // list of ids rather than one.
  auto payload = create_pending_files_from_request(request.pending_files());
  DROPNOTE_CO_TRY_ASSIGN(auto ids, co_await ask_brain<client_action::CreatePendingFiles>(action_sender, std::move(payload), kPattern));
  api::StorePendingFileResponse response;
  response.mutable_ids()->Reserve(static_cast<int>(ids.size()));
  // The ids keep the order of the brain's reply. They are moved out, as the domain list is not
  // used again.
  for (auto& id : ids) response.add_ids(std::move(id.value));
  co_return response;
}

DropnoteClientServiceImpl::Answer<api::GetPendingFileResponse> DropnoteClientServiceImpl::GetPendingFile(
    api::GetPendingFileByIdRequest request) const {
  InternalId id(std::move(*request.mutable_id()));
  // An error from the brain ends the method here, so the conversion below only ever sees a file
  // that was found.
  DROPNOTE_CO_TRY_ASSIGN(auto file, co_await ask_brain<client_action::GetPendingFile>(action_sender, std::move(id), kPattern));
  api::GetPendingFileResponse response;
  *response.mutable_pending_file() = pending_file_to_proto(file);
  co_return response;
}

DropnoteClientServiceImpl::Answer<api::ListPendingFilesResponse> DropnoteClientServiceImpl::ListPendingFiles(
    api::ListPendingFilesRequest request) const {
  // Selects by the id of the target dropnote, not by a file's own id as GetPendingFile does.
  InternalId target(std::move(*request.mutable_target_dropnote_id()));
  DROPNOTE_CO_TRY_ASSIGN(auto files, co_await ask_brain<client_action::GetPendingFiles>(action_sender, std::move(target), kPattern));
  api::ListPendingFilesResponse response;
  // The conversion is passed as a function and called once for each file; a target without files
  // gives an empty list.
  fill(*response.mutable_pending_files(), files, pending_file_to_proto);
  co_return response;
}

DropnoteClientServiceImpl::Answer<api::GetAllPendingFilesResponse> DropnoteClientServiceImpl::GetAllPendingFiles(
    api::GetAllPendingFilesRequest) const {
  // The same listing without a target, so files for different dropnotes come back together and the
  // client has to tell them apart by their fields.
  DROPNOTE_CO_TRY_ASSIGN(auto files, co_await ask_brain<client_action::GetAllPendingFiles>(action_sender, Unit{}, kPattern));
  api::GetAllPendingFilesResponse response;
  fill(*response.mutable_pending_files(), files, pending_file_to_proto);
  co_return response;
}

DropnoteClientServiceImpl::Answer<api::DeletePendingFileResponse> DropnoteClientServiceImpl::DeletePendingFile(
    api::DeletePendingFileByIdRequest request) const {
  InternalId id(std::move(*request.mutable_id()));
  // The reply carries no data to convert, so the response type is given as a template argument and
  // the helper produces the whole answer.
  co_return co_await confirmed<api::DeletePendingFileResponse, client_action::DeletePendingFile>(action_sender, std::move(id), kPattern);
}

DropnoteClientServiceImpl::Answer<api::ListReceivedFilesResponse> DropnoteClientServiceImpl::ListReceivedFiles(
    api::ListReceivedFilesRequest request) const {
  // The field names one of this node's own dropnotes, the one the files were dropped into.
  InternalId dropnote_id(std::move(*request.mutable_remote_dropnote_id()));
  // Passes its own failure texts, so a client sees "dispatch failed" or "no response" here where
  // the other methods give the default ones. DeleteReceivedFile must use the same set to stay
  // consistent.
  auto files = co_await ask_brain<client_action::ListReceivedFilesForRequest>(action_sender, std::move(dropnote_id),
                                                                               kReceivedFileFailures);
  if (!files) co_return std::unexpected(std::move(files.error()));
  api::ListReceivedFilesResponse response;
  fill(*response.mutable_received_files(), *files, received_file_to_proto);
  co_return response;
}

DropnoteClientServiceImpl::Answer<api::DeleteReceivedFileResponse> DropnoteClientServiceImpl::DeleteReceivedFile(
    api::DeleteReceivedFileByIdRequest request) const {
  InternalId id(std::move(*request.mutable_id()));
  co_return co_await confirmed<api::DeleteReceivedFileResponse, client_action::DeleteReceivedFile>(
      action_sender, std::move(id), kReceivedFileFailures);
}

}  // namespace dropnote
