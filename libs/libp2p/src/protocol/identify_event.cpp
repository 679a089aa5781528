/*
 * Prints identify events as a name followed by their fields in braces, with one overload per event
 * type and one for the variant.
 */
#include "libp2p/protocol/identify_event.hpp"

namespace libp2p::identify {

std::ostream& operator<<(std::ostream& os, const Received& e) {
  return os << "Received { peer: " << e.peer << ", connection_id: " << e.connection_id << ", info: " << e.info << " }";
}
std::ostream& operator<<(std::ostream& os, const Sent& e) {
  return os << "Sent { peer: " << e.peer << ", connection_id: " << e.connection_id << " }";
}
std::ostream& operator<<(std::ostream& os, const Pushed& e) {
  return os << "Pushed { peer: " << e.peer << ", connection_id: " << e.connection_id << ", info: " << e.info << " }";
}
std::ostream& operator<<(std::ostream& os, const Error& e) {
  return os << "Error { peer: " << e.peer << ", connection_id: " << e.connection_id << ", error: " << e.error << " }";
}
std::ostream& operator<<(std::ostream& os, const Event& e) {
  // Picks the overload of the held alternative. One without an overload of its own would convert
  // back to Event and recurse without end.
  std::visit([&](const auto& v) { os << v; }, e);
  return os;
}

}  // namespace libp2p::identify
