// The TCP transport. Each listener runs an accept loop; each accepted or dialled socket gets a
// strand of its own on which its upgrade (and then its Yamux session) runs.
#include "libp2p/transport/tcp/tcp_transport.hpp"

#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <mutex>

#include "libp2p/core/cancel.hpp"
#include "libp2p/core/spawn.hpp"
#include "libp2p/muxer/yamux/upgrade.hpp"

namespace libp2p::tcp {

namespace {

class TcpTransport;

class Listener final : public TransportListener, public std::enable_shared_from_this<Listener> {
 public:
  Listener(asio::any_io_executor ex, const TcpConfig& cfg) : ex_(ex), l_(std::make_shared<TcpListener>(ex, cfg)) {}
  const Multiaddr& address() const override { return bound_; }
  void close() override {
    if (closed_.exchange(true)) return;
    // Closing an acceptor is not thread-safe against its pending accept: do it on its executor.
    asio::post(ex_, [l = l_] { l->close(); });
  }
  bool closed() const { return closed_; }
  std::optional<asio::ip::tcp::endpoint> local_endpoint() const { return l_->local_endpoint(); }

  asio::any_io_executor ex_;
  std::shared_ptr<TcpListener> l_;
  Multiaddr bound_;
  std::atomic<bool> closed_{false};
};

class TcpTransport final : public Transport, public std::enable_shared_from_this<TcpTransport> {
 public:
  TcpTransport(TransportContext ctx, TransportConfig cfg)
      : ctx_(std::move(ctx)),
        cfg_(std::move(cfg)),
        pending_inbound_(ctx_.max_pending_inbound, ctx_.max_pending_inbound_per_address,
                         ctx_.max_pending_inbound_per_prefix) {}

  std::string_view name() const override { return "tcp"; }
  bool can_dial(const Multiaddr& addr) const override { return is_tcp_address(addr); }
  bool can_listen(const Multiaddr& addr) const override { return is_tcp_address(addr); }

  Result<std::shared_ptr<TransportListener>> listen(const Multiaddr& addr, InboundHandler handler) override {
    auto l = std::make_shared<Listener>(ctx_.executor, cfg_.tcp);
    auto bound = l->l_->listen(addr.without_peer_id());
    if (!bound) return libp2p::unexpected(bound.error());
    l->bound_ = *bound;
    {
      std::lock_guard lk(mu_);
      std::erase_if(listeners_, [](auto& w) { return w.expired(); });
      listeners_.push_back(l);
    }
    spawn(ctx_.executor, [self = shared_from_this(), l, h = std::move(handler)]() -> Task<void> {
      co_await self->accept_loop(l, h);
    });
    return std::shared_ptr<TransportListener>(l);
  }

  Task<Result<std::shared_ptr<MuxedConnection>>> dial(Multiaddr addr, TransportDialOpts opts) override {
    addr = addr.without_peer_id();
    auto placed = ctx_.place_connection();
    auto sock = co_await tcp_dial(placed.executor, addr, cfg_.tcp, reuse_endpoint(addr), opts.cancel);
    if (!sock) co_return libp2p::unexpected(sock.error());
    asio::any_io_executor strand = sock->get_executor();
    // The upgrade runs on the socket's strand. The task is a named local: g++ 12 destroys a
    // temporary lambda inside a co_await expression twice.
    auto task = upgrade_socket(shared_from_this(), std::move(*sock), std::move(placed.lease), opts.role,
                               std::move(opts.expected_peer), std::move(opts.cancel));
    co_return co_await asio::co_spawn(strand, std::move(task), asio::use_awaitable);
  }

 private:
  static Task<Result<std::shared_ptr<MuxedConnection>>> upgrade_socket(std::shared_ptr<TcpTransport> self,
                                                                      asio::ip::tcp::socket sock,
                                                                      std::shared_ptr<void> lease, Role role,
                                                                      std::optional<PeerId> expected,
                                                                      std::shared_ptr<CancelToken> cancel,
                                                                      std::weak_ptr<PendingInbound::Slot> slot = {}) {
    asio::error_code e1, e2;
    auto remote = sock.remote_endpoint(e1);
    auto local = sock.local_endpoint(e2);
    if (e1 || e2) co_return fail_io(e1 ? e1 : e2);
    yamux::UpgradeOpts o;
    o.role = role;
    o.identity = self->ctx_.identity;
    o.expected_peer = std::move(expected);
    o.local_addr = tcp_multiaddr(local);
    o.remote_addr = tcp_multiaddr(remote);
    o.strand = sock.get_executor();
    o.timeout = self->ctx_.upgrade_timeout;
    o.cancel = std::move(cancel);
    o.yamux = self->cfg_.yamux;
    auto stream = std::make_unique<TcpSocketStream>(std::move(sock), std::move(lease));
    stream->watch_reads(std::move(slot));
    co_return co_await yamux::upgrade(std::move(stream), std::move(o));
  }

  // The same connection on a strand of `ex`: an accepted socket starts on the listener's.
  static Result<asio::ip::tcp::socket> move_to(asio::ip::tcp::socket sock, const asio::any_io_executor& ex) {
    asio::error_code ec;
    const auto protocol = sock.local_endpoint(ec).protocol();
    if (ec) return fail_io(ec);
    const auto fd = sock.release(ec);
    if (ec) return fail_io(ec);
    asio::ip::tcp::socket moved(asio::make_strand(ex));
    moved.assign(protocol, fd, ec);
    if (ec) {
      ::close(fd);
      return fail_io(ec);
    }
    return moved;
  }

  // With port reuse, a listener's endpoint of the same family and scope to bind the dial to.
  std::optional<asio::ip::tcp::endpoint> reuse_endpoint(const Multiaddr& addr) {
    if (!cfg_.tcp.port_reuse) return std::nullopt;
    auto target = tcp_endpoint(addr);
    if (!target) return std::nullopt;
    std::lock_guard lk(mu_);
    for (auto& w : listeners_) {
      auto l = w.lock();
      if (!l || l->closed()) continue;
      auto ep = l->local_endpoint();
      if (ep && ep->protocol() == target->protocol() &&
          (ep->address().is_loopback() == target->address().is_loopback() || ep->address().is_unspecified()))
        return ep;
    }
    return std::nullopt;
  }

  Task<void> accept_loop(std::shared_ptr<Listener> l, InboundHandler h) {
    for (;;) {
      auto sock = co_await l->l_->accept();
      if (l->closed()) co_return;
      if (!sock) {
        if (sock.error().code == Errc::ConnectionClosed) co_return;
        if (h.error) h.error(sock.error());
        // e.g. EMFILE: the listener stays, after a pause so a lasting error does not spin
        asio::steady_timer pause(ctx_.executor, std::chrono::milliseconds(50));
        co_await pause.async_wait(use_tuple);
        continue;
      }
      asio::error_code e1, e2;
      auto local = sock->local_endpoint(e1);
      auto remote = sock->remote_endpoint(e2);
      // Half-open set-ups cost a socket each for up to the deadline: one address or one network
      // beyond its share is refused, so that it cannot hold every slot; at the total the set-up
      // idle longest gives way (cancelled, it closes its socket on its strand).
      auto cancel = CancelToken::make();
      PendingInbound::Ticket ticket;
      if (!e1 && !e2) ticket = pending_inbound_.admit(remote.address(), [cancel] { cancel->cancel(); });
      if (!ticket) {
        asio::error_code ignored;
        sock->close(ignored);
        continue;
      }
      std::function<void(Result<std::shared_ptr<MuxedConnection>>)> done;
      if (h.incoming) done = h.incoming(tcp_multiaddr(local), tcp_multiaddr(remote));
      // Placed now that it has arrived: the counts say where connections live at this moment.
      auto placed = ctx_.place_connection();
      if (placed.executor != ctx_.executor) {
        auto moved = move_to(std::move(*sock), placed.executor);
        if (!moved) {
          ticket.reset();
          if (done) done(libp2p::unexpected(moved.error()));
          continue;
        }
        *sock = std::move(*moved);
      }
      asio::any_io_executor strand = sock->get_executor();
      spawn(strand, [self = shared_from_this(), s = std::move(*sock), done = std::move(done), lease = std::move(placed.lease),
                     cancel = std::move(cancel), ticket = std::move(ticket)]() mutable -> Task<void> {
        // Named first: g++ 12 mishandles temporaries inside co_await expressions.
        std::weak_ptr<PendingInbound::Slot> watched = ticket;
        auto upgrading = upgrade_socket(self, std::move(s), std::move(lease), Role::Listener, std::nullopt, cancel, watched);
        auto conn = co_await std::move(upgrading);
        if (!conn && cancel->cancelled())  // what the owner's report of the failed set-up says
          conn = fail(Errc::ConnectionClosed, "set-up closed to make room for a newer one");
        ticket.reset();
        if (done) done(std::move(conn));  // a failed inbound upgrade only closes that socket
        else if (conn) (*conn)->close();
      });
    }
  }

  TransportContext ctx_;
  TransportConfig cfg_;
  std::mutex mu_;
  std::vector<std::weak_ptr<Listener>> listeners_;
  PendingInbound pending_inbound_;
};

}  // namespace

TransportFactory transport(TransportConfig cfg) {
  return [cfg](const TransportContext& ctx) -> Result<std::shared_ptr<Transport>> {
    return std::shared_ptr<Transport>(std::make_shared<TcpTransport>(ctx, cfg));
  };
}

}  // namespace libp2p::tcp
