// QUIC v1 on ngtcp2 0.12 with its GnuTLS crypto backend. See quic.hpp for the states and the
// locking rule: everything below that touches ngtcp2, GnuTLS or shared state runs with the
// endpoint's mutex held (functions named *_locked expect it held).
#include "libp2p/transport/quic/quic.hpp"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sodium.h>

#include <linux/filter.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <unordered_map>

#include "libp2p/security/tls_certificate.hpp"
#include "libp2p/transport/quic/udp_batch.hpp"

namespace libp2p::quic {

namespace udp = asio::ip;
using udp_endpoint = asio::ip::udp::endpoint;

namespace {

constexpr size_t kCidLen = 16;
constexpr size_t kMaxPacketsPerFlush = 256;
// Received datagrams handled before the connections they touched answer (ACKs, window updates).
constexpr size_t kMaxDatagramsPerWake = 256;
constexpr size_t kMaxUdpPayload = 1452;  // Ethernet MTU minus IPv6 and UDP headers
constexpr size_t kMaxVecs = 16;
constexpr int kSocketBuffer = 4 << 20;
constexpr uint64_t kQuietInFlight = 4 * kMaxUdpPayload;  // see pacing_start
// A stream's received data is kept in blocks growing from the first size to the last, so that a
// long transfer costs an allocation per 64 KiB rather than per packet, and a short message little.
constexpr size_t kFirstRecvBlock = 4 << 10;
constexpr size_t kRecvBlock = 64 << 10;
// TLS 1.3 only, the QUIC cipher suites, no middlebox compatibility mode (QUIC forbids it).
constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:+AES-128-CCM:"
    "%DISABLE_TLS13_COMPAT_MODE";

ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

ngtcp2_duration to_ng(std::chrono::milliseconds d) { return static_cast<ngtcp2_duration>(d.count()) * NGTCP2_MILLISECONDS; }

std::string cid_key(const uint8_t* data, size_t len) { return std::string(reinterpret_cast<const char*>(data), len); }
std::string cid_key(const ngtcp2_cid& c) { return cid_key(c.data, c.datalen); }

ngtcp2_cid random_cid(size_t len) {
  ngtcp2_cid c;
  c.datalen = len;
  randombytes_buf(c.data, len);
  return c;
}

Error ngtcp2_error(const char* what, int rv) { return Error{Errc::ProtocolViolation, std::string(what) + ": " + ngtcp2_strerror(rv)}; }

}  // namespace

Result<udp_endpoint> quic_endpoint(const Multiaddr& addr) {
  auto& c = addr.components();
  size_t n = c.size();
  if (n > 0 && c[n - 1].code == proto::kP2p) --n;
  if (n != 3 || c[1].code != proto::kUdp || c[2].code != proto::kQuicV1)
    return fail(Errc::Unsupported, "not a QUIC v1 address: " + addr.to_string());
  uint16_t port = static_cast<uint16_t>((c[1].value[0] << 8) | c[1].value[1]);
  if (c[0].code == proto::kIp4) {
    asio::ip::address_v4::bytes_type b;
    std::copy(c[0].value.begin(), c[0].value.end(), b.begin());
    return udp_endpoint(asio::ip::address_v4(b), port);
  }
  if (c[0].code == proto::kIp6) {
    asio::ip::address_v6::bytes_type b;
    std::copy(c[0].value.begin(), c[0].value.end(), b.begin());
    return udp_endpoint(asio::ip::address_v6(b), port);
  }
  return fail(Errc::Unsupported, "not an IP address: " + addr.to_string());
}

Multiaddr quic_multiaddr(const udp_endpoint& ep) {
  Multiaddr m;
  auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    m.push_back({proto::kIp4, Bytes(b.begin(), b.end())});
  } else {
    auto b = a.to_v6().to_bytes();
    m.push_back({proto::kIp6, Bytes(b.begin(), b.end())});
  }
  m.push_back({proto::kUdp, {static_cast<uint8_t>(ep.port() >> 8), static_cast<uint8_t>(ep.port())}});
  m.push_back({proto::kQuicV1, {}});
  return m;
}

bool is_quic_address(const Multiaddr& addr) { return quic_endpoint(addr).has_value(); }

// ---------------------------------------------------------------------------------------------
// Streams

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

// ---------------------------------------------------------------------------------------------
// Endpoint state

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
  size_t pending_inbound = 0;                        // handshaking or not yet accepted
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
  void remove_locked(QuicConnection* c);
};

// ---------------------------------------------------------------------------------------------
// Connection internals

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
  bool counted_inbound = false;
  std::map<int64_t, std::shared_ptr<StreamState>> streams;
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

namespace {

QuicConnection* from_user(void* user_data) { return static_cast<QuicConnection*>(user_data); }

void rand_cb(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { randombytes_buf(dest, len); }

void debug_log(void*, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(stderr, fmt, ap);
  va_end(ap);
  std::fputc('\n', stderr);
}

}  // namespace

// Callbacks, all called from inside ngtcp2 with the endpoint's mutex held.
struct ConnectionCallbacks {
  static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) { return static_cast<QuicConnection::Impl*>(ref->user_data)->conn; }
  static QuicConnection::Impl& impl(void* ud) { return *from_user(ud)->impl_; }

  static int get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* ud) {
    auto* c = from_user(ud);
    *cid = c->ep_->new_cid(cidlen);
    if (ngtcp2_crypto_generate_stateless_reset_token(token, c->ep_->reset_secret.data(), c->ep_->reset_secret.size(), cid) != 0)
      return NGTCP2_ERR_CALLBACK_FAILURE;
    auto key = cid_key(*cid);
    c->impl_->cids.push_back(key);
    c->ep_->by_cid[key] = c->shared_from_this();
    return 0;
  }
  static int remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
    auto* c = from_user(ud);
    auto key = cid_key(*cid);
    auto it = c->ep_->by_cid.find(key);
    if (it != c->ep_->by_cid.end() && it->second.get() == c) c->ep_->by_cid.erase(it);
    std::erase(c->impl_->cids, key);
    return 0;
  }
  static int handshake_completed(ngtcp2_conn*, void* ud) {
    auto* c = from_user(ud);
    auto& im = *c->impl_;
    gnutls_datum_t alpn{};
    if (gnutls_alpn_get_selected_protocol(im.tls, &alpn) != 0 || alpn.size != std::strlen(tls::kAlpn) ||
        std::memcmp(alpn.data, tls::kAlpn, alpn.size) != 0) {
      im.handshake_error = Error{Errc::HandshakeFailed, "ALPN libp2p not agreed"};
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    if (!im.verified) {
      im.handshake_error = Error{Errc::HandshakeFailed, "peer presented no certificate"};
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    c->remote_peer_ = im.verified->peer;
    c->remote_key_ = im.verified->key;
    im.state = QuicConnection::Impl::State::Established;
    if (!c->outbound_ && im.counted_inbound) {
      c->ep_->accepted.push_back(c->shared_from_this());
      c->ep_->accept_ready.signal();
    }
    im.established.signal();
    return 0;
  }
  static int stream_open(ngtcp2_conn* conn, int64_t id, void* ud) {
    auto* c = from_user(ud);
    auto& im = *c->impl_;
    if (!ngtcp2_is_bidi_stream(id)) return 0;  // libp2p uses no unidirectional streams; none are allowed
    auto s = std::make_shared<StreamState>(c->ep_->ex, id);
    im.streams[id] = s;
    ngtcp2_conn_set_stream_user_data(conn, id, s.get());
    im.incoming.push_back(s);
    im.incoming_ready.signal();
    return 0;
  }
  static int recv_stream_data(ngtcp2_conn*, uint32_t flags, int64_t, uint64_t, const uint8_t* data, size_t len,
                              void* ud, void* sud) {
    auto* s = static_cast<StreamState*>(sud);
    if (!s) return 0;
    if (len) {
      if (s->read_stopped) {
        impl(ud).pending_conn_credit += len;
      } else {
        s->take_in(data, len);
      }
    }
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->fin_received = true;
    s->readable.signal();
    return 0;
  }
  static int acked_stream_data_offset(ngtcp2_conn*, int64_t, uint64_t offset, uint64_t len, void*, void* sud) {
    auto* s = static_cast<StreamState*>(sud);
    if (!s) return 0;
    uint64_t acked = offset + len;
    while (!s->send.empty() && s->send_base + s->send.front().size() <= acked) {
      s->send_base += s->send.front().size();
      s->send.pop_front();
    }
    s->writable.signal();
    return 0;
  }
  static int stream_close(ngtcp2_conn* conn, uint32_t, int64_t id, uint64_t, void* ud, void* sud) {
    auto& im = impl(ud);
    if (auto* s = static_cast<StreamState*>(sud)) {
      s->closed = true;
      if (!s->fin_received) s->reset_received = true;
      s->readable.signal();
      s->writable.signal();
    }
    im.streams.erase(id);
    if (!ngtcp2_conn_is_local_stream(conn, id) && ngtcp2_is_bidi_stream(id)) ngtcp2_conn_extend_max_streams_bidi(conn, 1);
    return 0;
  }
  static int stream_reset(ngtcp2_conn*, int64_t, uint64_t, uint64_t, void* ud, void* sud) {
    auto* s = static_cast<StreamState*>(sud);
    if (!s) return 0;
    s->reset_received = true;
    impl(ud).pending_conn_credit += s->drop_received();
    s->readable.signal();
    return 0;
  }
  static int extend_max_local_streams_bidi(ngtcp2_conn*, uint64_t, void* ud) {
    impl(ud).credit.signal();
    return 0;
  }

  static void fill(ngtcp2_callbacks& cb, bool client) {
    cb = {};
    if (client) {
      cb.client_initial = ngtcp2_crypto_client_initial_cb;
      cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    } else {
      cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    }
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.rand = rand_cb;
    cb.get_new_connection_id = get_new_connection_id;
    cb.remove_connection_id = remove_connection_id;
    cb.handshake_completed = handshake_completed;
    cb.stream_open = stream_open;
    cb.recv_stream_data = recv_stream_data;
    cb.acked_stream_data_offset = acked_stream_data_offset;
    cb.stream_close = stream_close;
    cb.stream_reset = stream_reset;
    cb.extend_max_local_streams_bidi = extend_max_local_streams_bidi;
  }

  // GnuTLS asks this once the peer's certificate arrived: our check of the libp2p certificate.
  static int verify_peer(gnutls_session_t session) {
    auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
    auto& im = *static_cast<QuicConnection::Impl*>(ref->user_data);
    unsigned n = 0;
    const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &n);
    if (!certs || n != 1) {
      im.handshake_error = Error{Errc::HandshakeFailed, "the peer must present exactly one certificate"};
      return GNUTLS_E_CERTIFICATE_ERROR;
    }
    auto v = tls::verify_certificate(BytesView(certs[0].data, certs[0].size), im.expected);
    if (!v) {
      im.handshake_error = v.error();
      return GNUTLS_E_CERTIFICATE_ERROR;
    }
    im.verified = std::move(*v);
    return 0;
  }
};

// ---------------------------------------------------------------------------------------------
// Connection: sending, timers, closing (all *_locked)

enum class ReadEnd { More, Fin };

struct ConnectionOps {

static void terminate_locked(QuicConnection* c, QuicConnection::Impl& im, EndpointState& ep, Error why) {
  if (im.state == QuicConnection::Impl::State::Closed) return;
  im.state = QuicConnection::Impl::State::Closed;
  im.error = std::move(why);
  ++im.timer_gen;
  im.timer.cancel();
  for (auto& [id, s] : im.streams) {
    s->closed = true;
    if (!s->fin_received) s->reset_received = true;
    s->readable.signal();
    s->writable.signal();
  }
  im.streams.clear();
  im.established.signal();
  im.incoming_ready.signal();
  im.credit.signal();
  im.closed_notify.signal();
  ep.remove_locked(c);
}

// Sends CONNECTION_CLOSE with `ccerr` (best effort) and forgets the connection.
static void close_with_locked(QuicConnection* c, QuicConnection::Impl& im, EndpointState& ep, const ngtcp2_connection_close_error& ccerr,
                       Error why) {
  if (im.state == QuicConnection::Impl::State::Closed) return;
  if (!ngtcp2_conn_is_in_closing_period(im.conn) && !ngtcp2_conn_is_in_draining_period(im.conn)) {
    uint8_t buf[kMaxUdpPayload];
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    auto n = ngtcp2_conn_write_connection_close(im.conn, &ps.path, &pi, buf, sizeof buf, &ccerr, now_ts());
    if (n > 0) {
      ep.send_locked(buf, static_cast<size_t>(n), im.remote);
      ep.remember_close_locked(im, buf, static_cast<size_t>(n));
    }
  }
  terminate_locked(c, im, ep, std::move(why));
}

static void fail_locked(QuicConnection* c, QuicConnection::Impl& im, EndpointState& ep, int rv, const char* what) {
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  Error why = im.handshake_error ? *im.handshake_error : ngtcp2_error(what, rv);
  if (rv == NGTCP2_ERR_CRYPTO) {
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, ngtcp2_conn_get_tls_alert(im.conn), nullptr, 0);
    if (!im.handshake_error) why = Error{Errc::HandshakeFailed, "TLS handshake failed"};
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
  }
  if (rv == NGTCP2_ERR_DRAINING || rv == NGTCP2_ERR_DROP_CONN || rv == NGTCP2_ERR_IDLE_CLOSE ||
      rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    // Nothing more to send: the peer closed, or the connection timed out.
    if (rv == NGTCP2_ERR_DRAINING) {
      ngtcp2_connection_close_error peer;
      ngtcp2_conn_get_connection_close_error(im.conn, &peer);
      why = im.handshake_error ? *im.handshake_error
            : peer.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT && peer.error_code != 0
                ? Error{Errc::HandshakeFailed, "closed by the peer with transport error " + std::to_string(peer.error_code)}
                : Error{Errc::ConnectionClosed, "closed by the peer"};
    } else if (rv == NGTCP2_ERR_IDLE_CLOSE) {
      why = Error{Errc::Timeout, "idle timeout"};
    } else if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
      why = Error{Errc::Timeout, "handshake deadline"};
    }
    terminate_locked(c, im, ep, std::move(why));
    return;
  }
  close_with_locked(c, im, ep, ccerr, std::move(why));
}

// Where ngtcp2's pacing of what a flush wrote should start: `ts`, or earlier by the pacing time of
// what the quiet connection's allowance covers. ngtcp2 (0.12) paces at 1.25 cwnd per smoothed RTT,
// and its cubic keeps cwnd near 2.9 times what was delivered in a round trip. A connection that
// sends a message and waits for its answer delivers one message per round trip (plus the time
// pacing spent on it), so pacing stretches every such message over about a third of a round trip.
// After a quiet spell (almost nothing in flight) up to half the cwnd therefore goes out at once,
// as TCP would send it; pacing goes on from there. cwnd itself still limits what is in flight.
static ngtcp2_tstamp pacing_start(QuicConnection::Impl& im, const ngtcp2_conn_stat& cs, size_t written,
                                  ngtcp2_tstamp ts) {
  const size_t unpaced = static_cast<size_t>(std::min<uint64_t>(written, im.unpaced_left));
  im.unpaced_left -= unpaced;
  if (unpaced == 0 || cs.smoothed_rtt == 0 || cs.cwnd == 0) return ts;
  const double rate = cs.pacing_rate > 0 ? cs.pacing_rate : static_cast<double>(cs.cwnd) / static_cast<double>(cs.smoothed_rtt) * 1.25;
  const auto credit = static_cast<ngtcp2_tstamp>(static_cast<double>(unpaced) / rate);
  return credit < ts ? ts - credit : 0;
}

static void flush_locked(const std::shared_ptr<QuicConnection>& cp, QuicConnection::Impl& im, EndpointState& ep) {
  QuicConnection* c = cp.get();
  if (im.state == QuicConnection::Impl::State::Closed) return;
  if (im.pending_conn_credit) {
    ngtcp2_conn_extend_max_offset(im.conn, im.pending_conn_credit);
    im.pending_conn_credit = 0;
  }
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  const ngtcp2_tstamp ts = now_ts();
  ngtcp2_conn_stat cstat;
  ngtcp2_conn_get_conn_stat(im.conn, &cstat);
  // Quiet: at most a few small packets (window updates, say) unacknowledged.
  if (cstat.bytes_in_flight <= kQuietInFlight) im.unpaced_left = cstat.cwnd / 2;
  size_t written = 0;
  // Packets written so far and not yet sent: `batch_len` bytes at the start of ep.tx, runs of
  // `seg` bytes (the last may be shorter), all to `batch_to`.
  size_t batch_len = 0, seg = 0, count = 0;
  udp_endpoint batch_to;
  auto send_batch = [&] {
    if (count) ep.send_batch_locked(ep.tx.data(), batch_len, seg, batch_to);
    batch_len = seg = count = 0;
  };

  // Streams with data to send. One that flow control blocks (its own window or the connection's)
  // sits out this flush only: every received packet flushes again.
  std::vector<std::shared_ptr<StreamState>> ready;
  for (auto& [id, s] : im.streams)
    if (s->has_pending()) ready.push_back(s);
  // Send no more than ngtcp2's send quantum in one go, then let received packets in. Unpaced bursts overflow a peer's receive buffer and turn into loss.
  const size_t burst = std::clamp<size_t>(ngtcp2_conn_get_send_quantum(im.conn) / kMaxUdpPayload, 1, kMaxPacketsPerFlush);
  size_t next = 0, packets = 0;
  for (;;) {
    StreamState* s = nullptr;
    while (!ready.empty()) {
      if (next >= ready.size()) next = 0;
      if (ready[next]->has_pending()) {
        s = ready[next].get();
        break;
      }
      ready.erase(ready.begin() + static_cast<ptrdiff_t>(next));
    }
    ngtcp2_vec vecs[kMaxVecs];
    size_t nvec = 0;
    uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_NONE;
    int64_t sid = -1;
    if (s) {
      sid = s->id;
      flags |= NGTCP2_WRITE_STREAM_FLAG_MORE;
      uint64_t off = s->send_base, covered = s->sent;
      for (auto& chunk : s->send) {
        uint64_t end = off + chunk.size();
        if (end > s->sent) {
          if (nvec == kMaxVecs) break;
          size_t skip = s->sent > off ? static_cast<size_t>(s->sent - off) : 0;
          vecs[nvec].base = chunk.data() + skip;
          vecs[nvec].len = chunk.size() - skip;
          ++nvec;
          covered = end;
        }
        off = end;
      }
      // FIN goes with the last byte, when everything queued is in this call.
      if (s->fin_requested && covered == s->send_total) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_ssize ndatalen = -1;
    uint8_t* buf = ep.tx.data() + batch_len;
    auto nwrite = ngtcp2_conn_writev_stream(im.conn, &ps.path, &pi, buf, kMaxUdpPayload, &ndatalen, flags, sid, vecs, nvec, ts);
    auto advance = [&] {
      if (!s || ndatalen < 0) return;
      s->sent += static_cast<uint64_t>(ndatalen);
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s->sent == s->send_total) s->fin_sent = true;
    };
    if (nwrite < 0) {
      if (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED && s) {
        ready.erase(ready.begin() + static_cast<ptrdiff_t>(next));
        continue;
      }
      if ((nwrite == NGTCP2_ERR_STREAM_SHUT_WR || nwrite == NGTCP2_ERR_STREAM_NOT_FOUND) && s) {
        s->write_dead = true;
        s->writable.signal();
        ready.erase(ready.begin() + static_cast<ptrdiff_t>(next));
        continue;
      }
      if (nwrite == NGTCP2_ERR_WRITE_MORE) {
        advance();
        if (s && s->has_pending()) ++next;  // let the other streams fill the packet too
        continue;
      }
      send_batch();
      fail_locked(c, im, ep, static_cast<int>(nwrite), "write");
      return;
    }
    advance();
    if (nwrite == 0) break;
    const size_t n = static_cast<size_t>(nwrite);
    written += n;
    udp_endpoint to;
    std::memcpy(to.data(), ps.path.remote.addr, ps.path.remote.addrlen);
    if (count && (n > seg || to != batch_to)) {
      // It cannot join the run: send the run, and let this packet start the next one.
      const size_t at = batch_len;
      send_batch();
      std::memmove(ep.tx.data(), ep.tx.data() + at, n);
    }
    if (!count) {
      seg = n;
      batch_to = to;
    }
    batch_len += n;
    ++count;
    // A shorter packet ends its run; a run ends at the batch limits too. A path MTU probe (larger
    // than what the path is known to carry) goes alone: if it is too large, it fails alone.
    if (n < seg || count == UdpBatchIo::kMaxSegments || batch_len + kMaxUdpPayload > ep.tx.size() ||
        n > ngtcp2_conn_get_path_max_tx_udp_payload_size(im.conn))
      send_batch();
    if (s) ++next;
    if (++packets >= burst) {
      // Let received packets in and continue soon after; ngtcp2's pacing spaces what follows.
      if (!im.flush_posted) {
        im.flush_posted = true;
        asio::post(ep.ex, [w = std::weak_ptr<QuicConnection>(cp)] {
          auto c = w.lock();
          if (!c) return;
          std::lock_guard lk(c->ep_->mu);
          c->impl_->flush_posted = false;
          flush_locked(c, *c->impl_, *c->ep_);
        });
      }
      break;
    }
  }
  send_batch();
  ngtcp2_conn_update_pkt_tx_time(im.conn, pacing_start(im, cstat, written, ts));
  arm_timer_locked(cp, im);
}

static void on_timer(const std::weak_ptr<QuicConnection>& w, uint64_t gen) {
  auto c = w.lock();
  if (!c) return;
  std::lock_guard lk(c->ep_->mu);
  auto& im = *c->impl_;
  if (gen != im.timer_gen || im.state == QuicConnection::Impl::State::Closed) return;
  im.armed_for = UINT64_MAX;
  const ngtcp2_tstamp now = now_ts();
  if (now < ngtcp2_conn_get_expiry(im.conn)) {
    // Set for an earlier moment that has since moved later: wait on.
    arm_timer_locked(c, im);
    return;
  }
  int rv = ngtcp2_conn_handle_expiry(im.conn, now);
  if (rv != 0) {
    fail_locked(c.get(), im, *c->ep_, rv, "timer");
    return;
  }
  flush_locked(c, im, *c->ep_);
}

static void arm_timer_locked(const std::shared_ptr<QuicConnection>& c, QuicConnection::Impl& im) {
  if (im.state == QuicConnection::Impl::State::Closed) return;
  ngtcp2_tstamp exp = ngtcp2_conn_get_expiry(im.conn);
  // A pending wait that ends no later stays (on_timer looks again when it ends): moving the
  // timer on every flush would cost a system call and a cancelled handler each time.
  if (im.armed_for <= exp) return;
  im.armed_for = exp;
  uint64_t gen = ++im.timer_gen;
  ngtcp2_tstamp now = now_ts();
  auto delay = std::chrono::nanoseconds(exp > now ? exp - now : 0);
  im.timer.expires_after(delay);
  im.timer.async_wait([w = std::weak_ptr<QuicConnection>(c), gen](const asio::error_code& ec) {
    if (!ec) on_timer(w, gen);
  });
}

static Result<void> setup_connection_locked(EndpointState& ep, const std::shared_ptr<QuicConnection>& c, QuicConnection::Impl& im,
                                     bool client, const ngtcp2_cid& dcid, const ngtcp2_cid& scid,
                                     const ngtcp2_cid* original_dcid, uint32_t version) {
  ngtcp2_path path{};
  ngtcp2_addr_init(&path.local, reinterpret_cast<const ngtcp2_sockaddr*>(ep.local.data()), static_cast<ngtcp2_socklen>(ep.local.size()));
  ngtcp2_addr_init(&path.remote, reinterpret_cast<const ngtcp2_sockaddr*>(im.remote.data()), static_cast<ngtcp2_socklen>(im.remote.size()));

  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now_ts();
  settings.handshake_timeout = to_ng(ep.cfg.handshake_timeout);
  settings.max_window = ep.cfg.max_connection_window;
  settings.max_stream_window = ep.cfg.max_stream_window;
  settings.cc_algo = NGTCP2_CC_ALGO_CUBIC;
  static uint32_t v1_only[] = {NGTCP2_PROTO_VER_V1};
  settings.preferred_versions = v1_only;
  settings.preferred_versionslen = 1;
  settings.other_versions = v1_only;
  settings.other_versionslen = 1;
  if (std::getenv("LIBP2P_QUIC_DEBUG")) settings.log_printf = debug_log;

  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = ep.cfg.stream_window;
  params.initial_max_stream_data_bidi_remote = ep.cfg.stream_window;
  params.initial_max_stream_data_uni = 0;
  params.initial_max_data = ep.cfg.connection_window;
  params.initial_max_streams_bidi = ep.cfg.max_streams;
  params.initial_max_streams_uni = 0;
  params.max_idle_timeout = to_ng(ep.cfg.idle_timeout);
  params.active_connection_id_limit = 4;
  if (!client) {
    params.original_dcid = *original_dcid;
    params.stateless_reset_token_present = 1;
    if (ngtcp2_crypto_generate_stateless_reset_token(params.stateless_reset_token, ep.reset_secret.data(),
                                                     ep.reset_secret.size(), &scid) != 0)
      return fail(Errc::Io, "stateless reset token");
  }

  int rv = client ? ngtcp2_conn_client_new(&im.conn, &dcid, &scid, &path, version, &ep.client_cb, &settings, &params, nullptr, c.get())
                  : ngtcp2_conn_server_new(&im.conn, &dcid, &scid, &path, version, &ep.server_cb, &settings, &params, nullptr, c.get());
  if (rv != 0) return libp2p::unexpected(ngtcp2_error("connection", rv));
  if (ep.cfg.keep_alive.count() > 0) ngtcp2_conn_set_keep_alive_timeout(im.conn, to_ng(ep.cfg.keep_alive));

  if (gnutls_init(&im.tls, (client ? GNUTLS_CLIENT : GNUTLS_SERVER) | GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_END_OF_EARLY_DATA) != 0)
    return fail(Errc::Io, "TLS session");
  if (gnutls_priority_set_direct(im.tls, kPriority, nullptr) != 0) return fail(Errc::Io, "TLS priorities");
  rv = client ? ngtcp2_crypto_gnutls_configure_client_session(im.tls) : ngtcp2_crypto_gnutls_configure_server_session(im.tls);
  if (rv != 0) return fail(Errc::Io, "TLS session for QUIC");
  if (gnutls_credentials_set(im.tls, GNUTLS_CRD_CERTIFICATE, ep.cred) != 0) return fail(Errc::Io, "TLS credentials");
  gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(tls::kAlpn)), static_cast<unsigned>(std::strlen(tls::kAlpn))};
  if (gnutls_alpn_set_protocols(im.tls, &alpn, 1, GNUTLS_ALPN_MANDATORY) != 0) return fail(Errc::Io, "ALPN");
  if (!client) gnutls_certificate_server_set_request(im.tls, GNUTLS_CERT_REQUIRE);
  im.ref.get_conn = ConnectionCallbacks::get_conn;
  im.ref.user_data = &im;
  gnutls_session_set_ptr(im.tls, &im.ref);
  ngtcp2_conn_set_tls_native_handle(im.conn, im.tls);

  auto key = cid_key(scid);
  im.cids.push_back(key);
  ep.by_cid[key] = c;
  if (original_dcid) {
    auto okey = cid_key(*original_dcid);
    im.cids.push_back(okey);
    ep.by_cid[okey] = c;
  }
  ep.all.push_back(c);
  ep.live = ep.all.size();
  return {};
}

// What was read goes back to the stream's window and the connection's. ngtcp2 forgets a stream
// once it is over on the wire, perhaps with much of it still unread here: then only the
// connection's window takes it back.
static void give_back_locked(const std::shared_ptr<QuicConnection>& c, QuicConnection::Impl& im, EndpointState& ep,
                             const StreamState& s, size_t n) {
  if (im.state == QuicConnection::Impl::State::Closed) return;
  if (!s.closed) ngtcp2_conn_extend_max_stream_offset(im.conn, s.id, n);
  ngtcp2_conn_extend_max_offset(im.conn, n);
  ConnectionOps::flush_locked(c, im, ep);
}

// For a stream with nothing buffered: whether more may come, the stream ended, or why not.
static Result<ReadEnd> read_end_locked(const QuicConnection::Impl& im, const StreamState& s) {
  if (s.read_stopped) return fail(Errc::StreamReset, "reading stopped");  // reset by us
  if (s.fin_received) return ReadEnd::Fin;
  if (s.reset_received) {
    if (im.state == QuicConnection::Impl::State::Closed && im.error && im.error->code != Errc::ConnectionClosed)
      return libp2p::unexpected(*im.error);
    return fail(im.state == QuicConnection::Impl::State::Closed ? Errc::ConnectionClosed : Errc::StreamReset);
  }
  return ReadEnd::More;
}
};

// ---------------------------------------------------------------------------------------------
// Endpoint

EndpointState::~EndpointState() {
  if (cred) gnutls_certificate_free_credentials(cred);
}

void EndpointState::send_locked(const uint8_t* data, size_t len, const udp_endpoint& to) { send_batch_locked(data, len, len, to); }

void EndpointState::send_batch_locked(const uint8_t* data, size_t len, size_t seg, const udp_endpoint& to) {
  if (closed || !io) return;
  // A full socket buffer drops the packets; QUIC's loss recovery sends them again.
  (void)io->send(data, len, seg, to.data(), static_cast<socklen_t>(to.size()));
}

void EndpointState::remember_close_locked(QuicConnection::Impl& im, const uint8_t* packet, size_t len) {
  const ngtcp2_tstamp now = now_ts();
  std::erase_if(closing, [&](auto& kv) { return kv.second->until <= now; });
  // Three probe timeouts, as long as the peer may still be sending; at least a second.
  ngtcp2_duration pto = ngtcp2_conn_get_pto(im.conn);
  auto rec = std::make_shared<Closing>(
      Closing{Bytes(packet, packet + len), im.remote, now + std::max<ngtcp2_duration>(3 * pto, NGTCP2_SECONDS), now, NGTCP2_MILLISECONDS});
  for (auto& key : im.cids) closing[key] = rec;
}

bool EndpointState::answer_closing_locked(const std::string& dcid, const udp_endpoint& from) {
  auto it = closing.find(dcid);
  if (it == closing.end()) return false;
  auto& rec = *it->second;
  const ngtcp2_tstamp now = now_ts();
  if (rec.until <= now) {
    closing.erase(it);
    return false;
  }
  // Spaced out with a growing gap, so that a stream of packets cannot make us send as many.
  if (from == rec.remote && now >= rec.next_send) {
    send_locked(rec.packet.data(), rec.packet.size(), rec.remote);
    rec.next_send = now + rec.backoff;
    rec.backoff *= 2;
  }
  return true;
}

void EndpointState::remove_locked(QuicConnection* c) {
  for (auto& key : c->impl_->cids) {
    auto it = by_cid.find(key);
    if (it != by_cid.end() && it->second.get() == c) by_cid.erase(it);
  }
  c->impl_->cids.clear();
  // An inbound connection counts against max_pending_inbound until it is accepted or gone.
  if (c->impl_->counted_inbound) {
    bool queued = std::any_of(accepted.begin(), accepted.end(), [&](auto& a) { return a.get() == c; });
    if (!queued) {
      c->impl_->counted_inbound = false;
      --pending_inbound;
    }
  }
  // The connection object lives on while anyone holds it; the endpoint lets go of it after this
  // call returns (the caller may be running inside it).
  auto it = std::find_if(all.begin(), all.end(), [&](auto& a) { return a.get() == c; });
  if (it != all.end()) {
    asio::post(ex, [keep = std::move(*it)] {});
    all.erase(it);
    live = all.size();
  }
}

std::shared_ptr<QuicConnection> EndpointState::accept_initial_locked(const uint8_t* data, size_t len, const udp_endpoint& from) {
  if (!accepting || closed) return nullptr;
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, data, len) != 0) return nullptr;
  if (hd.version != NGTCP2_PROTO_VER_V1) return nullptr;
  if (pending_inbound >= cfg.max_pending_inbound || all.size() >= cfg.max_connections) return nullptr;
  std::shared_ptr<QuicConnection> c(new QuicConnection(shared_from_this(), false));
  auto& im = *c->impl_;
  im.remote = from;
  ngtcp2_cid scid = new_cid(kCidLen);
  auto r = ConnectionOps::setup_connection_locked(*this, c, im, false, hd.scid, scid, &hd.dcid, hd.version);
  if (!r) {
    remove_locked(c.get());
    return nullptr;
  }
  im.counted_inbound = true;
  ++pending_inbound;
  c->local_addr_ = quic_multiaddr(local);
  c->remote_addr_ = quic_multiaddr(from);
  return c;
}

ngtcp2_cid EndpointState::new_cid(size_t len) const {
  ngtcp2_cid c = random_cid(len);
  if (group && len > 0) {
    const size_t n = group->size();
    size_t b = c.data[0] - c.data[0] % n + index;
    if (b > 255) b -= n;
    c.data[0] = static_cast<uint8_t>(b);
  }
  return c;
}

size_t EndpointState::least_loaded() const {
  size_t best = index, best_live = SIZE_MAX;
  for (size_t i = 0; i < group->size(); ++i) {
    auto m = (*group)[i].lock();
    if (!m) continue;
    const size_t l = m->live.load(std::memory_order_relaxed);
    if (l < best_live) best = i, best_live = l;
  }
  return best;
}

bool EndpointState::forward_locked(const std::string& dcid, const uint8_t* data, size_t len, const udp_endpoint& from) {
  const auto now = now_ts();
  auto it = forwards.find(dcid);
  size_t to;
  if (it != forwards.end() && it->second.until > now) {
    to = it->second.to;
  } else {
    ngtcp2_pkt_hd hd;
    if (!accepting || closed || ngtcp2_accept(&hd, data, len) != 0) return false;
    to = least_loaded();
    if (to == index) return false;
    if (forwards.size() >= 1024) std::erase_if(forwards, [&](const auto& kv) { return kv.second.until <= now; });
    if (forwards.size() >= 1024) return true;  // a flood of new clients: drop, they retry
    forwards[dcid] = Forward{to, now + to_ng(cfg.handshake_timeout)};
  }
  auto member = (*group)[to].lock();
  if (!member) return true;
  asio::post(member->ex, [member, bytes = Bytes(data, data + len), from] {
    std::lock_guard lk(member->mu);
    if (member->closed) return;
    std::vector<std::shared_ptr<QuicConnection>> touched;
    member->on_datagram_locked(bytes.data(), bytes.size(), from, touched, true);
    for (auto& c : touched) ConnectionOps::flush_locked(c, *c->impl_, *member);
  });
  return true;
}

void EndpointState::on_datagram_locked(const uint8_t* data, size_t len, const udp_endpoint& from,
                                       std::vector<std::shared_ptr<QuicConnection>>& touched, bool placed) {
  ngtcp2_version_cid vc;
  int rv = ngtcp2_pkt_decode_version_cid(&vc, data, len, kCidLen);
  if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
    // Another version: say that we speak version 1 only. Only to datagrams of a client's first
    // size, so that small forged packets cannot make us send more than we got.
    if (!accepting || len < NGTCP2_MAX_UDP_PAYLOAD_SIZE) return;
    uint8_t buf[256];
    uint32_t v1 = NGTCP2_PROTO_VER_V1;
    uint8_t unused;
    randombytes_buf(&unused, 1);
    auto n = ngtcp2_pkt_write_version_negotiation(buf, sizeof buf, unused, vc.scid, vc.scidlen, vc.dcid, vc.dcidlen, &v1, 1);
    if (n > 0) send_locked(buf, static_cast<size_t>(n), from);
    return;
  }
  if (rv != 0) return;
  std::shared_ptr<QuicConnection> c;
  auto dkey = cid_key(vc.dcid, vc.dcidlen);
  auto it = by_cid.find(dkey);
  if (it != by_cid.end()) {
    c = it->second;
  } else if (!closing.empty() && answer_closing_locked(dkey, from)) {
    return;
  } else if (group && !placed && forward_locked(dkey, data, len, from)) {
    return;
  } else {
    c = accept_initial_locked(data, len, from);
    if (!c) return;
  }
  auto& im = *c->impl_;
  if (im.state == QuicConnection::Impl::State::Closed) return;
  ngtcp2_path path{};
  ngtcp2_addr_init(&path.local, reinterpret_cast<const ngtcp2_sockaddr*>(local.data()), static_cast<ngtcp2_socklen>(local.size()));
  ngtcp2_addr_init(&path.remote, reinterpret_cast<const ngtcp2_sockaddr*>(from.data()), static_cast<ngtcp2_socklen>(from.size()));
  ngtcp2_pkt_info pi{};
  rv = ngtcp2_conn_read_pkt(im.conn, &path, &pi, data, len, now_ts());
  if (rv != 0) {
    ConnectionOps::fail_locked(c.get(), im, *this, rv, "read");
    return;
  }
  if (std::find(touched.begin(), touched.end(), c) == touched.end()) touched.push_back(c);
}

void EndpointState::start_receive_locked() {
  if (closed) return;
  socket.async_wait(asio::socket_base::wait_read, [self = shared_from_this()](const asio::error_code& ec) { self->on_readable(ec); });
}

void EndpointState::on_readable(const asio::error_code& ec) {
  std::lock_guard lk(mu);
  if (closed) return;
  if (!ec) {
    // Take what is queued before answering, so that ACKs and data go out in fewer packets.
    // (An error queued on the socket, e.g. ICMP port unreachable, ends only that call.)
    touched.clear();
    size_t datagrams = 0;
    auto on_datagram = [&](const uint8_t* data, size_t len, const sockaddr* from, socklen_t fromlen) {
      udp_endpoint f;
      if (fromlen > f.capacity()) return;
      std::memcpy(f.data(), from, fromlen);
      f.resize(fromlen);
      ++datagrams;
      if (!closed) on_datagram_locked(data, len, f, touched);
    };
    while (datagrams < kMaxDatagramsPerWake && io->drain(on_datagram) == UdpBatchIo::kRecvMessages) {
    }
    for (auto& c : touched) ConnectionOps::flush_locked(c, *c->impl_, *this);
    touched.clear();
  }
  start_receive_locked();
}

namespace {

Result<std::shared_ptr<EndpointState>> make_endpoint_state(asio::any_io_executor ex, const Ed25519KeyPair& identity,
                                                           QuicConfig cfg) {
  ensure_sodium();
  auto cert = tls::make_certificate(identity);
  if (!cert) return libp2p::unexpected(cert.error());
  auto st = std::make_shared<EndpointState>(ex, cfg);
  randombytes_buf(st->reset_secret.data(), st->reset_secret.size());
  ConnectionCallbacks::fill(st->client_cb, true);
  ConnectionCallbacks::fill(st->server_cb, false);
  if (gnutls_certificate_allocate_credentials(&st->cred) != 0) return fail(Errc::Io, "TLS credentials");
  gnutls_datum_t cd{cert->certificate_der.data(), static_cast<unsigned>(cert->certificate_der.size())};
  gnutls_datum_t kd{cert->private_key_der.data(), static_cast<unsigned>(cert->private_key_der.size())};
  int rv = gnutls_certificate_set_x509_key_mem2(st->cred, &cd, &kd, GNUTLS_X509_FMT_DER, nullptr, 0);
  sodium_memzero(cert->private_key_der.data(), cert->private_key_der.size());
  if (rv < 0) return fail(Errc::Io, std::string("TLS certificate: ") + gnutls_strerror(rv));
  gnutls_certificate_set_verify_function(st->cred, ConnectionCallbacks::verify_peer);
  return st;
}

Result<void> open_socket(EndpointState& st, const udp_endpoint& local, bool share_port) {
  asio::error_code ec;
  st.socket.open(local.protocol(), ec);
  if (ec) return fail_io(ec);
  if (share_port) {
    int on = 1;
    if (::setsockopt(st.socket.native_handle(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0)
      return fail_io(std::error_code(errno, std::system_category()));
  }
  st.socket.bind(local, ec);
  if (ec) return fail_io(ec);
  asio::error_code ignored;
  st.socket.set_option(asio::socket_base::receive_buffer_size(kSocketBuffer), ignored);
  st.socket.set_option(asio::socket_base::send_buffer_size(kSocketBuffer), ignored);
  st.socket.non_blocking(true, ignored);
  st.io = std::make_unique<UdpBatchIo>(st.socket.native_handle(), st.cfg.udp_offload);
  st.local = st.socket.local_endpoint(ec);
  if (ec) return fail_io(ec);
  return {};
}

// Hands each datagram on the port to the member whose index its destination connection ID's
// first byte carries: byte 6 of a long header (after the flags, the version and the ID's
// length), byte 1 of a short one. The kernel runs it on the UDP payload; a datagram too short
// for the load goes to the first member.
Result<void> steer_by_connection_id(int fd, size_t members) {
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 0),
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, 0x80, 0, 2),
      BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 6),
      BPF_STMT(BPF_JMP | BPF_JA, 1),
      BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 1),
      BPF_STMT(BPF_ALU | BPF_MOD | BPF_K, static_cast<uint32_t>(members)),
      BPF_STMT(BPF_RET | BPF_A, 0),
  };
  sock_fprog prog{static_cast<unsigned short>(std::size(code)), code};
  if (::setsockopt(fd, SOL_SOCKET, SO_ATTACH_REUSEPORT_CBPF, &prog, sizeof prog) != 0)
    return fail_io(std::error_code(errno, std::system_category()));
  return {};
}

void start_receiving(EndpointState& st) {
  std::lock_guard lk(st.mu);
  st.start_receive_locked();
}

}  // namespace

Result<std::unique_ptr<QuicEndpoint>> QuicEndpoint::bind(asio::any_io_executor ex, const Ed25519KeyPair& identity,
                                                        const udp_endpoint& local, QuicConfig cfg) {
  auto st = make_endpoint_state(ex, identity, cfg);
  if (!st) return libp2p::unexpected(st.error());
  // No SO_REUSEADDR: on UDP it would let a second socket share the port and split its datagrams;
  // one socket already serves listening and dialling.
  auto opened = open_socket(**st, local, false);
  if (!opened) return libp2p::unexpected(opened.error());
  start_receiving(**st);
  return std::unique_ptr<QuicEndpoint>(new QuicEndpoint(std::move(*st)));
}

Result<std::vector<std::unique_ptr<QuicEndpoint>>> QuicEndpoint::bind_group(std::vector<asio::any_io_executor> executors,
                                                                           const Ed25519KeyPair& identity,
                                                                           const udp_endpoint& local, QuicConfig cfg) {
  if (executors.empty()) return fail(Errc::Unsupported, "no executor for the endpoint");
  const QuicConfig whole = cfg;
  auto single = [&]() -> Result<std::vector<std::unique_ptr<QuicEndpoint>>> {
    auto one = bind(executors.front(), identity, local, whole);
    if (!one) return libp2p::unexpected(one.error());
    std::vector<std::unique_ptr<QuicEndpoint>> alone;
    alone.push_back(std::move(*one));
    return alone;
  };
  if (executors.size() == 1 || executors.size() > 255) return single();
  // A port that another socket holds fails here as it does for one endpoint, before the group's
  // sockets (which share it among themselves only) are bound.
  if (local.port() != 0) {
    asio::ip::udp::socket probe(executors.front());
    asio::error_code ec;
    probe.open(local.protocol(), ec);
    if (!ec) probe.bind(local, ec);
    if (ec) return fail_io(ec);
  }
  // The bounds hold for the port as a whole: each member takes its share.
  const size_t n = executors.size();
  cfg.max_pending_inbound = std::max<size_t>(1, (cfg.max_pending_inbound + n - 1) / n);
  cfg.max_connections = std::max<size_t>(1, (cfg.max_connections + n - 1) / n);
  std::vector<std::shared_ptr<EndpointState>> states;
  udp_endpoint at = local;
  for (size_t i = 0; i < executors.size(); ++i) {
    auto st = make_endpoint_state(executors[i], identity, cfg);
    if (!st) return libp2p::unexpected(st.error());
    states.push_back(std::move(*st));
    auto opened = open_socket(*states.back(), at, true);
    if (opened && i == 0) {
      at = states.back()->local;  // a port picked by the system is the group's
      opened = steer_by_connection_id(states.back()->socket.native_handle(), executors.size());
    }
    if (!opened) {
      // The port cannot be shared here after all: one endpoint serves it.
      for (auto& bound : states) {
        asio::error_code ignored;
        bound->socket.close(ignored);
      }
      return single();
    }
  }
  auto group = std::make_shared<std::vector<std::weak_ptr<EndpointState>>>(states.begin(), states.end());
  for (size_t i = 0; i < states.size(); ++i) {
    states[i]->group = group;
    states[i]->index = i;
    states[i]->reset_secret = states[0]->reset_secret;  // a stateless reset is the same from any member
  }
  std::vector<std::unique_ptr<QuicEndpoint>> out;
  for (auto& st : states) {
    start_receiving(*st);
    out.push_back(std::unique_ptr<QuicEndpoint>(new QuicEndpoint(st)));
  }
  return out;
}

QuicEndpoint::~QuicEndpoint() { close(); }

udp_endpoint QuicEndpoint::local_endpoint() const { return st_->local; }
Multiaddr QuicEndpoint::listen_addr() const { return quic_multiaddr(st_->local); }

void QuicEndpoint::set_accepting(bool on) {
  std::lock_guard lk(st_->mu);
  st_->accepting = on;
  st_->accept_ready.signal();
}

size_t QuicEndpoint::connection_count() const {
  std::lock_guard lk(st_->mu);
  return st_->all.size();
}

void QuicEndpoint::close() {
  std::lock_guard lk(st_->mu);
  if (st_->closed) return;
  auto conns = st_->all;
  for (auto& c : conns) {
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    if (c->impl_->state == QuicConnection::Impl::State::Established)
      ngtcp2_connection_close_error_set_application_error(&ccerr, 0, nullptr, 0);
    ConnectionOps::close_with_locked(c.get(), *c->impl_, *st_, ccerr, Error{Errc::ConnectionClosed, "endpoint closed"});
  }
  st_->closed = true;
  asio::error_code ec;
  st_->socket.close(ec);
  st_->accepted.clear();
  st_->accept_ready.signal();
}

Task<Result<std::shared_ptr<QuicConnection>>> QuicEndpoint::dial(udp_endpoint remote, std::optional<PeerId> expected,
                                                                std::shared_ptr<CancelToken> cancel) {
  auto st = st_;
  std::shared_ptr<QuicConnection> c;
  if (cancel && cancel->cancelled()) co_return fail(Errc::ConnectionClosed, "dial cancelled");
  {
    std::lock_guard lk(st->mu);
    if (st->closed) co_return fail(Errc::ConnectionClosed, "endpoint closed");
    if (st->all.size() >= st->cfg.max_connections) co_return fail(Errc::TooManyStreams, "QUIC connection limit");
    if (remote.address().is_v4() != st->local.address().is_v4())
      co_return fail(Errc::Unsupported, "address family differs from the endpoint's");
    c.reset(new QuicConnection(st, true));
    auto& im = *c->impl_;
    im.remote = remote;
    im.expected = std::move(expected);
    ngtcp2_cid dcid = random_cid(18), scid = st->new_cid(kCidLen);
    auto r = ConnectionOps::setup_connection_locked(*st, c, im, true, dcid, scid, nullptr, NGTCP2_PROTO_VER_V1);
    if (!r) {
      st->remove_locked(c.get());
      co_return libp2p::unexpected(r.error());
    }
    c->local_addr_ = quic_multiaddr(st->local);
    c->remote_addr_ = quic_multiaddr(remote);
    ConnectionOps::flush_locked(c, im, *st);
  }
  for (;;) {
    {
      std::lock_guard lk(st->mu);
      auto& im = *c->impl_;
      if (im.state == QuicConnection::Impl::State::Established) co_return c;
      if (im.state == QuicConnection::Impl::State::Closed) co_return libp2p::unexpected(*im.error);
    }
    co_await c->impl_->established.wait();
  }
}

Task<Result<std::shared_ptr<QuicConnection>>> QuicEndpoint::accept() {
  auto st = st_;
  for (;;) {
    {
      std::lock_guard lk(st->mu);
      while (!st->accepted.empty()) {
        auto c = std::move(st->accepted.front());
        st->accepted.pop_front();
        if (c->impl_->counted_inbound) {
          c->impl_->counted_inbound = false;
          --st->pending_inbound;
        }
        if (c->impl_->state == QuicConnection::Impl::State::Established) co_return c;
      }
      if (st->closed || !st->accepting) {
        st->accept_ready.signal();  // wake the next waiter too
        co_return fail(Errc::ConnectionClosed, "endpoint not accepting");
      }
    }
    co_await st->accept_ready.wait();
  }
}

// ---------------------------------------------------------------------------------------------
// Connection API

QuicConnection::QuicConnection(std::shared_ptr<EndpointState> ep, bool outbound)
    : ep_(std::move(ep)), impl_(std::make_unique<Impl>(ep_->ex)), outbound_(outbound) {}

QuicConnection::~QuicConnection() {
  if (impl_->conn) ngtcp2_conn_del(impl_->conn);
  if (impl_->tls) gnutls_deinit(impl_->tls);
}

void QuicConnection::close_with_code(uint64_t app_error, Error why) {
  std::lock_guard lk(ep_->mu);
  if (impl_->state == Impl::State::Closed) return;
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  if (impl_->state == Impl::State::Established)
    ngtcp2_connection_close_error_set_application_error(&ccerr, app_error, nullptr, 0);
  ConnectionOps::close_with_locked(this, *impl_, *ep_, ccerr, std::move(why));
}

void QuicConnection::close() { close_with_code(0, Error{Errc::ConnectionClosed, "closed"}); }
void QuicConnection::reset() { close_with_code(1, Error{Errc::ConnectionClosed, "reset"}); }

const asio::any_io_executor& QuicConnection::executor() const { return ep_->ex; }
const asio::any_io_executor& QuicStream::executor() const { return conn_->ep_->ex; }

bool QuicConnection::closed() const {
  std::lock_guard lk(ep_->mu);
  return impl_->state == Impl::State::Closed;
}

Error QuicConnection::close_reason() const {
  std::lock_guard lk(ep_->mu);
  return impl_->error.value_or(Error{Errc::ConnectionClosed, {}});
}

size_t QuicConnection::stream_count() const {
  std::lock_guard lk(ep_->mu);
  return impl_->streams.size();
}

Task<void> QuicConnection::wait_closed() {
  auto self = shared_from_this();
  for (;;) {
    {
      std::lock_guard lk(ep_->mu);
      if (impl_->state == Impl::State::Closed) co_return;
    }
    co_await impl_->closed_notify.wait();
    impl_->closed_notify.signal();  // other waiters see it too
  }
}

Task<Result<std::shared_ptr<MuxedStream>>> QuicConnection::open_stream() {
  auto self = shared_from_this();
  for (;;) {
    {
      std::lock_guard lk(ep_->mu);
      if (impl_->state == Impl::State::Closed) {
        impl_->credit.signal();  // one permit per signal: pass the news on to the next waiter
        co_return libp2p::unexpected(impl_->error.value_or(Error{Errc::ConnectionClosed, {}}));
      }
      int64_t id = -1;
      auto s = std::make_shared<StreamState>(ep_->ex, 0);
      int rv = ngtcp2_conn_open_bidi_stream(impl_->conn, &id, s.get());
      if (rv == 0) {
        s->id = id;
        impl_->streams[id] = s;
        co_return std::shared_ptr<MuxedStream>(new QuicStream(self, std::move(s)));
      }
      if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) co_return libp2p::unexpected(ngtcp2_error("open stream", rv));
    }
    co_await impl_->credit.wait();
  }
}

Task<Result<std::shared_ptr<MuxedStream>>> QuicConnection::accept_stream() {
  auto self = shared_from_this();
  for (;;) {
    {
      std::lock_guard lk(ep_->mu);
      if (!impl_->incoming.empty()) {
        auto s = std::move(impl_->incoming.front());
        impl_->incoming.pop_front();
        co_return std::shared_ptr<MuxedStream>(new QuicStream(self, std::move(s)));
      }
      if (impl_->state == Impl::State::Closed) {
        impl_->incoming_ready.signal();  // wake the next waiter too
        co_return libp2p::unexpected(impl_->error.value_or(Error{Errc::ConnectionClosed, {}}));
      }
    }
    co_await impl_->incoming_ready.wait();
  }
}

// ---------------------------------------------------------------------------------------------
// Stream API

int64_t QuicStream::id() const { return st_->id; }

QuicStream::~QuicStream() {
  auto& ep = *conn_->ep_;
  std::lock_guard lk(ep.mu);
  auto& im = *conn_->impl_;
  auto& s = *st_;
  if (im.state == QuicConnection::Impl::State::Closed) return;
  // Unread data is given back to the connection's window (also when ngtcp2 has already forgotten
  // the stream); a side still open is ended now. A stream that we finished writing stays until
  // the peer acknowledged the data.
  im.pending_conn_credit += s.drop_received();
  if (s.closed) {
    ConnectionOps::flush_locked(conn_, im, ep);
    return;
  }
  if (!s.fin_received && !s.reset_received) {
    s.read_stopped = true;
    ngtcp2_conn_shutdown_stream_read(im.conn, s.id, 0);
  }
  if (!s.fin_requested && !s.write_dead) {
    s.write_dead = true;
    ngtcp2_conn_shutdown_stream_write(im.conn, s.id, 0);
  }
  ConnectionOps::flush_locked(conn_, im, ep);
}

Task<Result<size_t>> QuicStream::read_some(std::span<uint8_t> buf) {
  auto& ep = *conn_->ep_;
  for (;;) {
    {
      std::lock_guard lk(ep.mu);
      auto& im = *conn_->impl_;
      auto& s = *st_;
      if (!s.recv.empty() && !buf.empty()) {
        size_t n = s.read_out(buf.data(), buf.size());
        ConnectionOps::give_back_locked(conn_, im, ep, s, n);
        co_return n;
      }
      auto end = ConnectionOps::read_end_locked(im, s);
      if (!end) co_return libp2p::unexpected(end.error());
      if (*end == ReadEnd::Fin) co_return size_t{0};
    }
    co_await st_->readable.wait();
  }
}

Task<Result<Bytes>> QuicStream::read_part(size_t max) {
  auto& ep = *conn_->ep_;
  for (;;) {
    {
      std::lock_guard lk(ep.mu);
      auto& im = *conn_->impl_;
      auto& s = *st_;
      if (!s.recv.empty() && max > 0) {
        Bytes out = s.take_out(max);
        const size_t n = out.size();
        ConnectionOps::give_back_locked(conn_, im, ep, s, n);
        co_return out;
      }
      auto end = ConnectionOps::read_end_locked(im, s);
      if (!end) co_return libp2p::unexpected(end.error());
      if (*end == ReadEnd::Fin) co_return Bytes{};
    }
    co_await st_->readable.wait();
  }
}

Task<Result<void>> QuicStream::write(BytesView data) {
  auto& ep = *conn_->ep_;
  while (!data.empty()) {
    {
      std::lock_guard lk(ep.mu);
      auto& im = *conn_->impl_;
      auto& s = *st_;
      if (im.state == QuicConnection::Impl::State::Closed || s.closed)
        co_return fail(im.state == QuicConnection::Impl::State::Closed ? Errc::ConnectionClosed : Errc::StreamReset);
      if (s.write_dead) co_return fail(Errc::StreamReset, "stream reset");
      if (s.fin_requested) co_return fail(Errc::InvalidArgument, "write after close_write");
      size_t limit = ep.cfg.stream_send_buffer;
      if (s.unacked() < limit) {
        size_t take = std::min(limit - s.unacked(), data.size());
        s.send.emplace_back(data.begin(), data.begin() + static_cast<ptrdiff_t>(take));
        s.send_total += take;
        data = data.subspan(take);
        ConnectionOps::flush_locked(conn_, im, ep);
        continue;
      }
    }
    co_await st_->writable.wait();
  }
  co_return Result<void>{};
}

Task<Result<void>> QuicStream::close_write() {
  auto& ep = *conn_->ep_;
  std::lock_guard lk(ep.mu);
  auto& im = *conn_->impl_;
  auto& s = *st_;
  if (im.state == QuicConnection::Impl::State::Closed) co_return fail(Errc::ConnectionClosed);
  if (s.write_dead) co_return fail(Errc::StreamReset, "stream reset");
  if (s.fin_requested || s.closed) co_return Result<void>{};
  s.fin_requested = true;
  ConnectionOps::flush_locked(conn_, im, ep);
  co_return Result<void>{};
}

void QuicStream::reset() {
  auto& ep = *conn_->ep_;
  std::lock_guard lk(ep.mu);
  auto& im = *conn_->impl_;
  auto& s = *st_;
  if (im.state == QuicConnection::Impl::State::Closed) return;
  s.write_dead = true;
  s.read_stopped = true;
  im.pending_conn_credit += s.drop_received();
  if (!s.closed) ngtcp2_conn_shutdown_stream(im.conn, s.id, 0);
  s.readable.signal();
  s.writable.signal();
  ConnectionOps::flush_locked(conn_, im, ep);
}

}  // namespace libp2p::quic
