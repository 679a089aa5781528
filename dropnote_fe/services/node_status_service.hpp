// NodeStatusService: fetches the node's status through a NodeApi and keeps the last one fetched.
// Made by the node status page; the NodeApi must outlive every getStatus still running.
#pragma once

#include "services/node_api.hpp"

#include <optional>

namespace fe {

class NodeStatusService {
 public:
  // Stores the answer as lastStatus and returns it; a failure is thrown and keeps lastStatus.
  Task<nodestatus::NodeStatus> getStatus(NodeApi* client);
  const std::optional<nodestatus::NodeStatus>& lastStatus() const { return lastStatus_; }
  void dispose() { lastStatus_.reset(); }

 private:
  std::optional<nodestatus::NodeStatus> lastStatus_;
};

}  // namespace fe
