// Yamux headers: a parsed header re-encodes to the same 12 bytes.
#include "libp2p/muxer/yamux/frame.hpp"

#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace libp2p;
  // The `off == 0` test lets an input shorter than one header through once, so the parser meets
  // short views too; 30 bytes give passes at 0 and 12, and the last 6 go unparsed.
  for (size_t off = 0; off + yamux::kHeaderSize <= size || off == 0; off += yamux::kHeaderSize) {
    BytesView in(data + off, std::min(size - off, yamux::kHeaderSize));
    auto h = yamux::parse_header(in);
    if (h) {
      Bytes again;
      yamux::append_header(again, *h);
      if (std::memcmp(again.data(), in.data(), yamux::kHeaderSize) != 0) std::abort();
    }
    if (size - off < yamux::kHeaderSize) break;
  }
  return 0;
}
