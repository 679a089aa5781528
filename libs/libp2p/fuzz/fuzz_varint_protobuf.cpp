// Varint and protobuf reader: any input parses or fails cleanly; a parsed varint re-encodes the same.
#include "libp2p/core/codec.hpp"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace libp2p;
  BytesView in(data, size);
  BytesView v = in;
  if (auto x = varint::decode(v)) {
    Bytes again = varint::encode(*x);
    if (again.size() != size - v.size() || !std::equal(again.begin(), again.end(), data)) std::abort();
  }
  pb::Reader r(in);
  for (int i = 0; i < 10000; ++i) {
    auto f = r.next();
    if (!f || !*f) break;
  }
  std::string text(reinterpret_cast<const char*>(data), size);
  if (auto b = base58btc_decode(text)) (void)base58btc_encode(*b);
  if (auto b = base32_decode(text)) (void)base32_encode(*b);
  return 0;
}
