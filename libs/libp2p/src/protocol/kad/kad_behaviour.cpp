/*
 * Keeps a Kademlia routing table fed, runs lookups over it and answers other peers' requests.
 * start_query seeds a query from the table, step asks the closest candidates, and on_query_answer
 * records the peer, adds the peers it named and calls step again until finish reports the result.
 * send_request uses an open connection or parks the request in waiting_for_dial_ until
 * on_swarm_event sees the dial succeed or fail. Network work runs as coroutines on the io
 * executor, with results posted back through the swarm context; table and store sit in state_
 * behind a mutex because the server tasks use them too.
 */
#include "libp2p/protocol/kad/kad_behaviour.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <algorithm>

#include "libp2p/core/spawn.hpp"

namespace libp2p::kad {

namespace {

template <class T>
void print_list(std::ostream& os, const std::vector<T>& v) {
  os << "[";
  for (size_t i = 0; i < v.size(); ++i) os << (i ? ", " : "") << v[i];
  os << "]";
}

std::string rfc3339_now() {
  auto t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Sends the body behind its length as a varint, in one write: a body of 300 bytes goes out as AC
// 02 followed by those 300. The coroutine holds only a reference to m, so the caller must keep it
// alive until the write is done.
Task<Result<void>> write_message(MuxedStream& s, const Message& m) {
  Bytes body = encode(m);
  Bytes out = varint::encode(body.size());
  out.insert(out.end(), body.begin(), body.end());
  auto op = s.write(out);
  co_return co_await std::move(op);
}

}  // namespace

std::ostream& operator<<(std::ostream& os, const QueryId& id) { return os << "QueryId(" << id.value << ")"; }

std::ostream& event::operator<<(std::ostream& os, const KadEvent& ev) {
  std::visit(
      [&](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, event::RoutingUpdated>) {
          os << "RoutingUpdated { peer: " << e.peer << ", is_new_peer: " << (e.is_new_peer ? "true" : "false")
             << ", addresses: ";
          print_list(os, e.addresses);
          os << ", old_peer: ";
          if (e.old_peer) os << "Some(" << *e.old_peer << ")";
          else os << "None";
          os << " }";
        } else if constexpr (std::is_same_v<T, event::RoutablePeer>) {
          os << "RoutablePeer { peer: " << e.peer << ", address: " << e.address << " }";
        } else if constexpr (std::is_same_v<T, event::PendingRoutablePeer>) {
          os << "PendingRoutablePeer { peer: " << e.peer << ", address: " << e.address << " }";
        } else if constexpr (std::is_same_v<T, event::UnroutablePeer>) {
          os << "UnroutablePeer { peer: " << e.peer << " }";
        } else if constexpr (std::is_same_v<T, event::InboundRequest>) {
          os << "InboundRequest { peer: " << e.peer << ", request: " << e.request << " }";
        } else {
          os << "OutboundQueryProgressed { id: " << e.id << ", kind: "
             << (e.kind == event::QueryKind::Bootstrap         ? "Bootstrap"
                 : e.kind == event::QueryKind::GetClosestPeers ? "GetClosestPeers"
                                                               : "FindPeer")
             << ", key: 0x" << hex(e.key) << ", peers: ";
          print_list(os, e.peers);
          os << ", requests: " << e.requests << ", failures: " << e.failures << ", found_addresses: ";
          print_list(os, e.found_addresses);
          os << " }";
        }
      },
      ev);
  return os;
}

// Members are initialised in the order the class declares them, so local_ and cfg_ have to come
// before state_ and listening_: local is moved away while state_ is built, and cfg_ is read there.
// Without a bootstrap_once_listening_on check the behaviour counts as listening from the start.
KadBehaviour::KadBehaviour(PeerId local, Config cfg)
    : local_(local), cfg_(std::move(cfg)), state_(std::make_shared<State>(std::move(local), cfg_.k)),
      listening_(!cfg_.bootstrap_once_listening_on) {}

KadBehaviour::~KadBehaviour() {
  // Expires the weak pointers held by posted callbacks and by the timer task, so these return
  // before they touch this object. Cancelling the timer then wakes its wait with an error.
  alive_.reset();
  if (timer_) timer_->cancel();
}

// Routing changes can happen before the swarm attaches, when there is nobody to emit to; they are
// held in order until attach sends them.
void KadBehaviour::report(KadEvent ev) {
  if (ctx_) emit(std::move(ev));
  else before_attach_.push_back(std::move(ev));
}

void KadBehaviour::attach(swarm::SwarmContext& ctx) {
  ctx_ = &ctx;
  // What happened to the table before the swarm existed (the bootstrap peers) is its first news.
  for (auto& ev : before_attach_) emit(std::move(ev));
  before_attach_.clear();
  if (cfg_.automatic_bootstrap) {
    timer_ = std::make_shared<asio::steady_timer>(ctx.executor());
    spawn(ctx.executor(), run_bootstrap_timer(timer_, cfg_.bootstrap_interval, alive_, this), "kad bootstrap timer");
    if (bootstrap_on_attach_) schedule_bootstrap();
  }
}

// self is a plain pointer, and only the alive check after each wait allows its use. The task
// shares ownership of the timer, so the timer can outlive the behaviour, and a cancelled wait ends
// the loop. The first round comes after one full interval, not at once.
Task<void> KadBehaviour::run_bootstrap_timer(std::shared_ptr<asio::steady_timer> timer, std::chrono::milliseconds every,
                                             std::weak_ptr<bool> alive, KadBehaviour* self) {
  for (;;) {
    timer->expires_after(every);
    auto op = timer->async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    auto [ec] = co_await std::move(op);
    if (ec || !alive.lock()) co_return;
    (void)self->bootstrap();
  }
}

// Asks for one bootstrap soon. While detached or not yet listening the wish is kept in
// bootstrap_on_attach_, and while one is already posted further calls do nothing, so several calls
// in a row lead to a single bootstrap.
void KadBehaviour::schedule_bootstrap() {
  if (!cfg_.automatic_bootstrap) return;
  if (!ctx_ || !listening_) {
    bootstrap_on_attach_ = true;
    return;
  }
  bootstrap_on_attach_ = false;
  if (bootstrap_scheduled_) return;
  bootstrap_scheduled_ = true;
  ctx_->post([alive = std::weak_ptr<bool>(alive_), this] {
    if (!alive.lock()) return;
    bootstrap_scheduled_ = false;
    (void)bootstrap();
  });
}

// Must be called without state_->mu held, since it takes that lock to copy the addresses and
// reports only after letting go. Unchanged and Local give the owner no news and are not reported.
void KadBehaviour::routing_event(const PeerId& peer, const Multiaddr& addr, RoutingTable::Update u) {
  using O = RoutingTable::Outcome;
  switch (u.outcome) {
    case O::Added:
    case O::Replaced:
    case O::Updated: {
      std::vector<Multiaddr> addrs;
      {
        std::lock_guard lk(state_->mu);
        if (auto* e = state_->table.find(peer)) addrs = e->addrs;
      }
      report(event::RoutingUpdated{peer, u.is_new_peer(), std::move(addrs), u.evicted});
      break;
    }
    case O::Full:
      report(event::PendingRoutablePeer{peer, addr});
      break;
    case O::Unchanged:
    case O::Local:
      break;
  }
}

RoutingTable::Update KadBehaviour::add_address(const PeerId& peer, const Multiaddr& addr) {
  RoutingTable::Update u;
  bool was_empty;
  {
    std::lock_guard lk(state_->mu);
    was_empty = state_->table.size() == 0;
    u = state_->table.add_address(peer, addr);
  }
  routing_event(peer, addr, u);
  if (was_empty && u.is_new_peer()) schedule_bootstrap();
  return u;
}

// Only the table entry goes. Addresses learnt from other peers stay in known_, so addresses_of can
// still return some for this peer.
bool KadBehaviour::remove_peer(const PeerId& peer) {
  std::lock_guard lk(state_->mu);
  return state_->table.remove_peer(peer);
}

std::optional<QueryId> KadBehaviour::bootstrap() { return start_query(event::QueryKind::Bootstrap, local_.bytes()); }

std::optional<QueryId> KadBehaviour::get_closest_peers(const PeerId& target) {
  return start_query(event::QueryKind::GetClosestPeers, target.bytes());
}

std::optional<QueryId> KadBehaviour::find_peer(const PeerId& target) {
  return start_query(event::QueryKind::FindPeer, target.bytes());
}

// Returns nothing while detached or when the table has no peer to start from. A returned id may
// belong to a query that is already over: step finishes it at once if none of the candidates can
// be dialled.
std::optional<QueryId> KadBehaviour::start_query(event::QueryKind kind, Bytes key) {
  if (!ctx_) return std::nullopt;
  Query q;
  q.id = QueryId{next_query_++};
  q.kind = kind;
  q.target = key_of(key);
  q.key = std::move(key);
  {
    std::lock_guard lk(state_->mu);
    for (auto& e : state_->table.closest(q.target, cfg_.k))
      q.candidates.push_back({e.peer, distance(e.key, q.target)});
  }
  if (q.candidates.empty()) return std::nullopt;
  auto id = q.id;
  queries_.emplace(id.value, std::move(q));
  step(id.value);
  return id;
}

// Tops a query up to alpha requests in flight, or ends it. With k = 3 and candidates Succeeded,
// Failed, InFlight, Waiting, Waiting, the failed one is passed over and the window is the first,
// third and fourth: the fourth may be asked, the fifth only if one of those three fails.
void KadBehaviour::step(uint64_t qid) {
  auto it = queries_.find(qid);
  if (it == queries_.end()) return;
  auto& q = it->second;
  using S = Candidate::State;
  // A candidate that cannot be dialled fails at once and lets the next one in; requests answer
  // only later (posted), so nothing here changes the query behind our back.
  for (bool failed_now = true; failed_now;) {
    failed_now = false;
    // Only the k closest candidates that have not failed matter.
    std::vector<Candidate*> live;
    for (auto& c : q.candidates) {
      if (c.state == S::Failed) continue;
      live.push_back(&c);
      if (live.size() == cfg_.k) break;
    }
    for (auto* c : live) {
      if (q.in_flight >= cfg_.alpha || q.requests >= kMaxQueryRequests) break;
      if (c->state != S::Waiting) continue;
      PeerId peer = c->peer;
      std::optional<std::vector<Multiaddr>> dial;
      // Only a request that would start a dial picks addresses and spends dial budget. With a
      // connection open, or a dial to this peer already pending, dial stays unset and the request
      // joins what is there.
      if (ctx_->connections_of(peer).empty() && !waiting_for_dial_.count(peer)) {
        dial = query_dial_addresses(peer);
        if (dial->empty()) {
          c->state = S::Failed;
          ++q.failures;
          failed_now = true;
          continue;
        }
      }
      // State and counters change before the request is sent, so that the answer finds its
      // candidate InFlight; on_query_answer matches on just that.
      c->state = S::InFlight;
      ++q.in_flight;
      ++q.requests;
      Message m;
      m.type = MessageType::FindNode;
      m.key = q.key;
      send_request(
          peer, std::move(m),
          [this, alive = std::weak_ptr<bool>(alive_), qid, peer](Result<Message> r, std::optional<Multiaddr> d) {
            if (alive.lock()) on_query_answer(qid, peer, std::move(r), std::move(d));
          },
          std::move(dial));
    }
  }
  // The query ends when nothing is in flight and the k closest candidates that have not failed
  // hold none still to ask, or when the request cap is reached. finish erases the query, so
  // neither it nor q may be used afterwards.
  if (q.in_flight > 0) return;
  bool waiting = false;
  size_t seen = 0;
  for (auto& c : q.candidates) {
    if (c.state == S::Failed) continue;
    if (c.state == S::Waiting) waiting = true;
    if (++seen == cfg_.k) break;
  }
  if (waiting && q.requests < kMaxQueryRequests) return;
  finish(it, {});
}

void KadBehaviour::finish(std::map<uint64_t, Query>::iterator it, std::vector<Multiaddr> found) {
  auto& q = it->second;
  // Copied out before the erase, which destroys q. The query is gone before the event goes out, so
  // nothing that follows can step it again. The peers listed are those that answered, in candidate
  // order and at most k.
  event::OutboundQueryProgressed done{q.id, q.kind, q.key, {}, q.requests, q.failures, std::move(found)};
  for (auto& c : q.candidates) {
    if (c.state != Candidate::State::Succeeded) continue;
    done.peers.push_back(c.peer);
    if (done.peers.size() == cfg_.k) break;
  }
  queries_.erase(it);
  emit(std::move(done));
}

// Table addresses come first, then the ones other peers gave, without duplicates. Callers that
// keep only the front of the list depend on that order.
std::vector<Multiaddr> KadBehaviour::addresses_of(const PeerId& peer) const {
  std::vector<Multiaddr> out;
  {
    std::lock_guard lk(state_->mu);
    if (auto* e = state_->table.find(peer)) out = e->addrs;
  }
  if (auto k = known_.find(peer); k != known_.end())
    for (const auto& a : k->second)
      if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  return out;
}

void KadBehaviour::on_query_answer(uint64_t qid, const PeerId& peer, Result<Message> r,
                                   std::optional<Multiaddr> dialled) {
  if (r) {
    // It answered as a server: it belongs in the routing table.
    if (dialled) {
      RoutingTable::Update u;
      {
        std::lock_guard lk(state_->mu);
        u = state_->table.add_address(peer, *dialled, true);
      }
      routing_event(peer, *dialled, u);
    } else if (auto k = known_.find(peer); k != known_.end() && !k->second.empty()) {
      // Answered over a connection it opened: the addresses others gave for it stand in.
      for (const auto& a : k->second) {
        RoutingTable::Update u;
        {
          std::lock_guard lk(state_->mu);
          u = state_->table.add_address(peer, a, true);
        }
        routing_event(peer, a, u);
      }
    } else {
      bool in_table;
      {
        std::lock_guard lk(state_->mu);
        in_table = state_->table.find(peer) != nullptr;
      }
      if (!in_table) emit(event::UnroutablePeer{peer});
    }
  }
  // Only what may be dialled of the peers it names counts.
  std::vector<std::pair<PeerId, std::vector<Multiaddr>>> named;
  if (r) {
    for (const auto& p : r->closer_peers) {
      if (p.id == local_) continue;
      auto addrs = usable_addresses(p);
      if (addrs.empty()) continue;
      learn(p.id, addrs);
      named.emplace_back(p.id, std::move(addrs));
    }
  }
  // A FindPeer query can end with other requests still out. Their late answers have fed the table
  // and known_ above, and stop here.
  auto it = queries_.find(qid);
  if (it == queries_.end()) return;
  auto& q = it->second;
  for (auto& c : q.candidates) {
    if (c.peer != peer || c.state != Candidate::State::InFlight) continue;
    c.state = r ? Candidate::State::Succeeded : Candidate::State::Failed;
    break;
  }
  if (q.in_flight) --q.in_flight;
  if (!r) ++q.failures;
  // A lookup of a peer ends as soon as the peer answers or an answer names it.
  if (r && q.kind == event::QueryKind::FindPeer) {
    // The answering peer wins over a mention of the target in its list. named holds only peers
    // with usable addresses, so an answer that names the target without any does not end the
    // lookup.
    const PeerId* target = nullptr;
    for (const auto& [id, addrs] : named)
      if (id.bytes() == q.key) target = &id;
    if (peer.bytes() == q.key) target = &peer;
    if (target) {
      auto addrs = addresses_of(*target);
      if (dialled && peer == *target && std::find(addrs.begin(), addrs.end(), *dialled) == addrs.end())
        addrs.insert(addrs.begin(), *dialled);
      finish(it, std::move(addrs));
      return;
    }
  }
  if (r) {
    for (const auto& [id, addrs] : named) {
      if (std::any_of(q.candidates.begin(), q.candidates.end(), [&](const Candidate& c) { return c.peer == id; }))
        continue;
      if (q.candidates.size() >= kMaxQueryCandidates) break;
      q.candidates.push_back({id, distance(key_of(id), q.target)});
    }
    std::stable_sort(q.candidates.begin(), q.candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return a.distance < b.distance; });
  }
  step(qid);
}

// At the peer cap one entry is dropped to make room, whichever the container puts first. Once a
// peer's own list is full, further addresses are ignored and the earliest learnt stay.
void KadBehaviour::learn(const PeerId& peer, const std::vector<Multiaddr>& addrs) {
  if (peer == local_ || addrs.empty()) return;
  auto it = known_.find(peer);
  if (it == known_.end()) {
    if (known_.size() >= kMaxKnownPeers) known_.erase(known_.begin());
    it = known_.emplace(peer, std::vector<Multiaddr>{}).first;
  }
  for (const auto& a : addrs) {
    if (std::find(it->second.begin(), it->second.end(), a) != it->second.end()) continue;
    if (it->second.size() >= kMaxAddrsPerEntry) break;
    it->second.push_back(a);
  }
}

std::vector<Multiaddr> KadBehaviour::usable_addresses(const KadPeer& p) const {
  std::vector<Multiaddr> out;
  for (const auto& a : p.addrs) {
    auto plain = a.without_peer_id();
    if (cfg_.public_addresses_only && !is_public_address(plain, cfg_.also_public)) continue;
    if (std::find(out.begin(), out.end(), plain) == out.end()) out.push_back(std::move(plain));
  }
  return out;
}

namespace {
// The IP an attempt at `a` sends its packets to (a relay's, for a circuit); empty for a name.
Bytes destination_ip(const Multiaddr& a) {
  for (const auto& c : a.components()) {
    if (c.code == proto::kIp4 || c.code == proto::kIp6) return c.value;
    // A host name before any IP ends the search: the empty result exempts the address from the
    // per-IP limit, though it still counts towards the total in query_dial_addresses.
    if (c.code == proto::kDns || c.code == proto::kDns4 || c.code == proto::kDns6 || c.code == proto::kDnsaddr) break;
  }
  return {};
}
}  // namespace

// Picks addresses under three limits: per peer, per destination IP and in total within
// kDialBudgetWindow. Choosing an address charges it at once, whatever the dial later does. With a
// per-IP limit of 2 and three addresses on one IP, the third is passed over and the search goes
// on, while a spent total ends it.
std::vector<Multiaddr> KadBehaviour::query_dial_addresses(const PeerId& peer) {
  auto all = addresses_of(peer);
  const auto now = std::chrono::steady_clock::now();
  while (!dial_charges_.empty() && now - dial_charges_.front().at >= kDialBudgetWindow) dial_charges_.pop_front();
  auto host = ctx_->host();
  std::vector<Multiaddr> out;
  for (const auto& a : all) {
    if (out.size() == kMaxQueryDialAddrsPerPeer || dial_charges_.size() >= kMaxQueryDialAddrs) break;
    if (host && !host->can_dial(a)) continue;
    Bytes ip = destination_ip(a);
    if (!ip.empty() && static_cast<size_t>(std::count_if(dial_charges_.begin(), dial_charges_.end(), [&](const DialCharge& c) {
                         return c.ip == ip;
                       })) >= kMaxQueryDialAddrsPerIp)
      continue;
    dial_charges_.push_back({now, std::move(ip)});
    out.push_back(a);
  }
  return out;
}

// Takes the first open connection, or queues the request behind a dial to the peer. Only the
// request that finds the queue empty starts the dial, so five requests in a row cause one. While
// detached, done runs before this returns.
void KadBehaviour::send_request(const PeerId& peer, Message m, Callback done,
                                std::optional<std::vector<Multiaddr>> dial_addresses) {
  if (!ctx_) {
    done(fail(Errc::ConnectionClosed, "kad: not attached"), std::nullopt);
    return;
  }
  auto cids = ctx_->connections_of(peer);
  if (!cids.empty()) {
    start_request(peer, cids.front(), std::move(m), std::move(done));
    return;
  }
  auto& waiting = waiting_for_dial_[peer];
  if (waiting.size() >= kMaxPendingRequestsPerPeer) {
    // Answered later, as every request is: the caller may be in the middle of a query step.
    ctx_->post([alive = std::weak_ptr<bool>(alive_), done = std::move(done)] {
      if (alive.lock()) done(fail(Errc::TooManyStreams, "kad: too many requests waiting for a dial"), std::nullopt);
    });
    return;
  }
  bool first = waiting.empty();
  waiting.push_back({std::move(m), std::move(done)});
  if (!first) return;
  if (dial_addresses) {
    swarm::DialOpts opts;
    opts.peer = peer;
    opts.addresses = std::move(*dial_addresses);
    ctx_->dial(std::move(opts));
  } else {
    ctx_->dial(swarm::DialOpts::peer_id(peer));
  }
}

void KadBehaviour::start_request(const PeerId& peer, swarm::ConnectionId cid, Message m, Callback done) {
  auto conn = ctx_->connection(cid);
  if (!conn) {
    ctx_->post([alive = std::weak_ptr<bool>(alive_), done = std::move(done)] {
      if (alive.lock()) done(fail(Errc::ConnectionClosed, "kad: connection gone"), std::nullopt);
    });
    return;
  }
  (void)peer;
  // Counts running requests per connection, and connection_keep_alive answers true while an entry
  // exists. Two requests give 2, then 1 after the first answer, and the second answer removes the
  // entry.
  ++busy_[cid];
  std::optional<Multiaddr> dialled;
  // Captured now, because ConnectionClosed may erase the dialled_ entry before the answer comes
  // in.
  if (auto d = dialled_.find(cid); d != dialled_.end()) dialled = d->second;
  auto finish = [this, alive = std::weak_ptr<bool>(alive_), cid, dialled, done = std::move(done)](Result<Message> r) {
    if (!alive.lock()) return;
    if (auto b = busy_.find(cid); b != busy_.end() && b->second && --b->second == 0) busy_.erase(b);
    done(std::move(r), dialled);
  };
  spawn(ctx_->io_executor(),
        run_request(std::move(conn), cfg_.protocol, std::move(m), cfg_.request_timeout, alive_, ctx_->share(),
                    std::move(finish)),
        "kad request");
}

// Runs one request on its own stream: open, write, read one answer, post the result. One timer
// covers all of it from opening on. The Guard settles the race between timer and task: under its
// lock either finished is set first and the timer does nothing, or expired is set and the result
// becomes Timeout.
Task<void> KadBehaviour::run_request(std::shared_ptr<Connection> conn, std::string protocol, Message m,
                                     std::chrono::milliseconds timeout, std::weak_ptr<bool> alive,
                                     std::shared_ptr<const swarm::SwarmContext> ctx,
                                     std::function<void(Result<Message>)> done) {
  (void)alive;
  auto post_result = [&ctx, &done](Result<Message> r) {
    ctx->post([done = std::move(done), r = std::move(r)]() mutable { done(std::move(r)); });
  };
  // The deadline resets the stream, which ends whatever read or write is waiting.
  struct Guard {
    std::mutex mu;
    std::shared_ptr<MuxedStream> stream;
    bool finished = false, expired = false;
  };
  auto guard = std::make_shared<Guard>();
  auto timer = std::make_shared<asio::steady_timer>(conn->executor(), timeout);
  timer->async_wait([guard](const asio::error_code& ec) {
    if (ec) return;
    std::lock_guard lk(guard->mu);
    if (guard->finished) return;
    guard->expired = true;
    if (guard->stream) guard->stream->reset();
  });
  auto open_op = conn->open_stream({protocol});
  auto opened = co_await std::move(open_op);
  if (!opened) {
    timer->cancel();
    post_result(libp2p::unexpected(opened.error()));
    co_return;
  }
  auto stream = opened->stream;
  {
    std::lock_guard lk(guard->mu);
    guard->stream = stream;
    // The deadline may have passed while the stream was still being opened, when the timer had
    // nothing to reset, so the reset is made up for here.
    if (guard->expired) stream->reset();
  }
  Result<Message> result = fail(Errc::Timeout, "kad request");
  auto wop = write_message(*stream, m);
  auto written = co_await std::move(wop);
  if (!written) {
    result = libp2p::unexpected(written.error());
  } else if (m.type == MessageType::AddProvider) {
    result = m;  // no answer comes
  } else {
    auto rop = read_length_prefixed(*stream, kMaxMessageBytes);
    auto body = co_await std::move(rop);
    if (!body) result = libp2p::unexpected(body.error());
    else result = decode(*body);
  }
  {
    // Overrides even an answer that arrived, if the deadline struck before finished was set, since
    // the stream has been reset by then.
    std::lock_guard lk(guard->mu);
    guard->finished = true;
    if (guard->expired) result = fail(Errc::Timeout, "kad request");
  }
  timer->cancel();
  if (result) {
    auto cop = stream->close_write();
    (void)co_await std::move(cop);
  } else {
    stream->reset();
  }
  post_result(std::move(result));
}

void KadBehaviour::on_inbound_stream(const PeerId& peer, swarm::ConnectionId id, const std::string&,
                                     std::shared_ptr<MuxedStream> stream) {
  report_speaker(peer, id);
  spawn(ctx_->io_executor(), run_server(std::move(stream), peer, state_, cfg_.k, ctx_->share(), event_sink()),
        "kad server");
}

// Such a peer enters the table only once it answers one of our queries (a client-mode peer never
// does); the owner hears of it now, at most once per connection.
void KadBehaviour::report_speaker(const PeerId& peer, swarm::ConnectionId cid) {
  if (!speakers_reported_.insert(cid).second) return;
  bool in_table = false, full = false;
  {
    std::lock_guard lk(state_->mu);
    in_table = state_->table.find(peer) != nullptr;
    full = !in_table && state_->table.bucket_full(peer);
  }
  if (in_table) return;
  auto dialled = dialled_.find(cid);
  if (dialled == dialled_.end()) {
    report(event::UnroutablePeer{peer});
  } else if (full) {
    report(event::PendingRoutablePeer{peer, dialled->second});
  } else {
    report(event::RoutablePeer{peer, dialled->second});
  }
}

// Takes the shared state and handles as arguments rather than the behaviour, so it can run on past
// the behaviour's destruction. One stream may carry several requests in turn, up to the cap, after
// which our side is closed.
Task<void> KadBehaviour::run_server(std::shared_ptr<MuxedStream> stream, PeerId peer, std::shared_ptr<State> st,
                                    size_t k, std::shared_ptr<const swarm::SwarmContext> ctx,
                                    std::shared_ptr<const EventSink> sink) {
  for (size_t n = 0; n < kMaxInboundMessagesPerStream; ++n) {
    auto rop = read_length_prefixed(*stream, kMaxMessageBytes);
    auto body = co_await std::move(rop);
    if (!body) {
      if (body.error().code != Errc::Eof) stream->reset();
      co_return;  // the requester closed its side: done
    }
    auto req = decode(*body);
    if (!req) {
      stream->reset();
      co_return;
    }
    auto ans = answer_from(*st, k, peer, *req);
    ctx->post([sink, ev = KadEvent(event::InboundRequest{peer, req->type})] {
      if (*sink) (*sink)(ev);
    });
    if (ans.refuse) {
      stream->reset();
      co_return;
    }
    if (ans.response) {
      auto wop = write_message(*stream, *ans.response);
      auto w = co_await std::move(wop);
      if (!w) co_return;
    }
  }
  auto cop = stream->close_write();
  (void)co_await std::move(cop);
}

KadBehaviour::Answer KadBehaviour::answer(const PeerId& from, const Message& request) {
  return answer_from(*state_, cfg_.k, from, request);
}

// Holds the state lock throughout, so the record and the closer peers in one answer come from the
// same moment. Nothing is awaited here, so the lock is not kept across a suspension.
KadBehaviour::Answer KadBehaviour::answer_from(State& st, size_t k, const PeerId& from, const Message& req) {
  std::lock_guard lk(st.mu);
  auto closer = [&] {
    std::vector<KadPeer> out;
    // One more than k is fetched because the requester itself is left out. With k = 20, 21 entries
    // less the requester make 20; if it is not among them, the size check drops the last.
    for (auto& e : st.table.closest(key_of(req.key), k + 1)) {
      if (e.peer == from || out.size() == k) continue;
      out.push_back({e.peer, e.addrs, e.connected ? ConnectionType::Connected : ConnectionType::NotConnected});
    }
    return out;
  };
  Answer a;
  Message resp;
  resp.type = req.type;
  resp.key = req.key;
  switch (req.type) {
    case MessageType::FindNode:
      resp.closer_peers = closer();
      a.response = std::move(resp);
      break;
    case MessageType::GetValue:
      resp.record = st.store.get(req.key);
      resp.closer_peers = closer();
      a.response = std::move(resp);
      break;
    case MessageType::PutValue: {
      // The record must be for the key the request names, and that key must not be empty;
      // otherwise run_server resets the stream instead of echoing.
      if (!req.record || req.record->key != req.key || req.key.empty()) {
        a.refuse = true;
        break;
      }
      Record r = *req.record;
      r.time_received = rfc3339_now();
      if (!st.store.put(std::move(r))) {
        a.refuse = true;
        break;
      }
      a.response = req;  // the echo confirms the store
      break;
    }
    case MessageType::GetProviders:
      resp.provider_peers = st.store.providers(req.key);
      resp.closer_peers = closer();
      a.response = std::move(resp);
      break;
    case MessageType::AddProvider:
      // Only the sender may announce itself.
      for (const auto& p : req.provider_peers)
        if (p.id == from && !req.key.empty()) st.store.add_provider(req.key, p);
      break;
    case MessageType::Ping:
      a.response = req;
      break;
  }
  return a;
}

// Offers the addresses we hold for the peer being dialled, and none if the dial names no peer.
// Cutting at the limit favours the table's addresses, which addresses_of puts first.
Result<std::vector<Multiaddr>> KadBehaviour::handle_pending_outbound_connection(swarm::ConnectionId,
                                                                                const std::optional<PeerId>& peer,
                                                                                const std::vector<Multiaddr>&) {
  std::vector<Multiaddr> out;
  if (!peer) return out;
  out = addresses_of(*peer);
  if (out.size() > kMaxSuppliedAddrsPerPeer) out.resize(kMaxSuppliedAddrsPerPeer);
  return out;
}

void KadBehaviour::on_swarm_event(const swarm::FromSwarm& ev) {
  if (auto* l = std::get_if<swarm::from_swarm::NewListenAddr>(&ev)) {
    // The first address that passes the check counts as listening for good; a bootstrap put off
    // until now is then scheduled.
    if (!listening_ && cfg_.bootstrap_once_listening_on(l->address)) {
      listening_ = true;
      if (bootstrap_on_attach_) schedule_bootstrap();
    }
    return;
  }
  if (auto* e = std::get_if<swarm::from_swarm::ConnectionEstablished>(&ev)) {
    if (auto* d = std::get_if<swarm::DialerEndpoint>(&e->endpoint)) dialled_[e->connection_id] = d->address.without_peer_id();
    {
      std::lock_guard lk(state_->mu);
      state_->table.set_connected(e->peer, true);
    }
    auto it = waiting_for_dial_.find(e->peer);
    if (it == waiting_for_dial_.end()) return;
    auto pending = std::move(it->second);
    waiting_for_dial_.erase(it);
    for (auto& p : pending) start_request(e->peer, e->connection_id, std::move(p.request), std::move(p.done));
  } else if (auto* c = std::get_if<swarm::from_swarm::ConnectionClosed>(&ev)) {
    dialled_.erase(c->connection_id);
    speakers_reported_.erase(c->connection_id);
    busy_.erase(c->connection_id);
    if (c->remaining_established == 0) {
      std::lock_guard lk(state_->mu);
      state_->table.set_connected(c->peer, false);
    }
  } else if (auto* f = std::get_if<swarm::from_swarm::DialFailure>(&ev)) {
    // A dial turned down by its peer condition leaves the queue alone; its requests wait for a
    // later connection or failure.
    if (!f->peer || f->error.kind == swarm::DialError::Kind::DialPeerConditionFalse) return;
    auto it = waiting_for_dial_.find(*f->peer);
    if (it == waiting_for_dial_.end()) return;
    // Taken out of the map before the callbacks run: done can reach step, which may call
    // send_request and change waiting_for_dial_ again.
    auto pending = std::move(it->second);
    waiting_for_dial_.erase(it);
    for (auto& p : pending) p.done(fail(Errc::Io, "kad: dial failed: " + f->error.message()), std::nullopt);
  }
}

bool KadBehaviour::connection_keep_alive(swarm::ConnectionId id) const { return busy_.count(id) > 0; }

}  // namespace libp2p::kad
