#include "core/client_service/client_service.hpp"

namespace dropnote {

using api_server::unimplemented;

DropnoteClientServiceImpl::Answer<api::GetNodePeerIdResponse> DropnoteClientServiceImpl::GetNodePeerId(
    api::GetNodePeerIdRequest) const {
  co_return std::unexpected(unimplemented());
}

DropnoteClientServiceImpl::Answer<api::StoreRemoteDropnoteResponse> DropnoteClientServiceImpl::StoreRemoteDropnote(
    api::StoreRemoteDropnoteRequest) const {
  co_return std::unexpected(unimplemented());
}

DropnoteClientServiceImpl::Answer<api::UpdateRemoteDropnoteResponse> DropnoteClientServiceImpl::UpdateRemoteDropnote(
    api::UpdateRemoteDropnoteRequest) const {
  co_return std::unexpected(unimplemented());
}

DropnoteClientServiceImpl::Answer<api::GetRemoteDropnoteResponse> DropnoteClientServiceImpl::GetRemoteDropnote(
    api::GetRemoteDropnoteRequest) const {
  co_return std::unexpected(unimplemented());
}

DropnoteClientServiceImpl::Answer<api::ListRemoteDropnotesResponse> DropnoteClientServiceImpl::ListRemoteDropnotes(
    api::ListRemoteDropnotesRequest) const {
  co_return std::unexpected(unimplemented());
}

DropnoteClientServiceImpl::Answer<api::GetAllRemoteDropnotesResponse> DropnoteClientServiceImpl::GetAllRemoteDropnotes(
    api::GetAllRemoteDropnotesRequest) const {
  co_return std::unexpected(unimplemented());
}

DropnoteClientServiceImpl::Answer<api::DeleteRemoteDropnoteResponse> DropnoteClientServiceImpl::DeleteRemoteDropnote(
    api::DeleteRemoteDropnoteRequest) const {
  co_return std::unexpected(unimplemented());
}

DropnoteClientServiceImpl::Answer<api::StorePendingFileResponse> DropnoteClientServiceImpl::StorePendingFile(
    api::StorePendingFilesRequest) const {
  co_return std::unexpected(unimplemented());
}

DropnoteClientServiceImpl::Answer<api::GetPendingFileResponse> DropnoteClientServiceImpl::GetPendingFile(
    api::GetPendingFileByIdRequest) const {
  co_return std::unexpected(unimplemented());
}

DropnoteClientServiceImpl::Answer<api::ListPendingFilesResponse> DropnoteClientServiceImpl::ListPendingFiles(
    api::ListPendingFilesRequest) const {
  co_return std::unexpected(unimplemented());
}

DropnoteClientServiceImpl::Answer<api::GetAllPendingFilesResponse> DropnoteClientServiceImpl::GetAllPendingFiles(
    api::GetAllPendingFilesRequest) const {
  co_return std::unexpected(unimplemented());
}

DropnoteClientServiceImpl::Answer<api::DeletePendingFileResponse> DropnoteClientServiceImpl::DeletePendingFile(
    api::DeletePendingFileByIdRequest) const {
  co_return std::unexpected(unimplemented());
}

DropnoteClientServiceImpl::Answer<api::ListReceivedFilesResponse> DropnoteClientServiceImpl::ListReceivedFiles(
    api::ListReceivedFilesRequest) const {
  co_return std::unexpected(unimplemented());
}

DropnoteClientServiceImpl::Answer<api::DeleteReceivedFileResponse> DropnoteClientServiceImpl::DeleteReceivedFile(
    api::DeleteReceivedFileByIdRequest) const {
  co_return std::unexpected(unimplemented());
}

}  // namespace dropnote
