#include "libp2p/protocol/dcutr/behaviour.hpp"

#include <asio/steady_timer.hpp>
#include <algorithm>
#include <atomic>
#include <optional>

#include "libp2p/core/spawn.hpp"

namespace libp2p::dcutr {

namespace {

bool relayed(const Multiaddr& a) {
  for (const auto& c : a.components())
    if (c.code == proto::kP2pCircuit) return true;
  return false;
}

bool unspecified(const Multiaddr& a) {
  const auto& cs = a.components();
  if (cs.empty()) return true;
  if (cs[0].code == proto::kIp4) return cs[0].value == Bytes(4, 0);
  if (cs[0].code == proto::kIp6) return cs[0].value == Bytes(16, 0);
  return false;
}

// Addresses a peer offers that we may dial: not relayed, at most kMaxAddrs (the codec's bound).
std::vector<Multiaddr> dialable(const std::vector<Multiaddr>& in) {
  std::vector<Multiaddr> out;
  for (const auto& a : in)
    if (!relayed(a) && !unspecified(a) && std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  return out;
}

// Resets the stream when the exchange has not finished in time.
struct Deadline {
  Deadline(const std::shared_ptr<MuxedStream>& s, std::chrono::milliseconds d)
      : timer(std::make_shared<asio::steady_timer>(s->executor(), d)), done(std::make_shared<std::atomic<bool>>()) {
    timer->async_wait([w = std::weak_ptr<MuxedStream>(s), done = done](const asio::error_code& ec) {
      if (ec || *done) return;
      if (auto st = w.lock()) st->reset();
    });
  }
  ~Deadline() {
    *done = true;
    timer->cancel();
  }
  std::shared_ptr<asio::steady_timer> timer;
  std::shared_ptr<std::atomic<bool>> done;
};

Task<Result<void>> send(MuxedStream& s, HolePunch m) {
  auto framed = length_prefixed(encode(m));
  auto op = s.write(framed);
  co_return co_await std::move(op);
}

Task<Result<HolePunch>> receive(MuxedStream& s, HolePunch::Type expected) {
  auto op = read_length_prefixed(s, kMaxMessageBytes);
  auto body = co_await std::move(op);
  if (!body) co_return libp2p::unexpected(body.error());
  auto m = decode(*body);
  if (!m) co_return libp2p::unexpected(m.error());
  if (m->type != expected) co_return fail(Errc::ProtocolViolation, "dcutr: unexpected message type");
  co_return std::move(*m);
}

using Done = std::function<void(Result<std::vector<Multiaddr>>)>;

// B's side of the exchange, over the relayed connection; `done` gets A's addresses once it is
// time to dial them.
Task<void> initiate(std::shared_ptr<Connection> conn, std::vector<Multiaddr> ours, std::chrono::milliseconds timeout,
                    std::shared_ptr<const swarm::SwarmContext> ctx, Done done) {
  auto report = [&](Result<std::vector<Multiaddr>> r) { ctx->post([done, r = std::move(r)] { done(r); }); };
  auto open = conn->open_stream({kProtocol});
  auto opened = co_await std::move(open);
  if (!opened) {
    report(libp2p::unexpected(opened.error()));
    co_return;
  }
  auto s = opened->stream;
  Result<std::vector<Multiaddr>> result = fail(Errc::Timeout, "dcutr exchange");
  std::chrono::steady_clock::duration rtt{};
  {
    Deadline deadline(s, timeout);
    const auto t0 = std::chrono::steady_clock::now();
    auto w1 = send(*s, HolePunch{HolePunch::Type::Connect, std::move(ours)});
    auto sent = co_await std::move(w1);
    if (!sent) {
      result = libp2p::unexpected(sent.error());
    } else {
      auto r1 = receive(*s, HolePunch::Type::Connect);
      auto connect = co_await std::move(r1);
      rtt = std::chrono::steady_clock::now() - t0;
      if (!connect) {
        result = libp2p::unexpected(connect.error());
      } else {
        auto w2 = send(*s, HolePunch{HolePunch::Type::Sync, {}});
        auto synced = co_await std::move(w2);
        if (!synced) result = libp2p::unexpected(synced.error());
        else result = dialable(connect->obs_addrs);
      }
    }
  }
  if (!result) {
    s->reset();
    report(std::move(result));
    co_return;
  }
  auto cop = s->close_write();
  (void)co_await std::move(cop);
  if (result->empty()) {
    report(fail(Errc::InvalidArgument, "dcutr: the peer offered no address to dial"));
    co_return;
  }
  // Half the round trip: A dials as SYNC reaches it, we when it has.
  asio::steady_timer half(s->executor(), rtt / 2);
  auto wait = half.async_wait(use_tuple);
  co_await std::move(wait);
  report(std::move(result));
}

// A's side: answer CONNECT with ours, and dial as soon as SYNC is in.
Task<void> respond(std::shared_ptr<MuxedStream> s, std::vector<Multiaddr> ours, std::chrono::milliseconds timeout,
                   std::shared_ptr<const swarm::SwarmContext> ctx, Done done) {
  Result<std::vector<Multiaddr>> result = fail(Errc::Timeout, "dcutr exchange");
  {
    Deadline deadline(s, timeout);
    auto r1 = receive(*s, HolePunch::Type::Connect);
    auto connect = co_await std::move(r1);
    if (!connect) {
      result = libp2p::unexpected(connect.error());
    } else {
      auto w1 = send(*s, HolePunch{HolePunch::Type::Connect, std::move(ours)});
      auto sent = co_await std::move(w1);
      if (!sent) {
        result = libp2p::unexpected(sent.error());
      } else {
        auto r2 = receive(*s, HolePunch::Type::Sync);
        auto sync = co_await std::move(r2);
        if (!sync) result = libp2p::unexpected(sync.error());
        else result = dialable(connect->obs_addrs);
      }
    }
  }
  if (result && result->empty()) result = fail(Errc::InvalidArgument, "dcutr: the peer offered no address to dial");
  if (!result) s->reset();
  ctx->post([done, result = std::move(result)] { done(result); });
}

// After a successful punch: closes the relayed connection once nothing is on it (no open stream),
// rather than leaving it to the idle timeout; a stream still on it keeps it until it ends.
// Runs on the swarm's strand.
Task<void> close_relayed_when_idle(std::shared_ptr<const swarm::SwarmContext> ctx, std::weak_ptr<bool> alive, PeerId peer,
                                   swarm::ConnectionId relayed) {
  asio::steady_timer timer(ctx->executor());
  for (;;) {
    timer.expires_after(kRelayedCloseCheck);
    auto wait = timer.async_wait(use_tuple);
    auto [ec] = co_await std::move(wait);
    if (ec || !alive.lock()) co_return;
    auto conn = ctx->connection(relayed);
    if (!conn || conn->closed()) co_return;
    if (conn->muxed().stream_count() == 0) {
      ctx->close_connection(peer, relayed);
      co_return;
    }
  }
}

}  // namespace

namespace {
// The IP component of an address (its first), if it has one.
std::optional<MultiaddrComponent> ip_of(const Multiaddr& a) {
  const auto& cs = a.components();
  if (cs.empty() || (cs[0].code != proto::kIp4 && cs[0].code != proto::kIp6)) return std::nullopt;
  return cs[0];
}
}  // namespace

std::vector<Multiaddr> punch_targets(const std::vector<Multiaddr>& offered, std::span<const IpRange> also_public) {
  std::vector<MultiaddrComponent> ips;  // the first IP of each version: the peer's
  std::vector<Multiaddr> out;
  for (const auto& a : offered) {
    if (out.size() == kMaxPunchAddrs) break;
    auto ip = ip_of(a);
    if (!ip || !is_public_address(a, also_public)) continue;
    if (std::find(ips.begin(), ips.end(), *ip) == ips.end()) {
      if (std::any_of(ips.begin(), ips.end(), [&](const auto& k) { return k.code == ip->code; })) continue;
      ips.push_back(*ip);
    }
    out.push_back(a);
  }
  return out;
}

bool Behaviour::take_round(const PeerId& peer) {
  const auto now = std::chrono::steady_clock::now();
  const auto since = now - kPunchWindow;
  while (!all_rounds_.empty() && all_rounds_.front() < since) all_rounds_.pop_front();
  for (auto it = rounds_.begin(); it != rounds_.end();) {
    while (!it->second.empty() && it->second.front() < since) it->second.pop_front();
    it = it->second.empty() ? rounds_.erase(it) : std::next(it);
  }
  auto& mine = rounds_[peer];
  if (mine.size() >= kMaxPunchesPerPeer || all_rounds_.size() >= kMaxPunches) {
    if (mine.empty()) rounds_.erase(peer);
    return false;
  }
  mine.push_back(now);
  all_rounds_.push_back(now);
  return true;
}

struct Behaviour::Punch {
  bool initiator = false;
  int attempt = 0;
  swarm::ConnectionId relayed;
  bool dialing = false;
};

std::ostream& operator<<(std::ostream& os, const Event& e) {
  os << "Event { remote_peer_id: " << e.remote_peer_id << ", result: ";
  if (e.result) os << "Ok(" << *e.result << ")";
  else os << "Err(" << e.result.error() << ")";
  return os << " }";
}

Behaviour::Behaviour(Config cfg) : cfg_(cfg) {}
Behaviour::~Behaviour() { *alive_ = false; }

// The TCP or UDP port of an address, if it has one.
static std::optional<Bytes> port_of(const Multiaddr& a) {
  for (const auto& c : a.components())
    if (c.code == proto::kTcp || c.code == proto::kUdp) return c.value;
  return std::nullopt;
}

std::vector<Multiaddr> Behaviour::own_addresses() const {
  std::vector<Multiaddr> all = ctx_->external_addresses();
  all.insert(all.end(), observed_.begin(), observed_.end());
  const auto listening = ctx_->listen_addresses();
  for (auto& a : listening) all.push_back(a);
  auto out = dialable(all);
  // A punch crosses the internet: a loopback or LAN address would only aim the peer's dials at
  // a host of its own network.
  std::erase_if(out, [&](const Multiaddr& a) { return !is_public_address(a, cfg_.also_public); });
  // Addresses seen with one of our listen ports first: the punch dials from the listen port, so
  // a port-preserving NAT maps it there, while a port seen on a connection made from another
  // port leads nowhere. The peer dials in this order and must reach the right one in time.
  std::stable_partition(out.begin(), out.end(), [&](const Multiaddr& a) {
    const auto port = port_of(a);
    return port && std::any_of(listening.begin(), listening.end(), [&](const Multiaddr& l) { return port_of(l) == port; });
  });
  if (out.size() > kMaxAddrs) out.resize(kMaxAddrs);
  return out;
}

void Behaviour::start_exchange(const PeerId& peer, swarm::ConnectionId relayed_id) {
  auto conn = ctx_->connection(relayed_id);
  if (!conn) {
    finish(peer, fail(Errc::ConnectionClosed, "dcutr: the relayed connection is gone"));
    return;
  }
  auto& p = punches_[peer];
  ++p->attempt;
  std::weak_ptr<bool> alive = alive_;
  Done done = [this, alive, peer](Result<std::vector<Multiaddr>> r) {
    if (alive.lock()) exchange_done(peer, std::move(r), Role::Listener);
  };
  spawn(conn->executor(), initiate(conn, own_addresses(), cfg_.exchange_timeout, ctx_->share(), std::move(done)),
        "dcutr initiate");
}

void Behaviour::on_inbound_stream(const PeerId& peer, swarm::ConnectionId id, const std::string&,
                                  std::shared_ptr<MuxedStream> stream) {
  auto conn = ctx_->connection(id);
  if (!conn || !conn->is_relayed() || punches_.count(peer)) {
    stream->reset();  // only over a relayed connection, one punch per peer at a time
    return;
  }
  auto p = std::make_shared<Punch>();
  p->relayed = id;
  punches_[peer] = p;
  std::weak_ptr<bool> alive = alive_;
  Done done = [this, alive, peer](Result<std::vector<Multiaddr>> r) {
    if (alive.lock()) exchange_done(peer, std::move(r), Role::Dialer);
  };
  auto ex = stream->executor();
  spawn(ex, respond(std::move(stream), own_addresses(), cfg_.exchange_timeout, ctx_->share(), std::move(done)),
        "dcutr respond");
}

void Behaviour::exchange_done(const PeerId& peer, Result<std::vector<Multiaddr>> remote, Role role) {
  auto it = punches_.find(peer);
  if (it == punches_.end()) return;
  auto p = it->second;
  if (!remote) {
    if (p->initiator && p->attempt < kMaxAttempts) start_exchange(peer, p->relayed);
    else finish(peer, libp2p::unexpected(remote.error()));
    return;
  }
  for (auto id : ctx_->connections_of(peer))
    if (auto c = ctx_->connection(id); c && !c->is_relayed()) {
      finish(peer, id);  // already direct
      return;
    }
  auto targets = punch_targets(*remote, cfg_.also_public);
  if (targets.empty()) {
    finish(peer, fail(Errc::InvalidArgument, "dcutr: the peer offered no address we may dial"));
    return;
  }
  if (!take_round(peer)) {
    finish(peer, fail(Errc::InvalidArgument, "dcutr: too many hole punches"));
    return;
  }
  p->dialing = true;
  swarm::DialOpts o;
  o.peer = peer;
  o.condition = swarm::PeerCondition::Always;  // the relayed connection must not stop it
  o.addresses = std::move(targets);
  o.role_override = role;
  ctx_->dial(std::move(o));
}

void Behaviour::finish(const PeerId& peer, Result<swarm::ConnectionId> result) {
  auto it = punches_.find(peer);
  if (it != punches_.end()) {
    if (result) spawn(ctx_->executor(), close_relayed_when_idle(ctx_->share(), alive_, peer, it->second->relayed), "dcutr relayed close");
    punches_.erase(it);
  }
  emit(Event{peer, std::move(result)});
}

void Behaviour::on_swarm_event(const swarm::FromSwarm& ev) {
  if (const auto* e = std::get_if<swarm::from_swarm::ConnectionEstablished>(&ev)) {
    if (!swarm::is_relayed(e->endpoint)) {
      if (punches_.count(e->peer)) finish(e->peer, e->connection_id);
      return;
    }
    // A relayed connection we accepted: we start.
    if (swarm::is_dialer(e->endpoint) || punches_.count(e->peer)) return;
    auto p = std::make_shared<Punch>();
    p->initiator = true;
    p->relayed = e->connection_id;
    punches_[e->peer] = p;
    start_exchange(e->peer, e->connection_id);
  } else if (const auto* f = std::get_if<swarm::from_swarm::DialFailure>(&ev)) {
    if (!f->peer) return;
    auto it = punches_.find(*f->peer);
    if (it == punches_.end() || !it->second->dialing) return;
    // Another dial of the peer refused because we are connected or dialling (a request waiting
    // for the direct connection asks for one): not ours, whose dial has no condition.
    if (f->error.kind == swarm::DialError::Kind::DialPeerConditionFalse) return;
    auto p = it->second;
    p->dialing = false;
    if (p->initiator && p->attempt < kMaxAttempts && ctx_->connection(p->relayed)) {
      start_exchange(*f->peer, p->relayed);
      return;
    }
    finish(*f->peer, fail(Errc::ConnectionClosed, "dcutr: the direct dial failed: " + f->error.message()));
  } else if (const auto* c = std::get_if<swarm::from_swarm::NewExternalAddrCandidate>(&ev)) {
    if (std::find(observed_.begin(), observed_.end(), c->address) != observed_.end()) return;
    if (observed_.size() >= kMaxObservedCandidates) observed_.erase(observed_.begin());
    observed_.push_back(c->address);
  }
}

}  // namespace libp2p::dcutr
