// multistream-select messages: a length-prefixed stream of messages, decoded one by one.
#include "libp2p/multistream/codec.hpp"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace libp2p;
  BytesView in(data, size);
  while (!in.empty()) {
    auto len = varint::decode(in);
    // Checked before first() and subspan(), which must not reach past the end of the input.
    if (!len || *len > multistream::kMaxMessage || *len > in.size()) break;
    auto msg = multistream::decode_body(in.first(static_cast<size_t>(*len)));
    if (msg) {
      Bytes again = multistream::encode(*msg);
      // Encoding adds framing around the body, so a result shorter than the body has lost data.
      if (again.size() < *len) std::abort();
    }
    in = in.subspan(static_cast<size_t>(*len));
  }
  return 0;
}
