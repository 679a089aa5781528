/*
 * Builds the table from request path to handler and looks paths up in it. For each path the
 * constructor calls `bind`, which takes the message types from the body's signature through
 * MethodTraits and stores a callable around `call_body`. That coroutine turns request bytes into a
 * message, awaits the service's body and turns the response back into bytes. The list is filled
 * once, during construction, and only read afterwards, so a pointer from `find` stays good as long
 * as the table lives.
 */
#include "core/api_server/method_table.hpp"

#include <type_traits>

#include "core/api_server/strict_decoder.hpp"

namespace dropnote::api_server {
namespace {

// Has no general definition, so a body of another shape, such as a non-const one, stops the build.
template <class F> struct MethodTraits;
// &DropnoteServiceImpl::GetVersion, for example, gives DropnoteServiceImpl, api::GetVersionRequest
// and api::GetVersionResponse.
template <class Service, class Request, class Response>
struct MethodTraits<asio::awaitable<ApiResult<Response>> (Service::*)(Request) const> {
  using ServiceType = Service;
  using RequestType = Request;
  using ResponseType = Response;
};

// Decodes the request, runs the body, encodes its answer. A named coroutine: its inputs live in
// its own frame, never in a lambda's captures.
template <auto Body>
asio::awaitable<ApiResult<std::string>> call_body(
    std::shared_ptr<const typename MethodTraits<decltype(Body)>::ServiceType> service, std::string bytes) {
  using Request = typename MethodTraits<decltype(Body)>::RequestType;
  // Runs on the raw bytes, before parsing, since a parsed message no longer shows how it was
  // encoded.
  if (auto checked = check_encoding(bytes, *Request::descriptor()); !checked) {
    co_return std::unexpected(internal(checked.error().display()));
  }
  Request request;
  if (!request.ParseFromString(bytes)) {
    // The check above accepts only what the parser accepts; this is a safety net.
    co_return std::unexpected(internal("failed to decode Protobuf message: rejected by the parser"));
  }
  // Nothing a client adds beyond the schema travels further (some bodies echo their request).
  request.DiscardUnknownFields();
  // `service` is held by this frame, so the object stays alive while the body is suspended.
  auto response = co_await ((*service).*Body)(std::move(request));
  if (!response) co_return std::unexpected(std::move(response.error()));
  // A response with no field set encodes to an empty string, which is a success and must not be
  // read as a failure.
  co_return response->SerializeAsString();
}

template <auto Body>
Method bind(std::string_view service_name, std::string_view method_name,
            std::shared_ptr<const typename MethodTraits<decltype(Body)>::ServiceType> service) {
  using Request = typename MethodTraits<decltype(Body)>::RequestType;
  // A plain lambda that only starts the coroutine; `service` is copied for each call, because the
  // stored callable runs again for later ones.
  auto call = [service](std::string bytes) { return call_body<Body>(service, std::move(bytes)); };
  // Gives, for example, "/api.DropnoteService/GetVersion", the form in which gRPC sends a path,
  // leading slash included.
  return Method{"/" + std::string(service_name) + "/" + std::string(method_name), Request::descriptor(),
                std::move(call)};
}

}  // namespace

MethodTable::MethodTable(Services services) : services_(std::move(services)) {
  // These refer to the member: the parameter was moved from and its pointers are null by now.
  const auto& d = services_.dropnote;
  const auto& n = services_.node_status;
  const auto& c = services_.client;
  constexpr std::string_view kDropnote = "api.DropnoteService";
  constexpr std::string_view kNodeStatus = "nodestatus.NodeStatusService";
  constexpr std::string_view kClient = "api.DropnoteClientService";
  using D = DropnoteServiceImpl;
  using N = NodeStatusServiceImpl;
  using C = DropnoteClientServiceImpl;
  // The text is not checked against the member pointer beside it: a misspelt name compiles and
  // leaves the real path unknown.
  methods_ = {
      bind<&D::WaitForReady>(kDropnote, "WaitForReady", d),
      bind<&D::GetFullSelfContact>(kDropnote, "GetFullSelfContact", d),
      bind<&D::UpdateIdentity>(kDropnote, "UpdateIdentity", d),
      bind<&D::SharePublicSelfContact>(kDropnote, "SharePublicSelfContact", d),
      bind<&D::RegisterContact>(kDropnote, "RegisterContact", d),
      bind<&D::GetContactName>(kDropnote, "GetContactName", d),
      bind<&D::GetContactNames>(kDropnote, "GetContactNames", d),
      bind<&D::GetVersion>(kDropnote, "GetVersion", d),
      bind<&D::Shutdown>(kDropnote, "Shutdown", d),
      bind<&D::GetDropnote>(kDropnote, "GetDropnote", d),
      bind<&D::CreateDropnote>(kDropnote, "CreateDropnote", d),
      bind<&D::UpdateDropnote>(kDropnote, "UpdateDropnote", d),
      bind<&D::DeleteDropnote>(kDropnote, "DeleteDropnote", d),
      bind<&D::GetAllDropnotes>(kDropnote, "GetAllDropnotes", d),
      bind<&D::GetContact>(kDropnote, "GetContact", d),
      bind<&D::GetAllContacts>(kDropnote, "GetAllContacts", d),
      bind<&D::UpdateContact>(kDropnote, "UpdateContact", d),
      bind<&D::DeleteContact>(kDropnote, "DeleteContact", d),
      bind<&D::UpdateSelfContactName>(kDropnote, "UpdateSelfContactName", d),
      bind<&D::GetSelfContactDisplay>(kDropnote, "GetSelfContactDisplay", d),

      bind<&N::GetNodeStatus>(kNodeStatus, "GetNodeStatus", n),
      bind<&N::HealthCheck>(kNodeStatus, "HealthCheck", n),

      bind<&C::GetNodePeerId>(kClient, "GetNodePeerId", c),
      bind<&C::StoreRemoteDropnote>(kClient, "StoreRemoteDropnote", c),
      bind<&C::UpdateRemoteDropnote>(kClient, "UpdateRemoteDropnote", c),
      bind<&C::GetRemoteDropnote>(kClient, "GetRemoteDropnote", c),
      bind<&C::ListRemoteDropnotes>(kClient, "ListRemoteDropnotes", c),
      bind<&C::GetAllRemoteDropnotes>(kClient, "GetAllRemoteDropnotes", c),
      bind<&C::DeleteRemoteDropnote>(kClient, "DeleteRemoteDropnote", c),
      bind<&C::StorePendingFile>(kClient, "StorePendingFile", c),
      bind<&C::GetPendingFile>(kClient, "GetPendingFile", c),
      bind<&C::ListPendingFiles>(kClient, "ListPendingFiles", c),
      bind<&C::GetAllPendingFiles>(kClient, "GetAllPendingFiles", c),
      bind<&C::DeletePendingFile>(kClient, "DeletePendingFile", c),
      bind<&C::ListReceivedFiles>(kClient, "ListReceivedFiles", c),
      bind<&C::DeleteReceivedFile>(kClient, "DeleteReceivedFile", c),
  };
}

// Scans in table order, so if a path were listed twice the first entry would win.
const Method* MethodTable::find(std::string_view path) const {
  for (const auto& method : methods_) {
    if (method.path == path) return &method;
  }
  return nullptr;
}

}  // namespace dropnote::api_server
