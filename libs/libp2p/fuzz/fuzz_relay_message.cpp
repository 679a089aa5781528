// Circuit Relay v2 hop and stop messages from relays and peers: decoding stays within its
// bounds, and what decodes encodes into bytes that decode to the same message.
#include "libp2p/protocol/relay/message.hpp"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace libp2p;
  BytesView in(data, size);
  if (auto m = relay::decode_hop(in)) {
    if (m->peer && m->peer->addrs.size() > relay::kMaxAddrs) std::abort();
    if (m->reservation && m->reservation->addrs.size() > relay::kMaxAddrs) std::abort();
    auto again = relay::decode_hop(relay::encode(*m));
    if (!again || !(*again == *m)) std::abort();
  }
  if (auto m = relay::decode_stop(in)) {
    if (m->peer && m->peer->addrs.size() > relay::kMaxAddrs) std::abort();
    auto again = relay::decode_stop(relay::encode(*m));
    if (!again || !(*again == *m)) std::abort();
  }
  return 0;
}
