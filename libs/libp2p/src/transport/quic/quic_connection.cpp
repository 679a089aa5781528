// A QUIC connection on ngtcp2: its callbacks from ngtcp2, sending (packets gathered per flush,
// paced as ngtcp2 asks, with a quiet connection's first burst sent at once), its timer, and its
// closing. A connection is closed once, with its reason kept; every waiter on it and on its
// streams is woken then, and a closed connection's IDs are answered with its CONNECTION_CLOSE
// for a while by the endpoint.
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include <asio/post.hpp>

#include "quic_internal.hpp"

namespace libp2p::quic {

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

ngtcp2_conn* ConnectionCallbacks::get_conn(ngtcp2_crypto_conn_ref* ref) { return static_cast<QuicConnection::Impl*>(ref->user_data)->conn; }

QuicConnection::Impl& ConnectionCallbacks::impl(void* ud) { return *from_user(ud)->impl_; }

int ConnectionCallbacks::get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* ud) {
  auto* c = from_user(ud);
  *cid = c->ep_->new_cid(cidlen);
  if (ngtcp2_crypto_generate_stateless_reset_token(token, c->ep_->reset_secret.data(), c->ep_->reset_secret.size(), cid) != 0)
    return NGTCP2_ERR_CALLBACK_FAILURE;
  auto key = cid_key(*cid);
  c->impl_->cids.push_back(key);
  c->ep_->by_cid[key] = c->shared_from_this();
  return 0;
}

int ConnectionCallbacks::remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
  auto* c = from_user(ud);
  auto key = cid_key(*cid);
  auto it = c->ep_->by_cid.find(key);
  if (it != c->ep_->by_cid.end() && it->second.get() == c) c->ep_->by_cid.erase(it);
  std::erase(c->impl_->cids, key);
  return 0;
}

int ConnectionCallbacks::handshake_completed(ngtcp2_conn*, void* ud) {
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
  if (!c->outbound_ && im.pending) {
    im.pending->settle();  // it waits to be taken now: no longer a handshake to drop
    c->ep_->accepted.push_back(c->shared_from_this());
    c->ep_->accept_ready.signal();
  }
  im.established.signal();
  return 0;
}

int ConnectionCallbacks::stream_open(ngtcp2_conn* conn, int64_t id, void* ud) {
  auto* c = from_user(ud);
  auto& im = *c->impl_;
  if (!ngtcp2_is_bidi_stream(id)) return 0;  // libp2p uses no unidirectional streams; none are allowed
  auto s = std::make_shared<StreamState>(c->ep_->ex, id);
  im.streams[id] = s;
  ++im.streams_opened;
  ngtcp2_conn_set_stream_user_data(conn, id, s.get());
  im.incoming.push_back(s);
  im.incoming_ready.signal();
  return 0;
}

int ConnectionCallbacks::recv_stream_data(ngtcp2_conn*, uint32_t flags, int64_t, uint64_t, const uint8_t* data, size_t len,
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

int ConnectionCallbacks::acked_stream_data_offset(ngtcp2_conn*, int64_t, uint64_t offset, uint64_t len, void*, void* sud) {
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

int ConnectionCallbacks::stream_close(ngtcp2_conn* conn, uint32_t, int64_t id, uint64_t, void* ud, void* sud) {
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

int ConnectionCallbacks::stream_reset(ngtcp2_conn*, int64_t, uint64_t, uint64_t, void* ud, void* sud) {
  auto* s = static_cast<StreamState*>(sud);
  if (!s) return 0;
  s->reset_received = true;
  impl(ud).pending_conn_credit += s->drop_received();
  s->readable.signal();
  return 0;
}

int ConnectionCallbacks::extend_max_local_streams_bidi(ngtcp2_conn*, uint64_t, void* ud) {
  impl(ud).credit.signal();
  return 0;
}

void ConnectionCallbacks::fill(ngtcp2_callbacks& cb, bool client) {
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

void ConnectionOps::terminate_locked(QuicConnection* c, QuicConnection::Impl& im, EndpointState& ep, Error why) {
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
void ConnectionOps::close_with_locked(QuicConnection* c, QuicConnection::Impl& im, EndpointState& ep, const ngtcp2_connection_close_error& ccerr,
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

void ConnectionOps::fail_locked(QuicConnection* c, QuicConnection::Impl& im, EndpointState& ep, int rv, const char* what) {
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
ngtcp2_tstamp ConnectionOps::pacing_start(QuicConnection::Impl& im, const ngtcp2_conn_stat& cs, size_t written,
                                          ngtcp2_tstamp ts) {
  const size_t unpaced = static_cast<size_t>(std::min<uint64_t>(written, im.unpaced_left));
  im.unpaced_left -= unpaced;
  if (unpaced == 0 || cs.smoothed_rtt == 0 || cs.cwnd == 0) return ts;
  const double rate = cs.pacing_rate > 0 ? cs.pacing_rate : static_cast<double>(cs.cwnd) / static_cast<double>(cs.smoothed_rtt) * 1.25;
  const auto credit = static_cast<ngtcp2_tstamp>(static_cast<double>(unpaced) / rate);
  return credit < ts ? ts - credit : 0;
}

void ConnectionOps::flush_locked(const std::shared_ptr<QuicConnection>& cp, QuicConnection::Impl& im, EndpointState& ep) {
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

void ConnectionOps::on_timer(const std::weak_ptr<QuicConnection>& w, uint64_t gen) {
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

void ConnectionOps::arm_timer_locked(const std::shared_ptr<QuicConnection>& c, QuicConnection::Impl& im) {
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

Result<void> ConnectionOps::setup_connection_locked(EndpointState& ep, const std::shared_ptr<QuicConnection>& c, QuicConnection::Impl& im,
                                                    bool client, const ngtcp2_cid& dcid, const ngtcp2_cid& scid,
                                                    const ngtcp2_cid* original_dcid, uint32_t version,
                                                    const AfterRetry* retry) {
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
  if (retry) settings.token = retry->token;  // the client's address is validated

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
    if (retry) {
      params.retry_scid = retry->retry_scid;
      params.retry_scid_present = 1;
    }
    params.stateless_reset_token_present = 1;
    if (ngtcp2_crypto_generate_stateless_reset_token(params.stateless_reset_token, ep.reset_secret.data(),
                                                     ep.reset_secret.size(), &scid) != 0)
      return fail(Errc::Io, "stateless reset token");
  }

  int rv = client ? ngtcp2_conn_client_new(&im.conn, &dcid, &scid, &path, version, &ep.client_cb, &settings, &params, nullptr, c.get())
                  : ngtcp2_conn_server_new(&im.conn, &dcid, &scid, &path, version, &ep.server_cb, &settings, &params, nullptr, c.get());
  if (rv != 0) return libp2p::unexpected(ngtcp2_error("connection", rv));
  if (ep.cfg.keep_alive.count() > 0) ngtcp2_conn_set_keep_alive_timeout(im.conn, to_ng(ep.cfg.keep_alive));

  auto tls_ready = setup_tls_locked(ep, im, client);
  if (!tls_ready) return tls_ready;

  auto key = cid_key(scid);
  im.cids.push_back(key);
  ep.by_cid[key] = c;
  // The client goes on sending to the ID it picked (or that our Retry gave it) until it learns ours.
  if (original_dcid) {
    auto okey = retry ? cid_key(retry->retry_scid) : cid_key(*original_dcid);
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
void ConnectionOps::give_back_locked(const std::shared_ptr<QuicConnection>& c, QuicConnection::Impl& im, EndpointState& ep,
                                     const StreamState& s, size_t n) {
  if (im.state == QuicConnection::Impl::State::Closed) return;
  if (!s.closed) ngtcp2_conn_extend_max_stream_offset(im.conn, s.id, n);
  ngtcp2_conn_extend_max_offset(im.conn, n);
  ConnectionOps::flush_locked(c, im, ep);
}

// For a stream with nothing buffered: whether more may come, the stream ended, or why not.
Result<ReadEnd> ConnectionOps::read_end_locked(const QuicConnection::Impl& im, const StreamState& s) {
  if (s.read_stopped) return fail(Errc::StreamReset, "reading stopped");  // reset by us
  if (s.fin_received) return ReadEnd::Fin;
  if (s.reset_received) {
    if (im.state == QuicConnection::Impl::State::Closed && im.error && im.error->code != Errc::ConnectionClosed)
      return libp2p::unexpected(*im.error);
    return fail(im.state == QuicConnection::Impl::State::Closed ? Errc::ConnectionClosed : Errc::StreamReset);
  }
  return ReadEnd::More;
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

uint64_t QuicConnection::streams_opened() const {
  std::lock_guard lk(ep_->mu);
  return impl_->streams_opened;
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
        ++impl_->streams_opened;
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

}  // namespace libp2p::quic
