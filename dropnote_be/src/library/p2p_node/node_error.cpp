/*
 * Renders the node handle's error as display and debug text, and the node's self-description as
 * debug text.
 */
#include "library/p2p_node/node_error.hpp"

#include "library/debug_format/debug_format.hpp"

namespace dropnote {

// With msg "Could not send" and source "closed" this gives: Internal communication error: "Could
// not send": closed.
std::string NodeError::display() const {
  if (kind_ == Kind::InternalCommunicationError) return "Internal communication error: \"" + msg_ + "\": " + source_;
  return "Unspecified internal error: " + source_;
}

void debug_write(std::string& out, const NodeError& v) {
  if (v.kind() == NodeError::Kind::InternalCommunicationError) {
    DebugStruct(out, "InternalCommunicationError").field("msg", v.msg()).field("source", v.source()).finish();
  } else {
    DebugTuple(out, "UnspecifiedError").item(v.source()).finish();
  }
}

void debug_write(std::string& out, const LocalNodeInfo& v) {
  std::string ts;
  auto t = v.start_timestamp;
  // Digits are put in front, lowest first: 120 grows as "0", "20", "120". Testing at the end makes
  // zero come out as "0".
  do {
    ts.insert(ts.begin(), static_cast<char>('0' + static_cast<int>(t % 10)));
    t /= 10;
  } while (t != 0);
  DebugStruct(out, "LocalNodeInfo")
      .field("peer_id", v.peer_id)
      .field("listen_addresses", v.listen_addresses)
      .field("external_addresses", v.external_addresses)
      .field("connected_peers", v.connected_peers)
      .raw_field("start_timestamp", ts)
      .finish();
}

}  // namespace dropnote
