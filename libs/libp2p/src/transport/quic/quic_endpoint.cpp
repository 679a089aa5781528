// The QUIC endpoint: one UDP socket serving listening and dialling, or a group of endpoints
// sharing one port, each on its own executor, with the kernel steering every datagram to the
// member whose index the first byte of its connection ID carries. An endpoint routes datagrams
// to its connections by connection ID, admits new inbound connections within its bounds (past a
// number of pending handshakes only clients that answered a Retry from their address), answers a
// closed connection's IDs with its CONNECTION_CLOSE, and closes every connection when it closes.
#include <linux/filter.h>
#include <sys/socket.h>

#include "quic_internal.hpp"

namespace libp2p::quic {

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
  // An inbound connection counts against the pending bounds until it is accepted or gone.
  if (c->impl_->pending) {
    bool queued = std::any_of(accepted.begin(), accepted.end(), [&](auto& a) { return a.get() == c; });
    if (!queued) c->impl_->pending.reset();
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

namespace {

const ngtcp2_sockaddr* sockaddr_of(const udp_endpoint& ep) { return reinterpret_cast<const ngtcp2_sockaddr*>(ep.data()); }
ngtcp2_socklen socklen_of(const udp_endpoint& ep) { return static_cast<ngtcp2_socklen>(ep.size()); }

}  // namespace

void EndpointState::send_retry_locked(const ngtcp2_pkt_hd& hd, const udp_endpoint& from) {
  // Stateless: the token carries the client's first connection ID, sealed with its address.
  uint8_t token[NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN];
  const ngtcp2_cid retry_scid = new_cid(kCidLen);
  auto tokenlen = ngtcp2_crypto_generate_retry_token(token, token_secret.data(), token_secret.size(), hd.version,
                                                     sockaddr_of(from), socklen_of(from), &retry_scid, &hd.dcid, now_ts());
  if (tokenlen < 0) return;
  uint8_t buf[256];  // well below the client's Initial of at least 1200 bytes: no amplification
  auto n = ngtcp2_crypto_write_retry(buf, sizeof buf, hd.version, &hd.scid, &retry_scid, &hd.dcid, token,
                                     static_cast<size_t>(tokenlen));
  if (n > 0) send_locked(buf, static_cast<size_t>(n), from);
}

void EndpointState::refuse_token_locked(const ngtcp2_pkt_hd& hd, const udp_endpoint& from) {
  uint8_t buf[256];
  auto n = ngtcp2_crypto_write_connection_close(buf, sizeof buf, hd.version, &hd.scid, &hd.dcid, NGTCP2_INVALID_TOKEN,
                                                nullptr, 0);
  if (n > 0) send_locked(buf, static_cast<size_t>(n), from);
}

std::shared_ptr<QuicConnection> EndpointState::accept_initial_locked(const uint8_t* data, size_t len, const udp_endpoint& from) {
  if (!accepting || closed) return nullptr;
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, data, len) != 0) return nullptr;
  if (hd.version != NGTCP2_PROTO_VER_V1) return nullptr;
  if (all.size() >= cfg.max_connections) return nullptr;
  // A token from our Retry shows that the client receives at `from`. We hand out no other
  // tokens: any other is ignored, as if there were none.
  std::optional<ConnectionOps::AfterRetry> retry;
  ngtcp2_cid original_dcid = hd.dcid;
  if (hd.token.len > 0 && hd.token.base[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) {
    if (ngtcp2_crypto_verify_retry_token(&original_dcid, hd.token.base, hd.token.len, token_secret.data(),
                                         token_secret.size(), hd.version, sockaddr_of(from), socklen_of(from), &hd.dcid,
                                         to_ng(kRetryTokenLifetime), now_ts()) != 0) {
      refuse_token_locked(hd, from);
      return nullptr;
    }
    retry = ConnectionOps::AfterRetry{hd.dcid, hd.token};
  }
  if (!retry && pending->total() >= cfg.retry_threshold) {
    send_retry_locked(hd, from);
    return nullptr;
  }
  std::shared_ptr<QuicConnection> c(new QuicConnection(shared_from_this(), false));
  // Dropped for a newer one while still handshaking: closed quietly on its endpoint's executor
  // (the callback runs wherever the newer one arrived, perhaps under another endpoint's lock).
  auto ticket = pending->admit(from.address(), [w = std::weak_ptr<QuicConnection>(c), ex = ex] {
    asio::post(ex, [w] {
      auto victim = w.lock();
      if (!victim) return;
      auto& ep = *victim->ep_;
      std::lock_guard lk(ep.mu);
      auto& vim = *victim->impl_;
      if (vim.state != QuicConnection::Impl::State::Handshaking) return;
      ConnectionOps::terminate_locked(victim.get(), vim, ep, Error{Errc::Timeout, "handshake dropped for a newer one"});
    });
  });
  if (!ticket) return nullptr;
  auto& im = *c->impl_;
  im.remote = from;
  ngtcp2_cid scid = new_cid(kCidLen);
  auto r = ConnectionOps::setup_connection_locked(*this, c, im, false, hd.scid, scid, &original_dcid, hd.version,
                                                  retry ? &*retry : nullptr);
  if (!r) {
    remove_locked(c.get());
    return nullptr;
  }
  im.pending = std::move(ticket);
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
    // An Initial answering our Retry came to the member that sent it (the ID the Retry gave
    // carries that member's index): the connection is made here.
    if (hd.token.len > 0) return false;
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
  if (im.pending) im.pending->touch();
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
                                                           QuicConfig cfg, std::shared_ptr<PendingInbound> pending) {
  ensure_sodium();
  auto st = std::make_shared<EndpointState>(ex, cfg);
  randombytes_buf(st->reset_secret.data(), st->reset_secret.size());
  randombytes_buf(st->token_secret.data(), st->token_secret.size());
  st->pending = pending ? std::move(pending)
                        : std::make_shared<PendingInbound>(cfg.max_pending_inbound, cfg.max_pending_inbound_per_address,
                                                           cfg.max_pending_inbound_per_prefix);
  ConnectionCallbacks::fill(st->client_cb, true);
  ConnectionCallbacks::fill(st->server_cb, false);
  auto loaded = load_credentials(*st, identity);
  if (!loaded) return libp2p::unexpected(loaded.error());
  return st;
}

Result<void> allow_port_sharing(int fd) {
  int on = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) return fail_io(std::error_code(errno, std::system_category()));
  return {};
}

// `join`: the socket shares a port that a group's first member already holds.
Result<void> open_socket(EndpointState& st, const udp_endpoint& local, bool join) {
  asio::error_code ec;
  st.socket.open(local.protocol(), ec);
  if (ec) return fail_io(ec);
  if (join) {
    auto shared = allow_port_sharing(st.socket.native_handle());
    if (!shared) return shared;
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
                                                        const udp_endpoint& local, QuicConfig cfg,
                                                        std::shared_ptr<PendingInbound> pending) {
  auto st = make_endpoint_state(ex, identity, cfg, std::move(pending));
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
                                                                           const udp_endpoint& local, QuicConfig cfg,
                                                                           std::shared_ptr<PendingInbound> pending) {
  if (executors.empty()) return fail(Errc::Unsupported, "no executor for the endpoint");
  if (!pending)
    pending = std::make_shared<PendingInbound>(cfg.max_pending_inbound, cfg.max_pending_inbound_per_address,
                                               cfg.max_pending_inbound_per_prefix);
  const QuicConfig whole = cfg;
  auto single = [&]() -> Result<std::vector<std::unique_ptr<QuicEndpoint>>> {
    auto one = bind(executors.front(), identity, local, whole, pending);
    if (!one) return libp2p::unexpected(one.error());
    std::vector<std::unique_ptr<QuicEndpoint>> alone;
    alone.push_back(std::move(*one));
    return alone;
  };
  if (executors.size() == 1 || executors.size() > 255) return single();
  // The bounds hold for the port as a whole: the members share one count of pending handshakes,
  // and each takes its share of connections.
  const size_t n = executors.size();
  cfg.max_connections = std::max<size_t>(1, (cfg.max_connections + n - 1) / n);
  std::vector<std::shared_ptr<EndpointState>> states;
  udp_endpoint at = local;
  // The first member binds as one endpoint does and allows sharing only once it holds the port:
  // so a port that another socket holds fails here as it does for one endpoint, and port 0 gets
  // a port no socket holds. (A socket that allows sharing before it binds port 0 may be given a
  // port that another program's sharing sockets hold, and the two would split the datagrams.)
  for (size_t i = 0; i < executors.size(); ++i) {
    auto st = make_endpoint_state(executors[i], identity, cfg, pending);
    if (!st) return libp2p::unexpected(st.error());
    states.push_back(std::move(*st));
    auto opened = open_socket(*states.back(), at, i > 0);
    if (!opened && i == 0) return libp2p::unexpected(opened.error());
    if (i == 0) {
      at = states.back()->local;  // a port picked by the system is the group's
      opened = allow_port_sharing(states.back()->socket.native_handle());
    }
    // The steering program goes on the port's group, which the system makes when a second
    // socket joins.
    if (opened && i == 1) opened = steer_by_connection_id(states.front()->socket.native_handle(), executors.size());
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
    states[i]->token_secret = states[0]->token_secret;  // a Retry token is good at any member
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
        c->impl_->pending.reset();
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

}  // namespace libp2p::quic
