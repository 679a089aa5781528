// The QUIC transport over QuicEndpoint: listeners with their accept loops, and the choice of the
// endpoint a dial leaves from.
#include "libp2p/transport/quic/quic_transport.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "libp2p/core/spawn.hpp"

namespace libp2p::quic {

namespace {

// One listening address served by a group of endpoints that share its port. It holds the endpoints
// by shared pointer, and so do their accept loops, so an endpoint outlives whichever user lets go
// first.
class Listener final : public TransportListener {
 public:
  Listener(std::vector<std::shared_ptr<QuicEndpoint>> eps, Multiaddr bound) : eps_(std::move(eps)), bound_(std::move(bound)) {}
  const Multiaddr& address() const override { return bound_; }
  // The sockets stay: they carry the connections already made and later dials.
  void close() override {
    // The exchange lets only the first call through, so repeated or concurrent closes do nothing
    // more.
    if (closed_.exchange(true)) return;
    for (auto& ep : eps_) ep->set_accepting(false);
  }
  bool closed() const { return closed_; }
  // A dial leaves from the member with the fewest connections, the first on a tie.
  const std::shared_ptr<QuicEndpoint>& least_loaded() const {
    // Needs a non-empty group. Counts of 3, 1 and 1 pick the second endpoint. Counts are read one
    // by one and may change meanwhile, so the choice spreads load but is no exact guarantee.
    return *std::min_element(eps_.begin(), eps_.end(),
                             [](const auto& a, const auto& b) { return a->connection_count() < b->connection_count(); });
  }
  // The group has one port, so its first member's address stands for all of them.
  asio::ip::udp::endpoint local_endpoint() const { return eps_[0]->local_endpoint(); }

  std::vector<std::shared_ptr<QuicEndpoint>> eps_;  // one port; see QuicEndpoint::bind_group
  Multiaddr bound_;
  // Atomic because endpoint_for reads it under the transport's mutex while close() sets it without
  // that mutex.
  std::atomic<bool> closed_{false};
};

class QuicTransport final : public Transport, public std::enable_shared_from_this<QuicTransport> {
 public:
  QuicTransport(TransportContext ctx, QuicConfig cfg) : ctx_(std::move(ctx)), cfg_(cfg) {
    // The host's timeout and limits replace whatever the caller's config held in these fields.
    // This comes before the counter below, which is built from the replaced values.
    cfg_.handshake_timeout = ctx_.upgrade_timeout;
    cfg_.max_pending_inbound = ctx_.max_pending_inbound;
    cfg_.max_pending_inbound_per_address = ctx_.max_pending_inbound_per_address;
    cfg_.max_pending_inbound_per_prefix = ctx_.max_pending_inbound_per_prefix;
    pending_ = std::make_shared<PendingInbound>(cfg_.max_pending_inbound, cfg_.max_pending_inbound_per_address,
                                                cfg_.max_pending_inbound_per_prefix);
  }
  // Closes the endpoints of closed listeners too, since closing a listener leaves its sockets
  // open. The accept loops hold an endpoint and the handler but not the transport, so they don't
  // keep this destructor from running.
  ~QuicTransport() override {
    std::lock_guard lk(mu_);
    for (auto& l : listeners_)
      for (auto& ep : l->eps_) ep->close();
    // A slot stays null until the first dial of its family needs it.
    for (auto& e : dial_only_) if (e) e->close();
  }

  std::string_view name() const override { return "quic"; }
  bool can_dial(const Multiaddr& addr) const override { return is_quic_address(addr); }
  bool can_listen(const Multiaddr& addr) const override { return is_quic_address(addr); }

  Result<std::shared_ptr<TransportListener>> listen(const Multiaddr& addr, InboundHandler handler) override {
    auto local = quic_endpoint(addr);
    if (!local) return libp2p::unexpected(local.error());
    // The first endpoint works on the host's executor, the others on the connection executors.
    std::vector<asio::any_io_executor> executors{ctx_.executor};
    // Without a connection pool the group gets the host's executor alone; with three spare
    // executors it gets four.
    if (ctx_.connection_executors)
      for (const auto& ex : ctx_.connection_executors->spare()) executors.push_back(ex);
    auto bound = QuicEndpoint::bind_group(executors, *ctx_.identity, *local, cfg_, pending_);
    if (!bound) return libp2p::unexpected(bound.error());
    std::vector<std::shared_ptr<QuicEndpoint>> eps(std::make_move_iterator(bound->begin()), std::make_move_iterator(bound->end()));
    auto l = std::make_shared<Listener>(eps, eps[0]->listen_addr());
    {
      // The list holds a strong reference, so a listener dropped by its owner still has its
      // endpoints closed by the destructor.
      std::lock_guard lk(mu_);
      listeners_.push_back(l);
    }
    // One handler serves every loop of the group, so it is shared rather than moved into the first
    // loop.
    auto shared_handler = std::make_shared<InboundHandler>(std::move(handler));
    for (auto& ep : eps) spawn(ctx_.executor, accept_loop(ep, shared_handler), "QUIC accept loop");
    return std::shared_ptr<TransportListener>(l);
  }

  Task<Result<std::shared_ptr<MuxedConnection>>> dial(Multiaddr addr, TransportDialOpts opts) override {
    auto target = quic_endpoint(addr);
    if (!target) co_return libp2p::unexpected(target.error());
    // The lookup takes and releases the mutex inside the call, so no lock is held while the dial
    // below is suspended.
    auto ep = endpoint_for(*target);
    if (!ep) co_return libp2p::unexpected(ep.error());
    auto c = co_await (*ep)->dial(*target, std::move(opts.expected_peer), std::move(opts.cancel));
    if (!c) co_return libp2p::unexpected(c.error());
    co_return std::shared_ptr<MuxedConnection>(std::move(*c));
  }

 private:
  static Task<void> accept_loop(std::shared_ptr<QuicEndpoint> ep, std::shared_ptr<InboundHandler> h) {
    for (;;) {
      auto c = co_await ep->accept();
      // A failed accept ends this endpoint's loop for good; there is no retry.
      if (!c) co_return;
      std::function<void(Result<std::shared_ptr<MuxedConnection>>)> done;
      // The handler is asked once per connection for a callback. With no handler, or an empty
      // callback, nobody takes the connection and it is closed at once.
      if (h->incoming) done = h->incoming((*c)->local_addr(), (*c)->remote_addr());
      if (done) done(std::shared_ptr<MuxedConnection>(*c));
      else (*c)->close();
    }
  }

  // A listener's endpoint of the target's family whose address suits the target (loopback to
  // loopback, or a wildcard); otherwise the dial-only endpoint of that family.
  Result<std::shared_ptr<QuicEndpoint>> endpoint_for(const asio::ip::udp::endpoint& target) {
    std::lock_guard lk(mu_);
    const bool v4 = target.address().is_v4();
    for (auto& l : listeners_) {
      if (l->closed()) continue;
      auto local = l->local_endpoint();
      // Families must match exactly: an IPv6 wildcard listener is passed over for an IPv4 target.
      if (local.address().is_v4() != v4) continue;
      if (local.address().is_unspecified() || local.address().is_loopback() == target.address().is_loopback()) return l->least_loaded();
    }
    // A reference into the array, so the assignment below keeps the endpoint for later dials. The
    // mutex is still held, so two first dials cannot each bind one.
    auto& slot = dial_only_[v4 ? 0 : 1];
    if (!slot) {
      asio::ip::udp::endpoint any(v4 ? asio::ip::address(asio::ip::address_v4::any()) : asio::ip::address(asio::ip::address_v6::any()), 0);
      auto ep = QuicEndpoint::bind(ctx_.executor, *ctx_.identity, any, cfg_);
      // A failed bind leaves the slot null, and the next dial of this family tries again.
      if (!ep) return libp2p::unexpected(ep.error());
      (*ep)->set_accepting(false);
      slot = std::shared_ptr<QuicEndpoint>(std::move(*ep));
    }
    return slot;
  }

  TransportContext ctx_;
  QuicConfig cfg_;
  std::shared_ptr<PendingInbound> pending_;  // every listener's handshakes count here, as TCP's do
  // Guards listeners_ and dial_only_.
  std::mutex mu_;
  std::vector<std::shared_ptr<Listener>> listeners_;
  std::shared_ptr<QuicEndpoint> dial_only_[2];
};

}  // namespace

// The config is captured by value, so the factory can be called repeatedly; each call makes a
// transport with its own listeners, dial endpoints and pending count.
TransportFactory transport(QuicConfig cfg) {
  return [cfg](const TransportContext& ctx) -> Result<std::shared_ptr<Transport>> {
    return std::shared_ptr<Transport>(std::make_shared<QuicTransport>(ctx, cfg));
  };
}

}  // namespace libp2p::quic
