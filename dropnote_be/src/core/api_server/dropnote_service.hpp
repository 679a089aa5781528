// The method bodies of api.DropnoteService.
#pragma once

#include <utility>

#include <asio/awaitable.hpp>

#include "core/api_server/api_call.hpp"
#include "dropnote.pb.h"

namespace dropnote {

// Holds the sender the bodies share and one coroutine per RPC. MethodTable keeps the object behind
// a shared_ptr to const, and its binding accepts only const methods that take the request by
// value, so a new body must have that shape. It can be reached through the table only after a path
// is bound to it in MethodTable's constructor.
class DropnoteServiceImpl {
 public:
  explicit DropnoteServiceImpl(ActionSender action_sender) : action_sender(std::move(action_sender)) {}

  // The awaited result is either the response or an ApiStatus; a refusal is a returned value, not
  // an exception.
  template <class T> using Answer = asio::awaitable<api_server::ApiResult<T>>;

  // Requests come by value, so that the message lives in the body's own frame across its
  // suspensions and its strings can be moved out.
  Answer<api::WaitForReadyResponse> WaitForReady(api::WaitForReadyRequest request) const;
  Answer<api::GetFullSelfContactResponse> GetFullSelfContact(api::GetFullSelfContactRequest request) const;
  Answer<api::UpdateIdentityResponse> UpdateIdentity(api::UpdateIdentityRequest request) const;
  Answer<api::SharePublicSelfContactResponse> SharePublicSelfContact(api::SharePublicSelfContactRequest request) const;
  Answer<api::RegisterContactResponse> RegisterContact(api::RegisterContactRequest request) const;
  Answer<api::GetContactNameResponse> GetContactName(api::GetContactNameRequest request) const;
  Answer<api::GetContactNamesResponse> GetContactNames(api::GetContactNamesRequest request) const;
  Answer<api::GetVersionResponse> GetVersion(api::GetVersionRequest request) const;
  Answer<api::ShutdownResponse> Shutdown(api::ShutdownRequest request) const;
  Answer<api::DropnoteResponse> GetDropnote(api::DropnoteRequest request) const;
  Answer<api::CreateDropnoteResponse> CreateDropnote(api::CreateDropnoteRequest request) const;
  Answer<api::UpdateDropnoteResponse> UpdateDropnote(api::UpdateDropnoteRequest request) const;
  Answer<api::DeleteDropnoteResponse> DeleteDropnote(api::DeleteDropnoteRequest request) const;
  Answer<api::GetAllDropnotesResponse> GetAllDropnotes(api::GetAllDropnotesRequest request) const;
  Answer<api::GetContactResponse> GetContact(api::GetContactRequest request) const;
  Answer<api::GetAllContactsResponse> GetAllContacts(api::GetAllContactsRequest request) const;
  Answer<api::UpdateContactResponse> UpdateContact(api::UpdateContactRequest request) const;
  Answer<api::DeleteContactResponse> DeleteContact(api::DeleteContactRequest request) const;
  Answer<api::UpdateSelfContactNameResponse> UpdateSelfContactName(api::UpdateSelfContactNameRequest request) const;
  Answer<api::GetSelfContactDisplayResponse> GetSelfContactDisplay(api::GetSelfContactDisplayRequest request) const;

  // Used by overlapping calls; const, so no body can replace it.
  const ActionSender action_sender;
};

}  // namespace dropnote
