/*
 * Turns a raw byte stream into a multiplexed connection. upgrade_steps negotiates Noise, runs its
 * handshake, negotiates yamux inside the secured stream and starts a Session on it. upgrade wraps
 * those steps with a deadline and a cancel hook, both of which work by resetting the raw stream so
 * that the pending step fails. MuxedSession adapts the Session to the general connection
 * interface.
 */
#include "libp2p/muxer/yamux/upgrade.hpp"

#include <asio/steady_timer.hpp>

#include "libp2p/multistream/multistream.hpp"
#include "libp2p/security/noise.hpp"

namespace libp2p::yamux {

Task<Result<std::shared_ptr<MuxedStream>>> MuxedSession::open_stream() {
  auto s = co_await s_->open_stream();
  if (!s) co_return libp2p::unexpected(s.error());
  co_return std::shared_ptr<MuxedStream>(std::move(*s));
}

Task<Result<std::shared_ptr<MuxedStream>>> MuxedSession::accept_stream() {
  auto s = co_await s_->accept_stream();
  if (!s) co_return libp2p::unexpected(s.error());
  co_return std::shared_ptr<MuxedStream>(std::move(*s));
}

void MuxedSession::reset() { s_->reset(); }

namespace {

Task<Result<std::shared_ptr<MuxedConnection>>> upgrade_steps(std::unique_ptr<ByteStream> raw, const UpgradeOpts& o) {
  const bool dialer = o.role == Role::Dialer;
  const std::string noise_id(noise::kProtocolId), yamux_id(kProtocolId);
  const std::vector<std::string> noise_list{noise_id}, yamux_list{yamux_id};
  // (No co_await inside ?: here: g++ 12 destroys the temporaries of such expressions twice.)
  Result<std::string> sec;
  if (dialer) sec = co_await multistream::select(*raw, noise_list);
  else sec = co_await multistream::listen(*raw, [&](const std::string& p) { return p == noise_id; });
  if (!sec) co_return libp2p::unexpected(sec.error());
  // raw is moved away here; from now on the traffic goes through hs->stream.
  auto hs = co_await noise::handshake(std::move(raw), *o.identity, dialer, o.expected_peer);
  if (!hs) co_return libp2p::unexpected(hs.error());
  Result<std::string> mux;
  if (dialer) mux = co_await multistream::select(*hs->stream, yamux_list);
  else mux = co_await multistream::listen(*hs->stream, [&](const std::string& p) { return p == yamux_id; });
  if (!mux) co_return libp2p::unexpected(mux.error());
  auto session = std::make_shared<Session>(std::move(hs->stream), dialer, o.strand, o.yamux);
  // start needs the shared_ptr made above, since it calls shared_from_this.
  session->start();
  MuxedSession::Peer peer{std::move(hs->remote_peer), std::move(hs->remote_key), o.local_addr, o.remote_addr, o.relayed};
  co_return std::shared_ptr<MuxedConnection>(std::make_shared<MuxedSession>(std::move(session), std::move(peer)));
}

}  // namespace

Task<Result<std::shared_ptr<MuxedConnection>>> upgrade(std::unique_ptr<ByteStream> raw, UpgradeOpts opts) {
  // The deadline timer, the cancel and the upgrade share the strand; `rawp` lives until the
  // first step that takes ownership of it (Noise) finishes, and afterwards inside it, until the
  // upgrade returns and sets `done`.
  struct Guard {
    bool done = false, timed_out = false, cancelled = false;
  };
  auto g = std::make_shared<Guard>();
  ByteStream* rawp = raw.get();
  asio::steady_timer timer(opts.strand, opts.timeout);
  timer.async_wait([g, rawp](asio::error_code e) {
    if (e || g->done) return;
    g->timed_out = true;
    rawp->reset();
  });
  auto on_cancel = CancelToken::on_cancel(opts.cancel, [g, rawp, strand = opts.strand] {
    // Posting keeps the flags and rawp on one strand, wherever the cancel comes from.
    asio::post(strand, [g, rawp] {
      if (g->done) return;
      g->cancelled = true;
      rawp->reset();
    });
  });
  auto conn = co_await upgrade_steps(std::move(raw), opts);
  // Set before the timer is cancelled: a handler already queued still runs without an error, and
  // this flag is what keeps it from using rawp.
  g->done = true;
  timer.cancel();
  on_cancel.reset();
  // The steps report only the failure that the reset caused, so the flags turn it into the actual
  // reason.
  if (!conn && g->timed_out) co_return fail(Errc::Timeout, "connection upgrade");
  if (!conn && g->cancelled) co_return fail(Errc::ConnectionClosed, "dial cancelled");
  // A cancel can land after the last step that could fail from it; the finished session is then
  // reset rather than handed over.
  if (conn && g->cancelled) {
    (*conn)->reset();
    co_return fail(Errc::ConnectionClosed, "dial cancelled");
  }
  co_return conn;
}

}  // namespace libp2p::yamux
