// Multiaddr in both forms: a parsed address prints and re-parses to itself.
#include "libp2p/core/multiaddr.hpp"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace libp2p;
  if (auto a = Multiaddr::from_bytes(BytesView(data, size))) {
    auto b = Multiaddr::from_string(a->to_string());
    if (!b || !(*b == *a)) std::abort();
    (void)a->peer_id();
  }
  if (auto a = Multiaddr::from_string(std::string_view(reinterpret_cast<const char*>(data), size))) {
    auto b = Multiaddr::from_bytes(a->to_bytes());
    if (!b || !(*b == *a)) std::abort();
  }
  return 0;
}
