// QUIC v1 on ngtcp2 0.12 with its GnuTLS crypto backend (see quic.hpp for the states).
// What the QUIC transport's files share: the state of an endpoint, of a connection and of its
// streams, and the two sets of functions (ngtcp2's callbacks, the connection's own steps) that
// work on them. Everything here that touches ngtcp2, GnuTLS or shared state runs with the
// endpoint's mutex held (functions named *_locked expect it held). Only the quic*.cpp files
// include it.
#pragma once

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <asio/steady_timer.hpp>

#include "libp2p/security/tls_certificate.hpp"
#include "libp2p/transport/quic/quic.hpp"
#include "libp2p/transport/quic/udp_batch.hpp"

namespace libp2p::quic {

using udp_endpoint = asio::ip::udp::endpoint;

inline constexpr size_t kCidLen = 16;
inline constexpr size_t kMaxPacketsPerFlush = 256;
// Received datagrams handled before the connections they touched answer (ACKs, window updates).
inline constexpr size_t kMaxDatagramsPerWake = 256;
inline constexpr size_t kMaxUdpPayload = 1452;  // Ethernet MTU minus IPv6 and UDP headers
inline constexpr size_t kMaxVecs = 16;
inline constexpr int kSocketBuffer = 4 << 20;
inline constexpr uint64_t kQuietInFlight = 4 * kMaxUdpPayload;  // see pacing_start
// A stream's received data is kept in blocks growing from the first size to the last, so that a
// long transfer costs an allocation per 64 KiB rather than per packet, and a short message little.
inline constexpr size_t kFirstRecvBlock = 4 << 10;
inline constexpr size_t kRecvBlock = 64 << 10;

inline ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

inline ngtcp2_duration to_ng(std::chrono::milliseconds d) { return static_cast<ngtcp2_duration>(d.count()) * NGTCP2_MILLISECONDS; }

inline std::string cid_key(const uint8_t* data, size_t len) { return std::string(reinterpret_cast<const char*>(data), len); }
inline std::string cid_key(const ngtcp2_cid& c) { return cid_key(c.data, c.datalen); }

inline ngtcp2_cid random_cid(size_t len) {
  ngtcp2_cid c;
  c.datalen = len;
  randombytes_buf(c.data, len);
  return c;
}

inline Error ngtcp2_error(const char* what, int rv) { return Error{Errc::ProtocolViolation, std::string(what) + ": " + ngtcp2_strerror(rv)}; }

struct StreamState {
  explicit StreamState(const asio::any_io_executor& ex, int64_t i) : id(i), readable(ex), writable(ex) {}
  int64_t id;
  // Receiving: data in order as ngtcp2 delivers it; the window is opened as the reader takes it.
  std::deque<Bytes> recv;
  size_t recv_front = 0;   // bytes of recv.front() already read
  size_t recv_buffered = 0;
  size_t next_block = kFirstRecvBlock;
  Bytes spare;  // a block read to its end, kept for the next one
  bool fin_received = false;
  bool reset_received = false;
  bool read_stopped = false;  // we told the peer to stop sending
  // Sending: chunks from send_base on stay until acknowledged (ngtcp2 retransmits from them).
  std::deque<Bytes> send;
  uint64_t send_base = 0;   // stream offset of send.front()
  uint64_t send_total = 0;  // offset after the last queued byte
  uint64_t sent = 0;        // offset handed to ngtcp2
  bool fin_requested = false;
  bool fin_sent = false;
  // Reset by us, or the peer sent STOP_SENDING: ngtcp2 then refuses our writes with
  // NGTCP2_ERR_STREAM_SHUT_WR. (Its stream_stop_sending callback is no sign of that: it reports
  // our own STOP_SENDING, which ends our reading only, never what we still have to send.)
  bool write_dead = false;
  bool closed = false;      // ngtcp2 forgot the stream
  Notify readable, writable;

  void take_in(const uint8_t* data, size_t len) {
    if (recv.empty() || recv.back().capacity() - recv.back().size() < len) {
      Bytes b;
      if (spare.capacity() >= std::max(len, next_block)) {
        b = std::move(spare);
        spare = Bytes();
        b.clear();
      } else {
        b.reserve(std::max(len, next_block));
      }
      next_block = std::min(next_block * 2, kRecvBlock);
      recv.push_back(std::move(b));
    }
    recv.back().insert(recv.back().end(), data, data + len);
    recv_buffered += len;
  }
  // Hands up to `max` unread bytes in order to put(data, length), a run at a time; returns how many.
  template <class Put>
  size_t consume(size_t max, Put put) {
    size_t n = 0;
    while (n < max && !recv.empty()) {
      auto& front = recv.front();
      size_t take = std::min(max - n, front.size() - recv_front);
      put(front.data() + recv_front, take);
      n += take;
      recv_front += take;
      if (recv_front == front.size()) {
        if (front.capacity() > spare.capacity()) spare = std::move(front);
        recv.pop_front();
        recv_front = 0;
      }
    }
    recv_buffered -= n;
    return n;
  }
  size_t read_out(uint8_t* out, size_t max) {
    return consume(max, [&out](const uint8_t* data, size_t len) {
      std::memcpy(out, data, len);
      out += len;
    });
  }
  // Up to `max` unread bytes: the front block itself when it is unread, fits and is no longer
  // being filled (so nearly full: its memory is its bytes), else a copy.
  Bytes take_out(size_t max) {
    Bytes out;
    if (recv_front == 0 && recv.size() > 1 && recv.front().size() <= max) {
      out = std::move(recv.front());
      recv.pop_front();
      recv_buffered -= out.size();
      return out;
    }
    out.reserve(std::min(max, recv_buffered));
    consume(max, [&out](const uint8_t* data, size_t len) { out.insert(out.end(), data, data + len); });
    return out;
  }
  // Returns how many unread bytes were dropped.
  size_t drop_received() {
    size_t n = recv_buffered;
    recv.clear();
    spare = Bytes();
    recv_front = 0;
    recv_buffered = 0;
    return n;
  }

  bool has_pending() const { return !write_dead && !closed && (sent < send_total || (fin_requested && !fin_sent)); }
  size_t unacked() const { return static_cast<size_t>(send_total - send_base); }
};

class EndpointState : public std::enable_shared_from_this<EndpointState> {
 public:
  EndpointState(asio::any_io_executor ex, QuicConfig cfg) : ex(ex), cfg(cfg), socket(ex), accept_ready(ex) {}
  ~EndpointState();

  asio::any_io_executor ex;
  QuicConfig cfg;
  mutable std::mutex mu;
  asio::ip::udp::socket socket;
  udp_endpoint local;
  bool closed = false;
  bool accepting = true;
  gnutls_certificate_credentials_t cred = nullptr;
  ngtcp2_callbacks client_cb{}, server_cb{};
  std::array<uint8_t, 32> reset_secret{};
  std::array<uint8_t, 32> token_secret{};  // seals Retry tokens; the group's members share it
  std::unordered_map<std::string, std::shared_ptr<QuicConnection>> by_cid;
  std::vector<std::shared_ptr<QuicConnection>> all;  // each connection once
  std::atomic<size_t> live{0};                       // all.size(), for the group's placement
  // Endpoints sharing this one's port (itself among them, at `index`): the first byte of every
  // connection ID this endpoint issues is `index` modulo the group's size, which is what the
  // port's steering program reads from a datagram. Empty: no group.
  std::shared_ptr<const std::vector<std::weak_ptr<EndpointState>>> group;
  size_t index = 0;
  // A client's first datagrams carry its own pick of our connection ID; those that reached this
  // endpoint and belong to a connection placed on another go on to it, until the client uses
  // the IDs we issued.
  struct Forward {
    size_t to;
    ngtcp2_tstamp until;
  };
  std::unordered_map<std::string, Forward> forwards;
  ngtcp2_cid new_cid(size_t len) const;
  // The member with the fewest connections, the first on a tie.
  size_t least_loaded() const;
  bool forward_locked(const std::string& dcid, const uint8_t* data, size_t len, const udp_endpoint& from);
  // Inbound connections handshaking or not yet accepted, shared by the group's members so that
  // its bounds hold for the port as a whole.
  std::shared_ptr<PendingInbound> pending;
  std::deque<std::shared_ptr<QuicConnection>> accepted;
  Notify accept_ready;
  // A connection we closed keeps its connection IDs for a while: a peer that did not get our
  // CONNECTION_CLOSE (it was dropped, or crossed its packets) gets it again instead of silence,
  // so it does not keep using the connection until its idle timeout.
  struct Closing {
    Bytes packet;
    udp_endpoint remote;
    ngtcp2_tstamp until;
    ngtcp2_tstamp next_send;
    ngtcp2_duration backoff;
  };
  std::unordered_map<std::string, std::shared_ptr<Closing>> closing;
  void remember_close_locked(QuicConnection::Impl& im, const uint8_t* packet, size_t len);
  bool answer_closing_locked(const std::string& dcid, const udp_endpoint& from);

  // The receive loop. Each wait is started with `mu` held, the lock close() takes to close the
  // socket: close() may run on another thread, and an operation started on a socket while another
  // thread closes it is undefined.
  void start_receive_locked();
  void on_readable(const asio::error_code& ec);
  std::unique_ptr<UdpBatchIo> io;
  std::vector<std::shared_ptr<QuicConnection>> touched;
  // `placed`: passed on by another member of the group, which already chose this endpoint.
  void on_datagram_locked(const uint8_t* data, size_t len, const udp_endpoint& from,
                          std::vector<std::shared_ptr<QuicConnection>>& touched, bool placed = false);
  void send_locked(const uint8_t* data, size_t len, const udp_endpoint& to);
  // A connection's flush gathers its packets here and sends runs of equal size in one call.
  std::vector<uint8_t> tx = std::vector<uint8_t>(UdpBatchIo::kMaxBatchBytes);
  void send_batch_locked(const uint8_t* data, size_t len, size_t seg, const udp_endpoint& to);
  std::shared_ptr<QuicConnection> accept_initial_locked(const uint8_t* data, size_t len, const udp_endpoint& from);
  void send_retry_locked(const ngtcp2_pkt_hd& hd, const udp_endpoint& from);
  // A client whose Retry token fails is told so (INVALID_TOKEN) rather than left to time out.
  void refuse_token_locked(const ngtcp2_pkt_hd& hd, const udp_endpoint& from);
  void remove_locked(QuicConnection* c);
};

struct QuicConnection::Impl {
  explicit Impl(const asio::any_io_executor& ex) : timer(ex), established(ex), incoming_ready(ex), credit(ex), closed_notify(ex) {}
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t tls = nullptr;
  ngtcp2_crypto_conn_ref ref{};
  ngtcp2_path_storage path{};
  udp_endpoint remote;
  enum class State { Handshaking, Established, Closed } state = State::Handshaking;
  std::optional<Error> error;          // why it closed
  std::optional<Error> handshake_error;  // our certificate check's verdict, kept for the close
  std::optional<PeerId> expected;
  std::optional<tls::VerifiedPeer> verified;
  PendingInbound::Ticket pending;  // an inbound one, until it is accepted or gone
  std::map<int64_t, std::shared_ptr<StreamState>> streams;
  uint64_t streams_opened = 0;
  std::deque<std::shared_ptr<StreamState>> incoming;
  std::vector<std::string> cids;
  uint64_t pending_conn_credit = 0;  // received bytes dropped unread: given back after ngtcp2 returns
  asio::steady_timer timer;
  ngtcp2_tstamp armed_for = UINT64_MAX;  // when the timer's pending wait ends (UINT64_MAX: none pending)
  uint64_t timer_gen = 0;
  bool flush_posted = false;
  uint64_t unpaced_left = 0;  // what may still go out unpaced after the connection was quiet
  Notify established, incoming_ready, credit, closed_notify;
};

// Callbacks, all called from inside ngtcp2 (or GnuTLS) with the endpoint's mutex held.
struct ConnectionCallbacks {
  static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref);
  static QuicConnection::Impl& impl(void* ud);

  static int get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* ud);
  static int remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud);
  static int handshake_completed(ngtcp2_conn*, void* ud);
  static int stream_open(ngtcp2_conn* conn, int64_t id, void* ud);
  static int recv_stream_data(ngtcp2_conn*, uint32_t flags, int64_t, uint64_t, const uint8_t* data, size_t len,
                              void* ud, void* sud);
  static int acked_stream_data_offset(ngtcp2_conn*, int64_t, uint64_t offset, uint64_t len, void*, void* sud);
  static int stream_close(ngtcp2_conn* conn, uint32_t, int64_t id, uint64_t, void* ud, void* sud);
  static int stream_reset(ngtcp2_conn*, int64_t, uint64_t, uint64_t, void* ud, void* sud);
  static int extend_max_local_streams_bidi(ngtcp2_conn*, uint64_t, void* ud);

  static void fill(ngtcp2_callbacks& cb, bool client);

  // GnuTLS asks this once the peer's certificate arrived: our check of the libp2p certificate.
  static int verify_peer(gnutls_session_t session);
};

enum class ReadEnd { More, Fin };

// The connection's steps: sending, timers, closing (all *_locked).
struct ConnectionOps {
  static void terminate_locked(QuicConnection* c, QuicConnection::Impl& im, EndpointState& ep, Error why);

  // Sends CONNECTION_CLOSE with `ccerr` (best effort) and forgets the connection.
  static void close_with_locked(QuicConnection* c, QuicConnection::Impl& im, EndpointState& ep, const ngtcp2_connection_close_error& ccerr,
                                Error why);

  static void fail_locked(QuicConnection* c, QuicConnection::Impl& im, EndpointState& ep, int rv, const char* what);

  // Where ngtcp2's pacing of what a flush wrote should start: `ts`, or earlier by the pacing time of
  // what the quiet connection's allowance covers. ngtcp2 (0.12) paces at 1.25 cwnd per smoothed RTT,
  // and its cubic keeps cwnd near 2.9 times what was delivered in a round trip. A connection that
  // sends a message and waits for its answer delivers one message per round trip (plus the time
  // pacing spent on it), so pacing stretches every such message over about a third of a round trip.
  // After a quiet spell (almost nothing in flight) up to half the cwnd therefore goes out at once,
  // as TCP would send it; pacing goes on from there. cwnd itself still limits what is in flight.
  static ngtcp2_tstamp pacing_start(QuicConnection::Impl& im, const ngtcp2_conn_stat& cs, size_t written,
                                    ngtcp2_tstamp ts);

  static void flush_locked(const std::shared_ptr<QuicConnection>& cp, QuicConnection::Impl& im, EndpointState& ep);

  static void on_timer(const std::weak_ptr<QuicConnection>& w, uint64_t gen);

  static void arm_timer_locked(const std::shared_ptr<QuicConnection>& c, QuicConnection::Impl& im);

  // A server's connection after a Retry: `retry` carries the Retry's source connection ID (what
  // the client now sends to) and the token the client returned; `original_dcid` is then the ID
  // of the client's very first Initial, from the token.
  struct AfterRetry {
    ngtcp2_cid retry_scid;
    ngtcp2_vec token;
  };
  static Result<void> setup_connection_locked(EndpointState& ep, const std::shared_ptr<QuicConnection>& c, QuicConnection::Impl& im,
                                              bool client, const ngtcp2_cid& dcid, const ngtcp2_cid& scid,
                                              const ngtcp2_cid* original_dcid, uint32_t version,
                                              const AfterRetry* retry = nullptr);

  // What was read goes back to the stream's window and the connection's. ngtcp2 forgets a stream
  // once it is over on the wire, perhaps with much of it still unread here: then only the
  // connection's window takes it back.
  static void give_back_locked(const std::shared_ptr<QuicConnection>& c, QuicConnection::Impl& im, EndpointState& ep,
                               const StreamState& s, size_t n);

  // For a stream with nothing buffered: whether more may come, the stream ended, or why not.
  static Result<ReadEnd> read_end_locked(const QuicConnection::Impl& im, const StreamState& s);

  // The connection's TLS session: TLS 1.3 for QUIC, our certificate, the libp2p ALPN, and (for a
  // server) the client's certificate required.
  static Result<void> setup_tls_locked(EndpointState& ep, QuicConnection::Impl& im, bool client);
};

// Loads the endpoint's certificate for `identity` into its TLS credentials, with our check of
// the peer's certificate.
Result<void> load_credentials(EndpointState& st, const Ed25519KeyPair& identity);

}  // namespace libp2p::quic
