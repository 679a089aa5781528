// mDNS datagrams: a parsed message rebuilds (uncompressed) and parses to itself, and the peer
// announcements it carries can be read.
#include "libp2p/discovery/mdns_packet.hpp"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace libp2p;
  auto m = mdns::parse(BytesView(data, size));
  if (!m) return 0;
  (void)mdns::asks_for_peers(*m);
  for (const auto& a : mdns::announcements(*m))
    if (a.addresses.empty() || !a.addresses.back().peer_id() || *a.addresses.back().peer_id() != a.peer) std::abort();
  if (auto rebuilt = mdns::build(*m)) {
    auto again = mdns::parse(*rebuilt);
    if (!again || !(*again == *m)) std::abort();
  }
  return 0;
}
