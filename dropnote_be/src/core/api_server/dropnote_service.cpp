#include "core/api_server/dropnote_service.hpp"

namespace dropnote {

using api_server::ask_brain;
using api_server::CallFailures;
using api_server::unimplemented;

DropnoteServiceImpl::Answer<api::WaitForReadyResponse> DropnoteServiceImpl::WaitForReady(
    api::WaitForReadyRequest) const {
  // The brain refuses a caller beyond its waiting list by dropping the reply channel.
  static const CallFailures failures{.no_answer = {grpc::StatusCode::RESOURCE_EXHAUSTED, "Too many requests"}};
  auto ready = co_await ask_brain<client_action::WaitForReady>(action_sender, Unit{}, failures);
  if (!ready) co_return std::unexpected(std::move(ready.error()));
  api::WaitForReadyResponse response;
  response.set_ready(*ready);
  co_return response;
}

DropnoteServiceImpl::Answer<api::GetFullSelfContactResponse> DropnoteServiceImpl::GetFullSelfContact(
    api::GetFullSelfContactRequest) const {
  co_return std::unexpected(unimplemented());
}

DropnoteServiceImpl::Answer<api::UpdateIdentityResponse> DropnoteServiceImpl::UpdateIdentity(
    api::UpdateIdentityRequest) const {
  co_return std::unexpected(unimplemented());
}

DropnoteServiceImpl::Answer<api::SharePublicSelfContactResponse> DropnoteServiceImpl::SharePublicSelfContact(
    api::SharePublicSelfContactRequest) const {
  co_return std::unexpected(unimplemented());
}

DropnoteServiceImpl::Answer<api::RegisterContactResponse> DropnoteServiceImpl::RegisterContact(
    api::RegisterContactRequest) const {
  co_return std::unexpected(unimplemented());
}

DropnoteServiceImpl::Answer<api::GetContactNameResponse> DropnoteServiceImpl::GetContactName(
    api::GetContactNameRequest) const {
  co_return std::unexpected(unimplemented());
}

DropnoteServiceImpl::Answer<api::GetContactNamesResponse> DropnoteServiceImpl::GetContactNames(
    api::GetContactNamesRequest) const {
  co_return std::unexpected(unimplemented());
}

DropnoteServiceImpl::Answer<api::GetVersionResponse> DropnoteServiceImpl::GetVersion(api::GetVersionRequest) const {
  api::GetVersionResponse response;
  response.set_version("0.2.0");
  co_return response;
}

DropnoteServiceImpl::Answer<api::ShutdownResponse> DropnoteServiceImpl::Shutdown(api::ShutdownRequest) const {
  static const CallFailures failures{.failed_send = api_server::internal("Failed to send shutdown action")};
  // The node has no orderly stop: the brain only acknowledges.
  auto done = co_await ask_brain<client_action::Shutdown>(action_sender, Unit{}, failures);
  if (!done) co_return std::unexpected(std::move(done.error()));
  api::ShutdownResponse response;
  response.set_success(true);
  co_return response;
}

DropnoteServiceImpl::Answer<api::DropnoteResponse> DropnoteServiceImpl::GetDropnote(api::DropnoteRequest) const {
  co_return std::unexpected(unimplemented());
}

DropnoteServiceImpl::Answer<api::CreateDropnoteResponse> DropnoteServiceImpl::CreateDropnote(
    api::CreateDropnoteRequest) const {
  co_return std::unexpected(unimplemented());
}

DropnoteServiceImpl::Answer<api::UpdateDropnoteResponse> DropnoteServiceImpl::UpdateDropnote(
    api::UpdateDropnoteRequest) const {
  co_return std::unexpected(unimplemented());
}

DropnoteServiceImpl::Answer<api::DeleteDropnoteResponse> DropnoteServiceImpl::DeleteDropnote(
    api::DeleteDropnoteRequest) const {
  co_return std::unexpected(unimplemented());
}

DropnoteServiceImpl::Answer<api::GetAllDropnotesResponse> DropnoteServiceImpl::GetAllDropnotes(
    api::GetAllDropnotesRequest) const {
  co_return std::unexpected(unimplemented());
}

DropnoteServiceImpl::Answer<api::GetContactResponse> DropnoteServiceImpl::GetContact(api::GetContactRequest) const {
  co_return std::unexpected(unimplemented());
}

DropnoteServiceImpl::Answer<api::GetAllContactsResponse> DropnoteServiceImpl::GetAllContacts(
    api::GetAllContactsRequest) const {
  co_return std::unexpected(unimplemented());
}

DropnoteServiceImpl::Answer<api::UpdateContactResponse> DropnoteServiceImpl::UpdateContact(
    api::UpdateContactRequest) const {
  co_return std::unexpected(unimplemented());
}

DropnoteServiceImpl::Answer<api::DeleteContactResponse> DropnoteServiceImpl::DeleteContact(
    api::DeleteContactRequest) const {
  co_return std::unexpected(unimplemented());
}

DropnoteServiceImpl::Answer<api::UpdateSelfContactNameResponse> DropnoteServiceImpl::UpdateSelfContactName(
    api::UpdateSelfContactNameRequest) const {
  co_return std::unexpected(unimplemented());
}

DropnoteServiceImpl::Answer<api::GetSelfContactDisplayResponse> DropnoteServiceImpl::GetSelfContactDisplay(
    api::GetSelfContactDisplayRequest) const {
  co_return std::unexpected(unimplemented());
}

}  // namespace dropnote
