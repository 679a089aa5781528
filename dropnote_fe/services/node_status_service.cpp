/*
 * Awaits the client's status task; only a fetch that completes replaces the stored copy.
 */
#include "services/node_status_service.hpp"

namespace fe {

Task<nodestatus::NodeStatus> NodeStatusService::getStatus(NodeApi* client) {
  Task<nodestatus::NodeStatus> fetch = client->getNodeStatus();
  nodestatus::NodeStatus status = co_await fetch;
  lastStatus_ = status;
  co_return status;
}

}  // namespace fe
