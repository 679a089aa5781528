#include "core/api_server/node_status_service.hpp"

#include "library/expected/try.hpp"

#include <chrono>

namespace dropnote {

using api_server::ask_brain;
using api_server::CallFailures;
using api_server::internal;

namespace {

// Names the implementation in NodeInfo; it is not the program version GetVersion answers.
constexpr std::string_view kNodeImplementation = "dropnote_be/cpp-libp2p";

// Milliseconds since the Unix epoch; a clock set before 1970 gives 0 rather than a negative time.
std::int64_t now_ms() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  if (since_epoch.count() < 0) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
}

nodestatus::NodeStatus node_status_of(const LocalNodeInfo& info) {
  nodestatus::NodeStatus status;
  status.set_state(nodestatus::NodeStatus::RUNNING);
  auto* node = status.mutable_info();
  node->set_peer_id(info.peer_id);
  // Only confirmed external addresses are reachable by others; listen addresses are not sent.
  for (const auto& address : info.external_addresses) node->add_multiaddrs(address);
  node->set_version(std::string(kNodeImplementation));
  node->set_start_timestamp(static_cast<std::int64_t>(static_cast<std::uint64_t>(info.start_timestamp)));
  status.mutable_stats()->set_connected_peers(static_cast<std::int64_t>(info.connected_peers));
  status.set_timestamp(now_ms());
  return status;
}

}  // namespace

NodeStatusServiceImpl::Answer<nodestatus::GetNodeStatusResponse> NodeStatusServiceImpl::GetNodeStatus(
    nodestatus::GetNodeStatusRequest) const {
  static const CallFailures failures{.failed_send = internal("Failed to request node status"),
                                     .no_answer = internal("Failed to get node status")};
  DROPNOTE_CO_TRY_ASSIGN(auto info, co_await ask_brain<client_action::GetNodeStatus>(action_sender, Unit{}, failures));
  nodestatus::GetNodeStatusResponse response;
  *response.mutable_status() = node_status_of(info);
  co_return response;
}

// Shows only that the server is up: it asks nothing of the brain, so it answers even when the
// brain is busy or gone.
NodeStatusServiceImpl::Answer<nodestatus::HealthCheckResponse> NodeStatusServiceImpl::HealthCheck(
    nodestatus::HealthCheckRequest) const {
  nodestatus::HealthCheckResponse response;
  response.set_healthy(true);
  response.set_status_message("OK");
  co_return response;
}

}  // namespace dropnote
