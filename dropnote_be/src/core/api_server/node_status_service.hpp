// The method bodies of nodestatus.NodeStatusService.
#pragma once

#include <utility>

#include <asio/awaitable.hpp>

#include "core/api_server/api_call.hpp"
#include "nodestatus.pb.h"

namespace dropnote {

// Reports the node's state to clients. GetNodeStatus asks the brain through `action_sender`, while
// HealthCheck answers without it; both are const and change nothing in the object, which
// overlapping calls can therefore share.
class NodeStatusServiceImpl {
 public:
  explicit NodeStatusServiceImpl(ActionSender action_sender) : action_sender(std::move(action_sender)) {}

  template <class T> using Answer = asio::awaitable<api_server::ApiResult<T>>;

  Answer<nodestatus::GetNodeStatusResponse> GetNodeStatus(nodestatus::GetNodeStatusRequest request) const;
  Answer<nodestatus::HealthCheckResponse> HealthCheck(nodestatus::HealthCheckRequest request) const;

  const ActionSender action_sender;
};

}  // namespace dropnote
