/*
 * Builds whole-message and single-chunk reads on top of read_some, whose result of 0 means the end
 * of the stream.
 */
#include "libp2p/muxer/muxed.hpp"

namespace libp2p {

Task<Result<Bytes>> MuxedStream::read_to_end(size_t limit) {
  Bytes out;
  uint8_t buf[16 * 1024];
  for (;;) {
    auto n = co_await read_some(buf);
    if (!n) co_return libp2p::unexpected(n.error());
    if (*n == 0) co_return out;
    // Checked before the append, so out never grows past limit; exactly limit bytes still pass.
    if (out.size() + *n > limit)
      co_return fail(Errc::Oversized, "message exceeds the limit of " + std::to_string(limit) + " bytes");
    out.insert(out.end(), buf, buf + *n);
  }
}

Task<Result<Bytes>> MuxedStream::read_part(size_t max) {
  Bytes out(max);
  auto n = co_await read_some(out);
  if (!n) co_return libp2p::unexpected(n.error());
  out.resize(*n);
  co_return out;
}

}  // namespace libp2p
