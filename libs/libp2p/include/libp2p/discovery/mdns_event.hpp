// Events of the mDNS behaviour: peers discovered on the local link with one of their addresses,
// and peers whose records' lifetime ended. Kept apart from the service so that code handling
// these events need not depend on the service itself.
#pragma once

#include <utility>
#include <variant>
#include <vector>

#include "libp2p/core/multiaddr.hpp"

namespace libp2p {

struct MdnsDiscovered {
  std::vector<std::pair<PeerId, Multiaddr>> peers;
};
struct MdnsExpired {
  std::vector<std::pair<PeerId, Multiaddr>> peers;
};
using MdnsEvent = std::variant<MdnsDiscovered, MdnsExpired>;

// Printed forms: Discovered([(PeerId("12D3..."), /ip4/...), ...]) and Expired([...]).
std::ostream& operator<<(std::ostream& os, const MdnsDiscovered& e);
std::ostream& operator<<(std::ostream& os, const MdnsExpired& e);
std::ostream& operator<<(std::ostream& os, const MdnsEvent& e);

}  // namespace libp2p
