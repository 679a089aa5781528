/*
 * Prints mDNS discovery events as text such as "Discovered([(peer, address), (peer, address)])",
 * with the variant overload dispatching to whichever alternative it holds; an empty peer list
 * prints as "[]".
 */
#include "libp2p/discovery/mdns_event.hpp"

#include "libp2p/swarm/types.hpp"

namespace libp2p {

namespace {
void write_pairs(std::ostream& os, const std::vector<std::pair<PeerId, Multiaddr>>& v) {
  os << '[';
  for (size_t i = 0; i < v.size(); ++i) os << (i ? ", " : "") << "(" << v[i].first << ", " << v[i].second << ")";
  os << ']';
}
}  // namespace

std::ostream& operator<<(std::ostream& os, const MdnsDiscovered& e) {
  os << "Discovered(";
  write_pairs(os, e.peers);
  return os << ")";
}
std::ostream& operator<<(std::ostream& os, const MdnsExpired& e) {
  os << "Expired(";
  write_pairs(os, e.peers);
  return os << ")";
}

std::ostream& operator<<(std::ostream& os, const MdnsEvent& e) {
  std::visit([&](const auto& v) { os << v; }, e);
  return os;
}

}  // namespace libp2p
