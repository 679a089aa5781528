// Kademlia messages from peers: decoding stays within its bounds, and what decodes encodes into
// bytes that decode to the same message.
#include "libp2p/protocol/kad/message.hpp"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace libp2p;
  auto m = kad::decode(BytesView(data, size));
  if (!m) return 0;
  if (m->closer_peers.size() > kad::kMaxPeersPerList || m->provider_peers.size() > kad::kMaxPeersPerList) std::abort();
  for (const auto& p : m->closer_peers)
    if (p.addrs.size() > kad::kMaxAddrsPerPeer) std::abort();
  auto again = kad::decode(kad::encode(*m));
  if (!again || !(*again == *m)) std::abort();
  return 0;
}
