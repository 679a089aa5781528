/*
 * Translates between multiaddrs and TCP endpoints, wraps a connected socket as a byte stream, and
 * makes such sockets by listening or dialling. A listener has to listen before it can accept, and
 * each accepted socket gets a strand of its own. A dial also makes a strand, and its connect,
 * deadline and cancellation all meet there, so they need no lock. With port reuse a dial first
 * leaves from the given local endpoint and falls back to an ephemeral port. The finished socket
 * stays bound to its strand, which callers can get back from its executor.
 */
#include "libp2p/transport/tcp/tcp.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>

#include <cstring>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/connect.hpp>
#include <asio/steady_timer.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

namespace libp2p {

using asio::ip::tcp;

// Accepts an IP component followed by TCP, with or without a closing peer id: three components
// ending in a peer id count as two. Anything else after TCP makes the address unsupported, as
// another protocol runs on top.
Result<tcp::endpoint> tcp_endpoint(const Multiaddr& addr) {
  auto& c = addr.components();
  size_t n = c.size();
  if (n > 0 && c[n - 1].code == proto::kP2p) --n;
  if (n != 2 || c[1].code != proto::kTcp) return fail(Errc::Unsupported, "not a TCP address: " + addr.to_string());
  // The port is stored high byte first: bytes 15 and 161 give 15 * 256 + 161 = 4001. The value
  // must hold two bytes.
  uint16_t port = static_cast<uint16_t>((c[1].value[0] << 8) | c[1].value[1]);
  if (c[0].code == proto::kIp4) {
    // The copy runs over the whole component value, which therefore must not exceed the array: 4
    // bytes here, 16 for IPv6 below.
    asio::ip::address_v4::bytes_type b;
    std::copy(c[0].value.begin(), c[0].value.end(), b.begin());
    return tcp::endpoint(asio::ip::address_v4(b), port);
  }
  if (c[0].code == proto::kIp6) {
    asio::ip::address_v6::bytes_type b;
    std::copy(c[0].value.begin(), c[0].value.end(), b.begin());
    return tcp::endpoint(asio::ip::address_v6(b), port);
  }
  return fail(Errc::Unsupported, "not an IP address: " + addr.to_string());
}

bool is_tcp_address(const Multiaddr& addr) { return tcp_endpoint(addr).has_value(); }

Multiaddr tcp_multiaddr(const tcp::endpoint& ep) {
  Multiaddr m;
  auto a = ep.address();
  // A dual-stack IPv6 socket reports IPv4 peers as mapped addresses. Unwrapping them gives the
  // same peer the same multiaddr whichever socket it came through.
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    m.push_back({proto::kIp4, Bytes(b.begin(), b.end())});
  } else {
    auto b = a.to_v6().to_bytes();
    m.push_back({proto::kIp6, Bytes(b.begin(), b.end())});
  }
  m.push_back({proto::kTcp, {static_cast<uint8_t>(ep.port() >> 8), static_cast<uint8_t>(ep.port())}});
  return m;
}

Task<Result<size_t>> TcpSocketStream::read_some(std::span<uint8_t> buf) {
  auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buf.data(), buf.size()), use_tuple);
  // The peer's orderly end is a success with zero bytes, not an error.
  if (ec == asio::error::eof) co_return size_t{0};
  if (ec) co_return fail_io(ec);
  // Only a read that succeeded counts as activity, and only while the slot still exists; the weak
  // pointer does not prolong it.
  if (auto slot = slot_.lock()) slot->touch();
  co_return n;
}

Task<Result<void>> TcpSocketStream::write(BytesView data) {
  // Completes when all the data is written or an error stops it, so there is no short count to
  // handle. The view does not own its bytes: the caller keeps them alive until then. After an
  // error, part of the data may have been sent.
  auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(data.data(), data.size()), use_tuple);
  if (ec) co_return fail_io(ec);
  co_return Result<void>{};
}

Task<Result<void>> TcpSocketStream::close_write() {
  asio::error_code ec;
  // Shuts only the sending direction, so the peer sees the end while reads here go on.
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) co_return fail_io(ec);
  co_return Result<void>{};
}

void TcpSocketStream::reset() {
  asio::error_code ec;
  // Closing also makes pending reads and writes complete with an error.
  socket_.close(ec);
}

// Sets both reuse options, which matter only if set before bind. The listener and the dial both
// call this because sockets sharing a port must each have asked for it.
template <class Sock>
static void apply_reuse(Sock& s) {
  int one = 1;
  s.set_option(asio::socket_base::reuse_address(true));
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
}

// Best effort: a refusal leaves the system's default, which works too.
template <class Sock>
static void apply_congestion_control(Sock& s, std::string_view name) {
  if (name.empty()) return;
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_CONGESTION, name.data(), static_cast<socklen_t>(name.size()));
}

Result<Multiaddr> TcpListener::listen(const Multiaddr& addr) {
  auto ep = tcp_endpoint(addr);
  if (!ep) return libp2p::unexpected(ep.error());
  asio::error_code ec;
  acceptor_.open(ep->protocol(), ec);
  if (ec) return fail_io(ec);
  if (cfg_.port_reuse) apply_reuse(acceptor_);
  else acceptor_.set_option(asio::socket_base::reuse_address(true));
  apply_congestion_control(acceptor_, cfg_.congestion_control);
  acceptor_.bind(*ep, ec);
  // Runs only if the bind worked, so the single check below covers both steps.
  if (!ec) acceptor_.listen(cfg_.backlog, ec);
  if (ec) {
    acceptor_.close();
    return fail_io(ec);
  }
  // Read back from the socket because a requested port of 0 is replaced by one the system picked.
  local_ = acceptor_.local_endpoint(ec);
  return tcp_multiaddr(*local_);
}

Task<Result<tcp::socket>> TcpListener::accept() {
  // A named strand: g++ 12 mishandles some temporaries inside co_await expressions.
  asio::any_io_executor strand = asio::make_strand(ex_);
  // The new socket is created on the strand passed here rather than on the acceptor's executor, so
  // connections can progress in parallel while each one's handlers stay in sequence.
  auto [ec, sock] = co_await acceptor_.async_accept(strand, use_tuple);
  if (ec) co_return fail_io(ec);
  asio::error_code ignored;
  // A refusal is ignored: the connection works without the option.
  sock.set_option(tcp::no_delay(cfg_.nodelay), ignored);
  co_return std::move(sock);
}

void TcpListener::close() {
  asio::error_code ec;
  acceptor_.close(ec);
}

// Empty until listen() has bound, and kept after close().
std::optional<tcp::endpoint> TcpListener::local_endpoint() const { return local_; }

namespace {

// Runs on `strand`, with its deadline timer on the same strand. (The socket is boxed because
// co_spawn needs a default-constructible result.)
Task<Result<std::unique_ptr<tcp::socket>>> connect_on_strand(asio::any_io_executor strand, tcp::endpoint target, Multiaddr addr,
                                            TcpConfig cfg, std::optional<tcp::endpoint> reuse_from,
                                            std::shared_ptr<CancelToken> cancel) {
  // The second round happens only after a round bound to the reused port failed; an unbound round
  // returns on every path. Each round starts its own full timeout, so a dial can take longer than
  // connect_timeout in total.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (cancel && cancel->cancelled()) co_return fail(Errc::ConnectionClosed, "dial cancelled");
    bool bind_port = cfg.port_reuse && reuse_from && attempt == 0 && reuse_from->protocol() == target.protocol();
    tcp::socket sock(strand);
    asio::error_code ec;
    sock.open(target.protocol(), ec);
    if (ec) co_return fail_io(ec);
    if (bind_port) {
      apply_reuse(sock);
      sock.bind(*reuse_from, ec);
      if (ec) continue;  // the port is taken for this pair: dial from an ephemeral port instead
    }
    sock.set_option(tcp::no_delay(cfg.nodelay), ec);
    apply_congestion_control(sock, cfg.congestion_control);
    // Plain flags suffice because they are read and written only on the strand. They are shared
    // because a queued handler can run after this round, and its socket, are gone.
    struct Deadline {
      bool done = false, fired = false, cancelled = false;
    };
    auto dl = std::make_shared<Deadline>();
    asio::steady_timer timer(strand, cfg.connect_timeout);
    timer.async_wait([dl, s = &sock](asio::error_code e) {
      // Cancelling the timer does not recall a handler already queued with success, so the error
      // alone is not enough and `done` is checked too.
      if (e || dl->done) return;
      dl->fired = true;
      asio::error_code ignored;
      s->close(ignored);
    });
    // A cancel closes the socket on its strand, as the deadline does; `done` guards the pointer.
    auto on_cancel = CancelToken::on_cancel(cancel, [dl, s = &sock, strand] {
      asio::post(strand, [dl, s] {
        if (dl->done) return;
        dl->cancelled = true;
        asio::error_code ignored;
        s->close(ignored);
      });
    });
    auto [cec] = co_await sock.async_connect(target, use_tuple);
    // Set before the socket is moved or destroyed, since the handlers hold a bare pointer to it.
    dl->done = true;
    timer.cancel();
    on_cancel.reset();
    // Checked before the connect's own result: closing the socket makes the connect fail as
    // aborted, which would otherwise be reported as an I/O error or start the second round.
    if (dl->cancelled) co_return fail(Errc::ConnectionClosed, "dial cancelled");
    if (dl->fired) co_return fail(Errc::Timeout, "connecting to " + addr.to_string());
    if (cec) {
      // Binding the listening port makes the 4-tuple collide with an existing connection to the
      // same remote; an ephemeral port then still gets through.
      if (bind_port) continue;
      co_return fail_io(cec);
    }
    co_return std::make_unique<tcp::socket>(std::move(sock));
  }
  co_return fail(Errc::Io, "cannot connect to " + addr.to_string());
}

}  // namespace

Task<Result<tcp::socket>> tcp_dial(asio::any_io_executor ex, const Multiaddr& addr, const TcpConfig& cfg,
                                   std::optional<tcp::endpoint> reuse_from, std::shared_ptr<CancelToken> cancel) {
  // addr and cfg are references, so they must stay alive until this coroutine has passed them on;
  // the connecting task takes its own copies.
  auto ep = tcp_endpoint(addr);
  if (!ep) co_return libp2p::unexpected(ep.error());
  asio::any_io_executor strand = asio::make_strand(ex);
  // A named task: g++ 12 mishandles temporaries inside co_await expressions.
  auto task = connect_on_strand(strand, *ep, addr, cfg, reuse_from, std::move(cancel));
  // The connect runs on the new strand, while this coroutine resumes on its own executor.
  auto sock = co_await asio::co_spawn(strand, std::move(task), asio::use_awaitable);
  if (!sock) co_return libp2p::unexpected(sock.error());
  co_return std::move(**sock);
}

}  // namespace libp2p
