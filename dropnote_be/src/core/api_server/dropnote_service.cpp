/*
 * Answers client API calls by turning requests into actions for the brain and its replies into
 * response messages. A body that takes a structured message checks and converts it first, so
 * malformed input is refused before anything is sent. It then sends one action through the shared
 * `action_sender`, waits, and fills the response from the reply or, for created and updated
 * dropnotes, mostly from the request itself. Failures travel as the unexpected side of the result,
 * carrying a gRPC code and text.
 */
#include "core/api_server/dropnote_service.hpp"

#include "library/expected/try.hpp"

#include "core/domain_proto_conversion/domain_proto_conversion.hpp"

namespace dropnote {

using api_server::ApiStatus;
using api_server::ask_brain;
using api_server::CallFailures;
using api_server::internal;
using api_server::invalid_argument;

namespace {

// Named once: a default argument would be a temporary inside the co_await expression.
const CallFailures kPattern{};

// The converters for access and dropnotes fail with a grpc::Status; its code and text are kept,
// while its binary error details are not carried over.
ApiStatus from_grpc(const grpc::Status& status) { return {status.error_code(), status.error_message()}; }

}  // namespace

DropnoteServiceImpl::Answer<api::WaitForReadyResponse> DropnoteServiceImpl::WaitForReady(
    api::WaitForReadyRequest) const {
  // The brain refuses a caller beyond its waiting list by dropping the reply channel.
  static const CallFailures failures{.no_answer = {grpc::StatusCode::RESOURCE_EXHAUSTED, "Too many requests"}};
  // The macro ends the body at once with an error from the brain; below it `ready` is a plain
  // value. The other bodies rely on the same rule.
  DROPNOTE_CO_TRY_ASSIGN(auto ready, co_await ask_brain<client_action::WaitForReady>(action_sender, Unit{}, failures));
  api::WaitForReadyResponse response;
  response.set_ready(ready);
  co_return response;
}

DropnoteServiceImpl::Answer<api::GetFullSelfContactResponse> DropnoteServiceImpl::GetFullSelfContact(
    api::GetFullSelfContactRequest) const {
  // The brain's reason stays on the node: this answer is the one that carries private keys.
  static const CallFailures failures{.error_answer = internal("Unable to get SelfContact")};
  DROPNOTE_CO_TRY_ASSIGN(auto contact, co_await ask_brain<client_action::GetFullSelfContact>(action_sender, Unit{}, failures));
  auto proto = self_contact_to_proto(contact);
  // Same text as for a brain error, so a client cannot tell a failed conversion from a failed
  // lookup, and the conversion's own reason is dropped.
  if (!proto) co_return std::unexpected(internal("Unable to get SelfContact"));
  api::GetFullSelfContactResponse response;
  *response.mutable_contact() = std::move(*proto);
  co_return response;
}

DropnoteServiceImpl::Answer<api::UpdateIdentityResponse> DropnoteServiceImpl::UpdateIdentity(
    api::UpdateIdentityRequest request) const {
  // Reading an unset submessage yields protobuf's default instance, so without this test a request
  // with no contact would be converted as if an empty one had been sent.
  if (!request.has_self_contact()) co_return std::unexpected(invalid_argument("Missing contact in UpdateIdentityRequest"));
  auto contact = self_contact_from_proto(request.self_contact());
  if (!contact) co_return std::unexpected(invalid_argument(contact.error().display()));
  SelfContact payload = std::move(*contact);
  // `confirmed` awaits the brain and yields the finished result, success or error, so it is
  // returned as it is.
  co_return co_await confirmed<api::UpdateIdentityResponse, client_action::UpdateIdentity>(action_sender, std::move(payload), kPattern);
}

// Fetches the node's own contact from the brain and hands out only what contact_to_public_proto
// makes of it, in the form RegisterContact reads back.
DropnoteServiceImpl::Answer<api::SharePublicSelfContactResponse> DropnoteServiceImpl::SharePublicSelfContact(
    api::SharePublicSelfContactRequest) const {
  DROPNOTE_CO_TRY_ASSIGN(auto contact, co_await ask_brain<client_action::SharePublicSelfContact>(action_sender, Unit{}, kPattern));
  auto card = contact_to_public_proto(contact);
  // A contact held by the node that cannot be encoded is the node's failure, so this is an
  // internal error and not an invalid argument.
  if (!card) co_return std::unexpected(internal(card.error().display()));
  api::SharePublicSelfContactResponse response;
  *response.mutable_sharable_contact() = std::move(*card);
  co_return response;
}

DropnoteServiceImpl::Answer<api::RegisterContactResponse> DropnoteServiceImpl::RegisterContact(
    api::RegisterContactRequest request) const {
  if (!request.has_sharable_contact()) co_return std::unexpected(invalid_argument("Missing sharable_contact"));
  auto contact = contact_from_public_proto(request.sharable_contact());
  // Here the bad data came from the client, so it is told the converter's reason.
  if (!contact) co_return std::unexpected(invalid_argument(contact.error().display()));
  Contact payload = std::move(*contact);
  co_return co_await confirmed<api::RegisterContactResponse, client_action::RegisterContact>(action_sender, std::move(payload), kPattern);
}

DropnoteServiceImpl::Answer<api::GetContactNameResponse> DropnoteServiceImpl::GetContactName(
    api::GetContactNameRequest request) const {
  // The id is not checked here: one the client left out is an empty string and goes to the brain
  // like any other.
  std::string id = std::move(*request.mutable_id());
  DROPNOTE_CO_TRY_ASSIGN(auto name, co_await ask_brain<client_action::GetContactName>(action_sender, std::move(id), kPattern));
  api::GetContactNameResponse response;
  response.set_name(std::move(name));
  co_return response;
}

// The response has entries just for the ids the brain returned; an id missing from its answer is
// missing here too, without an error.
DropnoteServiceImpl::Answer<api::GetContactNamesResponse> DropnoteServiceImpl::GetContactNames(
    api::GetContactNamesRequest request) const {
  // Moves the strings out of the request, in order and with duplicates kept; nothing reads them
  // from the request afterwards.
  std::vector<std::string> ids(std::make_move_iterator(request.mutable_ids()->begin()),
                               std::make_move_iterator(request.mutable_ids()->end()));
  DROPNOTE_CO_TRY_ASSIGN(auto names, co_await ask_brain<client_action::GetContactNames>(action_sender, std::move(ids), kPattern));
  api::GetContactNamesResponse response;
  auto& out = *response.mutable_names();
  for (auto& [id, name] : names) out[id] = std::move(name);
  co_return response;
}

DropnoteServiceImpl::Answer<api::GetVersionResponse> DropnoteServiceImpl::GetVersion(api::GetVersionRequest) const {
  api::GetVersionResponse response;
  // A literal, answered without asking the brain, so this line has to be edited when the version
  // changes.
  response.set_version("0.2.0");
  co_return response;
}

DropnoteServiceImpl::Answer<api::ShutdownResponse> DropnoteServiceImpl::Shutdown(api::ShutdownRequest) const {
  static const CallFailures failures{.failed_send = api_server::internal("Failed to send shutdown action")};
  // The node has no orderly stop: the brain only acknowledges.
  co_return co_await confirmed<api::ShutdownResponse, client_action::Shutdown>(action_sender, Unit{}, failures);
}

DropnoteServiceImpl::Answer<api::DropnoteResponse> DropnoteServiceImpl::GetDropnote(api::DropnoteRequest request) const {
  InternalId id(std::move(*request.mutable_id()));
  DROPNOTE_CO_TRY_ASSIGN(auto dropnote, co_await ask_brain<client_action::ReadDropnote>(action_sender, std::move(id), kPattern));
  api::DropnoteResponse response;
  *response.mutable_dropnote() = dropnote_to_proto(dropnote);
  co_return response;
}

DropnoteServiceImpl::Answer<api::CreateDropnoteResponse> DropnoteServiceImpl::CreateDropnote(
    api::CreateDropnoteRequest request) const {
  // access() on an unset field would return an empty message; the null pointer lets the converter
  // tell "not sent" from "sent empty".
  auto access = access_from_proto(request.has_access() ? &request.access() : nullptr);
  if (!access) co_return std::unexpected(from_grpc(access.error()));
  // A new dropnote is always active; the request has no say in it.
  ::dropnote::CreateDropnote payload{
      .title = request.title(),
      .description = request.description(),
      .access = std::move(*access),
      .is_active = true,
  };
  // The payload holds copies of title and description, since the request is still needed for the
  // answer below; `id` is the one value that comes from the brain.
  DROPNOTE_CO_TRY_ASSIGN(auto id, co_await ask_brain<client_action::CreateDropnote>(action_sender, std::move(payload), kPattern));
  // The answer echoes the request rather than reading the stored record back.
  api::CreateDropnoteResponse response;
  auto* dropnote = response.mutable_dropnote();
  dropnote->set_id(std::move(id.value));
  // Moving is right only now: had these strings been moved into the payload, the client could get
  // a blank title and description back.
  dropnote->set_title(std::move(*request.mutable_title()));
  dropnote->set_description(std::move(*request.mutable_description()));
  *dropnote->mutable_access() = std::move(*request.mutable_access());
  dropnote->set_is_active(true);
  co_return response;
}

DropnoteServiceImpl::Answer<api::UpdateDropnoteResponse> DropnoteServiceImpl::UpdateDropnote(
    api::UpdateDropnoteRequest request) const {
  // Without this test an unset dropnote would be converted as an empty one.
  if (!request.has_dropnote()) co_return std::unexpected(invalid_argument("Missing dropnote"));
  auto dropnote = dropnote_from_proto(request.dropnote());
  if (!dropnote) co_return std::unexpected(from_grpc(dropnote.error()));
  Dropnote payload = std::move(*dropnote);
  // The brain's value is not used, but an error stops here, so the client gets its dropnote echoed
  // only after the update succeeded.
  DROPNOTE_CO_TRY(co_await ask_brain<client_action::UpdateDropnote>(action_sender, std::move(payload), kPattern));
  api::UpdateDropnoteResponse response;
  *response.mutable_dropnote() = std::move(*request.mutable_dropnote());
  co_return response;
}

DropnoteServiceImpl::Answer<api::DeleteDropnoteResponse> DropnoteServiceImpl::DeleteDropnote(
    api::DeleteDropnoteRequest request) const {
  InternalId id(std::move(*request.mutable_id()));
  co_return co_await confirmed<api::DeleteDropnoteResponse, client_action::DeleteDropnote>(action_sender, std::move(id), kPattern);
}

DropnoteServiceImpl::Answer<api::GetAllDropnotesResponse> DropnoteServiceImpl::GetAllDropnotes(
    api::GetAllDropnotesRequest) const {
  DROPNOTE_CO_TRY_ASSIGN(auto dropnotes, co_await ask_brain<client_action::ListDropnotes>(action_sender, Unit{}, kPattern));
  api::GetAllDropnotesResponse response;
  // Reserving avoids regrowing the list, and protobuf counts elements in int. An empty list gives
  // an empty response, not an error.
  response.mutable_dropnotes()->Reserve(static_cast<int>(dropnotes.size()));
  for (const auto& dropnote : dropnotes) *response.add_dropnotes() = dropnote_to_proto(dropnote);
  co_return response;
}

DropnoteServiceImpl::Answer<api::GetContactResponse> DropnoteServiceImpl::GetContact(
    api::GetContactRequest request) const {
  InternalId id(std::move(*request.mutable_id()));
  DROPNOTE_CO_TRY_ASSIGN(auto contact, co_await ask_brain<client_action::GetContact>(action_sender, std::move(id), kPattern));
  // The public keys stay behind: this answer names the contact only.
  api::GetContactResponse response;
  *response.mutable_contact() =
      display_contact_to_proto(DisplayContact{.id = std::move(contact.id), .name = std::move(contact.name)});
  co_return response;
}

DropnoteServiceImpl::Answer<api::GetAllContactsResponse> DropnoteServiceImpl::GetAllContacts(
    api::GetAllContactsRequest) const {
  DROPNOTE_CO_TRY_ASSIGN(auto contacts, co_await ask_brain<client_action::ListContacts>(action_sender, Unit{}, kPattern));
  api::GetAllContactsResponse response;
  response.mutable_contacts()->Reserve(static_cast<int>(contacts.size()));
  // ListContacts already yields display contacts, so unlike in GetContact nothing has to be
  // stripped, and each one is moved into its entry.
  for (auto& contact : contacts) *response.add_contacts() = display_contact_to_proto(std::move(contact));
  co_return response;
}

DropnoteServiceImpl::Answer<api::UpdateContactResponse> DropnoteServiceImpl::UpdateContact(
    api::UpdateContactRequest request) const {
  // mutable_contact() creates the field when it is absent, so without this test a request lacking
  // a contact would send an update with an empty id and name.
  if (!request.has_contact()) co_return std::unexpected(invalid_argument("Missing contact"));
  DisplayContact payload{.id = std::move(*request.mutable_contact()->mutable_id()),
                         .name = std::move(*request.mutable_contact()->mutable_name())};
  co_return co_await confirmed<api::UpdateContactResponse, client_action::UpdateContact>(action_sender, std::move(payload), kPattern);
}

DropnoteServiceImpl::Answer<api::DeleteContactResponse> DropnoteServiceImpl::DeleteContact(
    api::DeleteContactRequest request) const {
  InternalId id(std::move(*request.mutable_id()));
  co_return co_await confirmed<api::DeleteContactResponse, client_action::DeleteContact>(action_sender, std::move(id), kPattern);
}

DropnoteServiceImpl::Answer<api::UpdateSelfContactNameResponse> DropnoteServiceImpl::UpdateSelfContactName(
    api::UpdateSelfContactNameRequest request) const {
  std::string name = std::move(*request.mutable_name());
  co_return co_await confirmed<api::UpdateSelfContactNameResponse, client_action::UpdateSelfContactName>(action_sender, std::move(name), kPattern);
}

DropnoteServiceImpl::Answer<api::GetSelfContactDisplayResponse> DropnoteServiceImpl::GetSelfContactDisplay(
    api::GetSelfContactDisplayRequest) const {
  // Uses a separate action that yields the display form, so the full contact with its private keys
  // is not fetched.
  DROPNOTE_CO_TRY_ASSIGN(auto contact, co_await ask_brain<client_action::GetSelfContactDisplay>(action_sender, Unit{}, kPattern));
  api::GetSelfContactDisplayResponse response;
  *response.mutable_self_contact() = display_contact_to_proto(std::move(contact));
  co_return response;
}

}  // namespace dropnote
