/*
 * Lets multiaddrs that begin with a DNS component be dialled through transports that know nothing
 * of DNS. A dial resolves the name first, then tries the resulting addresses one by one on the
 * first inner transport that accepts each, until one connects. Addresses without a DNS component,
 * and listening, are handed straight to the inner transports. The factory at the end builds those
 * transports from one context and shares nothing between its calls but the configuration.
 */
#include "libp2p/dns/dns_transport.hpp"

#include <sstream>

#include "libp2p/transport/tcp/tcp_transport.hpp"

namespace libp2p::dns {

namespace {

class DnsTransport final : public Transport {
 public:
  DnsTransport(ResolverConfig cfg, std::vector<std::shared_ptr<Transport>> inner)
      : resolver_(std::make_shared<Resolver>(std::move(cfg))), inner_(std::move(inner)) {}

  std::string_view name() const override { return "dns"; }
  // A DNS address is accepted before anything is known about what it resolves to, so a dial can
  // still end in Unsupported once the results are in.
  bool can_dial(const Multiaddr& addr) const override { return is_dns_address(addr) || pick_dialer(addr); }
  bool can_listen(const Multiaddr& addr) const override {
    for (const auto& t : inner_)
      if (t->can_listen(addr)) return true;
    return false;
  }
  Result<std::shared_ptr<TransportListener>> listen(const Multiaddr& addr, InboundHandler handler) override {
    for (const auto& t : inner_)
      if (t->can_listen(addr)) return t->listen(addr, std::move(handler));
    return fail(Errc::Unsupported, "Multiaddr is not supported: " + addr.to_string());
  }
  Task<Result<std::shared_ptr<MuxedConnection>>> dial(Multiaddr addr, TransportDialOpts opts) override {
    return dial_resolved(resolver_, inner_, std::move(addr), std::move(opts));
  }

 private:
  Transport* pick_dialer(const Multiaddr& addr) const { return pick(inner_, addr); }
  static Transport* pick(const std::vector<std::shared_ptr<Transport>>& inner, const Multiaddr& addr) {
    for (const auto& t : inner)
      if (t->can_dial(addr)) return t.get();
    return nullptr;
  }

  // Holds the resolver and the transports for as long as the dial runs.
  static Task<Result<std::shared_ptr<MuxedConnection>>> dial_resolved(std::shared_ptr<Resolver> resolver,
                                                                     std::vector<std::shared_ptr<Transport>> inner,
                                                                     Multiaddr addr, TransportDialOpts opts) {
    if (!is_dns_address(addr)) {
      Transport* t = pick(inner, addr);
      if (!t) co_return fail(Errc::Unsupported, "Multiaddr is not supported: " + addr.to_string());
      // There is a single attempt here, so both arguments can be moved; the loop below has to pass
      // copies because later addresses need them.
      auto op = t->dial(std::move(addr), std::move(opts));
      co_return co_await std::move(op);
    }
    // A dial of a known peer keeps only the dnsaddr entries of that peer.
    if (opts.expected_peer && !addr.peer_id()) addr = addr.with_peer_id(*opts.expected_peer);
    auto rop = resolver->resolve(addr, opts.cancel);
    auto resolved = co_await std::move(rop);
    if (!resolved) co_return libp2p::unexpected<Error>(resolved.error());
    std::optional<Error> last;
    for (auto& a : *resolved) {
      // Checked between attempts as well, so a cancel is not followed by a dial of the next
      // address.
      if (opts.cancel && opts.cancel->cancelled()) co_return fail(Errc::ConnectionClosed, "dial cancelled");
      Transport* t = pick(inner, a);
      if (!t) {
        last = Error{Errc::Unsupported, "Multiaddr is not supported: " + a.to_string()};
        continue;
      }
      auto op = t->dial(a, opts);
      auto conn = co_await std::move(op);
      if (conn) co_return conn;
      last = conn.error();
    }
    // When every attempt fails, the caller sees the error of the last address tried, not the
    // first.
    co_return libp2p::unexpected<Error>(last.value_or(Error{Errc::Io, "no address resolved"}));
  }

  std::shared_ptr<Resolver> resolver_;
  std::vector<std::shared_ptr<Transport>> inner_;
};

}  // namespace

TransportFactory transport(ResolverConfig cfg, std::vector<TransportFactory> inner) {
  // An empty list means TCP alone, so the default configuration can dial resolved addresses.
  if (inner.empty()) inner.push_back(tcp::transport());
  return [cfg = std::move(cfg), inner = std::move(inner)](const TransportContext& ctx)
             -> Result<std::shared_ptr<Transport>> {
    std::vector<std::shared_ptr<Transport>> made;
    for (const auto& f : inner) {
      auto t = f(ctx);
      // One failing inner factory fails the whole transport; those already made are released with
      // the vector.
      if (!t) return libp2p::unexpected<Error>(t.error());
      made.push_back(std::move(*t));
    }
    return std::make_shared<DnsTransport>(cfg, std::move(made));
  };
}

}  // namespace libp2p::dns
