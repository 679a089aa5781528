// AutoNAT v2 messages from servers: decoding stays within its bounds, and what decodes encodes
// into bytes that decode to the same message (dial-back messages too).
#include "libp2p/protocol/autonat/message.hpp"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace libp2p;
  BytesView in(data, size);
  if (auto m = autonat::decode_message(in)) {
    if (auto* r = std::get_if<autonat::DialRequest>(&*m); r && r->addrs.size() > autonat::kMaxDialRequestAddrs)
      std::abort();
    auto again = autonat::decode_message(autonat::encode(*m));
    if (!again || !(*again == *m)) std::abort();
  }
  if (auto b = autonat::decode_dial_back(in)) {
    auto again = autonat::decode_dial_back(autonat::encode(*b));
    if (!again || again->nonce != b->nonce) std::abort();
  }
  (void)autonat::decode_dial_back_response(in);
  return 0;
}
