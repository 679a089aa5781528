/*
 * Builds exact reads, varint-framed messages and joined writes on a stream's read_some and write.
 * Framed reads use read_exact for prefix and body alike, and stream failures come back in the
 * Result.
 */
#include "libp2p/core/stream.hpp"

#include <asio/error.hpp>

namespace libp2p {

libp2p::unexpected<Error> fail_io(const std::error_code& ec) {
  if (ec == asio::error::eof) return fail(Errc::Eof);
  if (ec == asio::error::operation_aborted) return fail(Errc::ConnectionClosed, ec.message());
  return fail(Errc::Io, ec.message());
}

Task<Result<void>> ByteStream::write_gather(std::span<const BytesView> pieces) {
  Bytes joined;
  for (BytesView p : pieces) joined.insert(joined.end(), p.begin(), p.end());
  // joined lives in the coroutine frame, so its bytes stay valid until the write finishes.
  co_return co_await write(joined);
}

Task<Result<void>> ByteStream::read_exact_append(Bytes& out, size_t n) {
  const size_t at = out.size();
  out.resize(at + n);
  auto r = co_await read_exact(*this, std::span<uint8_t>(out.data() + at, n));
  // Cuts out back to its old length, so a failed read leaves no partial or zero bytes behind.
  if (!r) out.resize(at);
  co_return r;
}

Task<Result<void>> read_exact(ByteStream& s, std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = co_await s.read_some(buf.subspan(got));
    if (!n) co_return libp2p::unexpected(n.error());
    // A read of zero bytes counts as end of stream; without this the loop would never advance.
    if (*n == 0) co_return fail(Errc::Eof);
    got += *n;
  }
  co_return Result<void>{};
}

Task<Result<Bytes>> read_length_prefixed(ByteStream& s, size_t max) {
  uint8_t prefix[varint::kMaxBytes];
  uint64_t len = 0;
  for (size_t i = 0;; ++i) {
    if (i == varint::kMaxBytes) co_return fail(Errc::Malformed, "length prefix");
    // One byte at a time, so no body byte is consumed with the prefix: AC 02 stops at i = 1 and
    // decodes to 300.
    auto r = co_await read_exact(s, std::span(prefix + i, 1));
    if (!r) co_return libp2p::unexpected(r.error());
    if ((prefix[i] & 0x80) == 0) {
      BytesView in(prefix, i + 1);
      auto v = varint::decode(in);
      if (!v) co_return libp2p::unexpected(v.error());
      len = *v;
      break;
    }
  }
  // Checked before the allocation, so a claimed length cannot reserve more than max bytes.
  if (len > max) co_return fail(Errc::Oversized, "message of " + std::to_string(len) + " bytes");
  Bytes out(static_cast<size_t>(len));
  auto r = co_await read_exact(s, out);
  if (!r) co_return libp2p::unexpected(r.error());
  co_return out;
}

Bytes length_prefixed(BytesView payload) {
  Bytes out = varint::encode(payload.size());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

}  // namespace libp2p
