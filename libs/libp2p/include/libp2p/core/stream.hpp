// The byte-stream interface every layer speaks: a TCP socket, a Noise-secured connection and a
// Yamux stream all implement it, so multistream-select and protocols run on any of them.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/use_awaitable.hpp>
#include <memory>
#include <span>

#include "libp2p/core/codec.hpp"
#include "libp2p/core/notify.hpp"

namespace libp2p {

template <class T>
using Task = asio::awaitable<T>;

constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Reads at least one byte; 0 means the peer closed its sending side.
  virtual Task<Result<size_t>> read_some(std::span<uint8_t> buf) = 0;
  // Returns once the stack has taken all of `data` (which may wait for flow control).
  virtual Task<Result<void>> write(BytesView data) = 0;
  // Writes the concatenation of `pieces`; layers that can avoid joining them first override it.
  virtual Task<Result<void>> write_gather(std::span<const BytesView> pieces);
  // Appends exactly `n` bytes to `out`; Eof when the stream ends first. The default reads into
  // zero-filled room; layers holding the bytes already override it to copy them once.
  virtual Task<Result<void>> read_exact_append(Bytes& out, size_t n);
  // Half-close: no more writes from this side; reads go on.
  virtual Task<Result<void>> close_write() = 0;
  // Abort both directions at once.
  virtual void reset() = 0;
};

// Reads exactly buf.size() bytes; Eof when the stream ends first.
Task<Result<void>> read_exact(ByteStream& s, std::span<uint8_t> buf);
// Reads a uvarint length prefix and then that many bytes; Oversized beyond `max`.
Task<Result<Bytes>> read_length_prefixed(ByteStream& s, size_t max);
Bytes length_prefixed(BytesView payload);

}  // namespace libp2p
