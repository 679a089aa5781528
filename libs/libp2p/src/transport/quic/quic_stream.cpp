// A QUIC stream's reading and writing. Data is read in the order it came and given back to the
// stream's and the connection's flow-control windows as it is read; a write waits for window and
// for the acknowledgement of what it queued beyond the send bound; a stream dropped with a side
// still open ends that side, and its unread data goes back to the connection's window.
#include "quic_internal.hpp"

namespace libp2p::quic {

const asio::any_io_executor& QuicStream::executor() const { return conn_->ep_->ex; }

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
