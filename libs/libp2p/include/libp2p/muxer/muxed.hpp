// The muxed connection and stream interfaces: what every transport hands to the host once a
// connection is secured and multiplexed (TCP + Noise + Yamux, a relayed circuit with Noise +
// Yamux over a relay stream, QUIC with its own streams), and all that protocols and behaviours
// see of it. Nothing above this interface knows which muxer or transport is underneath.
//
// A connection given out by a transport is live: its streams may be opened and accepted at once.
// Inbound streams wait (bounded by the muxer) until accept_stream takes them.
#pragma once

#include <asio/any_io_executor.hpp>
#include <memory>

#include "libp2p/core/multiaddr.hpp"
#include "libp2p/core/stream.hpp"
#include "libp2p/crypto/keys.hpp"
#include "libp2p/crypto/peer_id.hpp"

namespace libp2p {

// One stream of a muxed connection. Closing the write side sends the end of stream; reset()
// aborts both directions. Dropping the last handle of a stream that was not closed resets it.
class MuxedStream : public ByteStream {
 public:
  // Everything up to the peer's end of stream, in one buffer; Oversized as soon as it exceeds
  // `limit`. The default reads with read_some; muxers that buffer override it.
  virtual Task<Result<Bytes>> read_to_end(size_t limit);
  // The next received bytes, at least one and at most `max` (max > 0); empty at the peer's end
  // of stream. Muxers that buffer whole frames override it to hand a frame over without a copy.
  virtual Task<Result<Bytes>> read_part(size_t max);
  // Where this stream's I/O costs least (its connection's strand): tasks doing its I/O run there.
  virtual const asio::any_io_executor& executor() const = 0;
};

class MuxedConnection {
 public:
  virtual ~MuxedConnection() = default;

  virtual Task<Result<std::shared_ptr<MuxedStream>>> open_stream() = 0;
  // The next stream the peer opened; an error once the connection has ended.
  virtual Task<Result<std::shared_ptr<MuxedStream>>> accept_stream() = 0;

  // Orderly close: the peer is told, queued data still goes out.
  virtual void close() = 0;
  // Abort: every stream is reset at once.
  virtual void reset() = 0;
  virtual bool closed() const = 0;
  // Why the connection ended (or is ending); meaningful once closed().
  virtual Error close_reason() const = 0;
  virtual Task<void> wait_closed() = 0;
  // Streams open in either direction (an idle connection has none).
  virtual size_t stream_count() const = 0;
  // Streams opened so far in either direction: a stream that came and went between two looks at
  // stream_count() still shows here.
  virtual uint64_t streams_opened() const = 0;

  // The authenticated remote identity.
  virtual const PeerId& remote_peer() const = 0;
  virtual const PublicKey& remote_public_key() const = 0;
  virtual const Multiaddr& local_addr() const = 0;
  virtual const Multiaddr& remote_addr() const = 0;
  // True when the bytes go through a relay (a circuit), not straight to the peer.
  virtual bool is_relayed() const = 0;
  // The connection's strand, where its own reader and writer run.
  virtual const asio::any_io_executor& executor() const = 0;
};

}  // namespace libp2p
