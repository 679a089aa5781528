// The method bodies of api.DropnoteClientService.
#pragma once

#include <utility>

#include <asio/awaitable.hpp>

#include "core/api_server/api_call.hpp"
#include "dropnote.pb.h"

namespace dropnote {

// Holds nothing but the sender, and its methods are const coroutines that read it through this. An
// asio awaitable starts only when awaited, so the object must outlive every call that has been
// created but not finished.
class DropnoteClientServiceImpl {
 public:
  explicit DropnoteClientServiceImpl(ActionSender action_sender) : action_sender(std::move(action_sender)) {}

  // What each method returns: a lazy coroutine that yields either the response message or an API
  // error.
  template <class T> using Answer = asio::awaitable<api_server::ApiResult<T>>;

  // Requests are taken by value so that they live in the coroutine's frame; a reference could
  // dangle once the method suspends. It also lets the bodies move strings out of them.
  Answer<api::GetNodePeerIdResponse> GetNodePeerId(api::GetNodePeerIdRequest request) const;
  Answer<api::StoreRemoteDropnoteResponse> StoreRemoteDropnote(api::StoreRemoteDropnoteRequest request) const;
  Answer<api::UpdateRemoteDropnoteResponse> UpdateRemoteDropnote(api::UpdateRemoteDropnoteRequest request) const;
  Answer<api::GetRemoteDropnoteResponse> GetRemoteDropnote(api::GetRemoteDropnoteRequest request) const;
  Answer<api::ListRemoteDropnotesResponse> ListRemoteDropnotes(api::ListRemoteDropnotesRequest request) const;
  Answer<api::GetAllRemoteDropnotesResponse> GetAllRemoteDropnotes(api::GetAllRemoteDropnotesRequest request) const;
  Answer<api::DeleteRemoteDropnoteResponse> DeleteRemoteDropnote(api::DeleteRemoteDropnoteRequest request) const;
  Answer<api::StorePendingFileResponse> StorePendingFile(api::StorePendingFilesRequest request) const;
  Answer<api::GetPendingFileResponse> GetPendingFile(api::GetPendingFileByIdRequest request) const;
  Answer<api::ListPendingFilesResponse> ListPendingFiles(api::ListPendingFilesRequest request) const;
  Answer<api::GetAllPendingFilesResponse> GetAllPendingFiles(api::GetAllPendingFilesRequest request) const;
  Answer<api::DeletePendingFileResponse> DeletePendingFile(api::DeletePendingFileByIdRequest request) const;
  Answer<api::ListReceivedFilesResponse> ListReceivedFiles(api::ListReceivedFilesRequest request) const;
  Answer<api::DeleteReceivedFileResponse> DeleteReceivedFile(api::DeleteReceivedFileByIdRequest request) const;

  // Set once in the constructor; being const, it also makes the class non-assignable.
  const ActionSender action_sender;
};

}  // namespace dropnote
