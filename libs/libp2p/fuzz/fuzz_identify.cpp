// Identify messages: decode, re-encode, decode again.
#include "libp2p/protocol/identify.hpp"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace libp2p;
  if (auto info = identify::decode(BytesView(data, size))) {
    auto again = identify::decode(identify::encode(*info));
    // Just the protocols and listen addresses are compared; a difference in some other field of
    // the message does not stop the run.
    if (!again || again->protocols != info->protocols || again->listen_addrs != info->listen_addrs) std::abort();
  }
  return 0;
}
