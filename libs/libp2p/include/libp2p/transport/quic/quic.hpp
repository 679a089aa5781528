// QUIC v1 on ngtcp2 with GnuTLS: the libp2p TLS handshake (ALPN "libp2p", TLS 1.3 only, both
// sides present the libp2p certificate, the peer id is derived from it and checked against the
// expected one) and native QUIC streams in place of Noise and Yamux.
//
// One UDP socket per QuicEndpoint serves listening and dialling alike, so a dial leaves from the
// listening port (the remote observes our listen address). Every ngtcp2 and GnuTLS call of an
// endpoint, and every change of its connections' and streams' state, happens under the
// endpoint's one mutex; waiting is done outside it on Notify signals.
//
// A connection: Handshaking -> Established (handshake completed, certificate and ALPN checked)
//                          -> Closed (local close, peer close, idle timeout, handshake deadline,
//                                     protocol error; the first cause is kept as its error).
// A stream: each direction ends on its own (our FIN or reset; the peer's FIN or reset); ngtcp2
// forgets the stream once both have ended and the peer acknowledged what we sent.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/ip/udp.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "libp2p/core/connection_limits.hpp"
#include "libp2p/core/multiaddr.hpp"
#include "libp2p/core/cancel.hpp"
#include "libp2p/crypto/peer_id.hpp"
#include "libp2p/muxer/muxed.hpp"

namespace libp2p::quic {

// Handshakes under way (on a whole port) from which on a new client must first prove that it
// receives at its address: it gets a Retry, and only its second Initial, carrying the Retry's
// token, starts a handshake. Below it, a handshake starts at once (one round trip less).
inline constexpr size_t kRetryThreshold = 64;
// How long a Retry's token is good for: the client sends it back one round trip later.
inline constexpr std::chrono::milliseconds kRetryTokenLifetime{10000};

struct QuicConfig {
  // Dialled and accepted connections alike: the handshake must finish by then.
  std::chrono::milliseconds handshake_timeout{10000};
  // A connection that receives nothing for this long is gone (the peer's value may be lower).
  std::chrono::milliseconds idle_timeout{30000};
  // PINGs when nothing else is sent, so that a live but quiet connection does not idle out
  // (the swarm closes unused connections itself). Zero: none.
  std::chrono::milliseconds keep_alive{5000};
  uint64_t max_streams = 256;  // bidirectional streams the peer may have open at once
  // Receive windows: initial and the most that auto-tuning grows them to. A stream never
  // buffers more than its window, so the worst case per connection is max_streams times it,
  // and never more than max_connection_window.
  uint64_t stream_window = 1 << 20;
  uint64_t max_stream_window = 6 << 20;
  uint64_t connection_window = 4 << 20;
  uint64_t max_connection_window = 24 << 20;
  // Bytes a stream's writer may have queued and not yet acknowledged before write() waits.
  size_t stream_send_buffer = 1 << 20;
  // Segmentation and receive offload for UDP where the kernel has them (fewer system calls and
  // trips through the network stack); off, datagrams still go and come in batches.
  bool udp_offload = true;
  // Accepted connections still handshaking or not yet taken, in all, per remote address and per
  // /24 or /64 prefix (as PendingInbound bounds them: at the total, the handshake idle longest
  // is dropped for a new one).
  size_t max_pending_inbound = kMaxPendingInbound;
  size_t max_pending_inbound_per_address = kMaxPendingInboundPerAddress;
  size_t max_pending_inbound_per_prefix = kMaxPendingInboundPerPrefix;
  // From this many pending handshakes on, new clients get a Retry first; 0: every one does.
  size_t retry_threshold = kRetryThreshold;
  size_t max_connections = 8192;     // everything on one endpoint
};

// /ip4|ip6/<addr>/udp/<port>/quic-v1 with an optional trailing /p2p/<id>.
Result<asio::ip::udp::endpoint> quic_endpoint(const Multiaddr& addr);
Multiaddr quic_multiaddr(const asio::ip::udp::endpoint& ep);
bool is_quic_address(const Multiaddr& addr);

class QuicConnection;
class EndpointState;
struct ConnectionOps;
struct ConnectionCallbacks;
struct StreamState;

class QuicStream final : public MuxedStream {
 public:
  ~QuicStream() override;
  Task<Result<size_t>> read_some(std::span<uint8_t> buf) override;
  Task<Result<Bytes>> read_part(size_t max) override;
  Task<Result<void>> write(BytesView data) override;
  Task<Result<void>> close_write() override;
  void reset() override;
  const asio::any_io_executor& executor() const override;
  int64_t id() const;
  const std::shared_ptr<QuicConnection>& connection() const { return conn_; }

 private:
  friend class QuicConnection;
  QuicStream(std::shared_ptr<QuicConnection> c, std::shared_ptr<StreamState> s) : conn_(std::move(c)), st_(std::move(s)) {}
  std::shared_ptr<QuicConnection> conn_;
  std::shared_ptr<StreamState> st_;
};

class QuicConnection final : public MuxedConnection, public std::enable_shared_from_this<QuicConnection> {
 public:
  ~QuicConnection() override;
  const PeerId& remote_peer() const override { return remote_peer_; }
  const PublicKey& remote_public_key() const override { return remote_key_; }
  const Multiaddr& remote_addr() const override { return remote_addr_; }
  const Multiaddr& local_addr() const override { return local_addr_; }
  bool is_relayed() const override { return false; }
  const asio::any_io_executor& executor() const override;
  bool outbound() const { return outbound_; }

  // Waits while the peer's stream limit is reached.
  Task<Result<std::shared_ptr<MuxedStream>>> open_stream() override;
  // The next stream the peer opened; ConnectionClosed once the connection is gone.
  Task<Result<std::shared_ptr<MuxedStream>>> accept_stream() override;
  // Orderly: CONNECTION_CLOSE with application error 0. reset(): the same with error 1, which the
  // peer sees as an abort.
  void close() override;
  void reset() override;
  bool closed() const override;
  // Why it closed (ConnectionClosed for an orderly close).
  Error close_reason() const override;
  Task<void> wait_closed() override;
  size_t stream_count() const override;
  uint64_t streams_opened() const override;

 private:
  friend class EndpointState;
  friend class QuicEndpoint;
  friend class QuicStream;
  friend struct ConnectionOps;
  friend struct ConnectionCallbacks;
  struct Impl;
  QuicConnection(std::shared_ptr<EndpointState> ep, bool outbound);
  void close_with_code(uint64_t app_error, Error why);

  std::shared_ptr<EndpointState> ep_;
  std::unique_ptr<Impl> impl_;
  bool outbound_;
  PeerId remote_peer_;
  PublicKey remote_key_;
  Multiaddr remote_addr_, local_addr_;
};

class QuicEndpoint {
 public:
  // Binds the UDP socket (port 0 picks one) and makes this run's certificate from `identity`.
  // `pending`: the count of pending handshakes to share (a transport's listeners share one);
  // null: one of its own, with cfg's bounds.
  static Result<std::unique_ptr<QuicEndpoint>> bind(asio::any_io_executor ex, const Ed25519KeyPair& identity,
                                                   const asio::ip::udp::endpoint& local, QuicConfig cfg = {},
                                                   std::shared_ptr<PendingInbound> pending = nullptr);
  // Endpoints on one port, one per executor, whose connections run side by side: each its own
  // socket (SO_REUSEPORT, a port no one else holds), mutex and executor. The kernel hands a
  // datagram to the member whose index the first byte of its destination connection ID carries
  // (every ID a member issues carries its own); a new client's first datagrams, whose ID the
  // client picked, go on to the member with the fewest connections, the first on a tie. Where
  // the port cannot be shared, or for one executor, a single endpoint.
  static Result<std::vector<std::unique_ptr<QuicEndpoint>>> bind_group(std::vector<asio::any_io_executor> executors,
                                                                        const Ed25519KeyPair& identity,
                                                                        const asio::ip::udp::endpoint& local,
                                                                        QuicConfig cfg = {},
                                                                        std::shared_ptr<PendingInbound> pending = nullptr);
  ~QuicEndpoint();

  asio::ip::udp::endpoint local_endpoint() const;
  Multiaddr listen_addr() const;  // the bound address as /ip4|ip6/../udp/<port>/quic-v1
  // Dials from this endpoint's socket; WrongPeerId when `expected` is given and differs.
  // A cancelled `cancel` gives the dial up at once.
  Task<Result<std::shared_ptr<QuicConnection>>> dial(asio::ip::udp::endpoint remote,
                                                     std::optional<PeerId> expected = std::nullopt,
                                                     std::shared_ptr<CancelToken> cancel = nullptr);
  // The next established inbound connection; ConnectionClosed once the endpoint is closed or
  // no longer accepting.
  Task<Result<std::shared_ptr<QuicConnection>>> accept();
  // Whether inbound handshakes are answered at all (a dial-only endpoint ignores them).
  void set_accepting(bool on);
  size_t connection_count() const;  // handshaking and established
  // Closes every connection (CONNECTION_CLOSE to each) and the socket.
  void close();

 private:
  explicit QuicEndpoint(std::shared_ptr<EndpointState> st) : st_(std::move(st)) {}
  std::shared_ptr<EndpointState> st_;
};

}  // namespace libp2p::quic
