// The node handle's error and the node's description of itself.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace dropnote {

class NodeError {
 public:
  enum class Kind { InternalCommunicationError, UnspecifiedError };

  static NodeError internal_communication(std::string msg, std::string source) {
    return NodeError(Kind::InternalCommunicationError, std::move(msg), std::move(source));
  }
  static NodeError unspecified(std::string source) { return NodeError(Kind::UnspecifiedError, {}, std::move(source)); }

  Kind kind() const { return kind_; }
  const std::string& msg() const { return msg_; }
  // The display text of the underlying error.
  const std::string& source() const { return source_; }
  std::string display() const;

 private:
  NodeError(Kind k, std::string msg, std::string source) : kind_(k), msg_(std::move(msg)), source_(std::move(source)) {}
  Kind kind_;
  std::string msg_;
  std::string source_;
};

struct LocalNodeInfo {
  std::string peer_id;
  std::vector<std::string> listen_addresses;
  std::vector<std::string> external_addresses;
  std::uint64_t connected_peers = 0;
  unsigned __int128 start_timestamp = 0;  // milliseconds since the Unix epoch
};

void debug_write(std::string& out, const NodeError& v);
void debug_write(std::string& out, const LocalNodeInfo& v);

}  // namespace dropnote
