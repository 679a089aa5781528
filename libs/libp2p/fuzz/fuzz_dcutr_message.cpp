// DCUtR hole-punch messages from peers: decoding stays within its bounds, and what decodes
// encodes into bytes that decode to the same message.
#include "libp2p/protocol/dcutr/message.hpp"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace libp2p;
  BytesView in(data, size);
  if (auto m = dcutr::decode(in)) {
    if (m->obs_addrs.size() > dcutr::kMaxAddrs) std::abort();
    auto again = dcutr::decode(dcutr::encode(*m));
    if (!again || !(*again == *m)) std::abort();
  }
  return 0;
}
