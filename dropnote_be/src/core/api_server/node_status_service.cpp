#include "core/api_server/node_status_service.hpp"

namespace dropnote {

NodeStatusServiceImpl::Answer<nodestatus::GetNodeStatusResponse> NodeStatusServiceImpl::GetNodeStatus(
    nodestatus::GetNodeStatusRequest) const {
  co_return std::unexpected(api_server::unimplemented());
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
