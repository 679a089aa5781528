/*
 * Finds out which of this node's addresses other peers can reach, by asking AutoNAT servers to
 * dial them back. Swarm events feed two tables, candidate addresses and peers known to serve dial
 * requests, and a timer calls probe, which pairs the best candidates with the next server. The
 * network part of a test runs as a coroutine on the io executor and posts its outcome back to
 * finish, which updates the candidates and emits an event. A dial-back arrives separately as an
 * inbound stream, and the two sides meet only in the mutex-guarded nonce table. Coroutines hold
 * the behaviour through a weak alive pointer and must check it before touching any member.
 */
#include "libp2p/protocol/autonat/client.hpp"

#include <sodium.h>

#include <algorithm>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <sstream>

#include "libp2p/core/spawn.hpp"
#include "libp2p/host/host.hpp"

namespace libp2p::autonat {

namespace {

using Ctx = std::shared_ptr<const swarm::SwarmContext>;

// The body is only a view, so callers keep the encoded bytes in a local until the await finishes.
// The framed copy lives in this coroutine's frame for as long as the write needs it.
Task<Result<void>> write_prefixed(ByteStream& s, BytesView body) {
  Bytes out = length_prefixed(body);
  auto op = s.write(out);
  co_return co_await std::move(op);
}

bool is_relayed(const Multiaddr& a) {
  for (const auto& c : a.components())
    if (c.code == proto::kP2pCircuit) return true;
  return false;
}

Result<void> failed(Errc code, std::string what) { return fail(code, std::move(what)); }

// One test on an open connection to the server; the deadline resets the stream.
Task<ClientBehaviour::Outcome> run_test(std::shared_ptr<Connection> conn, std::vector<Multiaddr> addrs, uint64_t nonce,
                                        ClientConfig cfg, std::function<bool()> dialled_back) {
  ClientBehaviour::Outcome out;
  // Shared by the coroutine and the timer callback, which may outlive the coroutine; hence the
  // shared pointer and the mutex. finished stops a late timer from resetting, and expired tells
  // the coroutine that the deadline ended the exchange.
  struct Guard {
    std::mutex mu;
    std::shared_ptr<MuxedStream> stream;
    bool finished = false, expired = false;
  };
  auto guard = std::make_shared<Guard>();
  // Armed before the stream is opened, so the time spent opening counts towards the probe timeout.
  auto timer = std::make_shared<asio::steady_timer>(conn->executor(), cfg.probe_timeout);
  timer->async_wait([guard](const asio::error_code& ec) {
    if (ec) return;
    std::lock_guard lk(guard->mu);
    if (guard->finished) return;
    guard->expired = true;
    // While the stream is still being opened there is nothing to reset; the expired flag stays set
    // and the stream is reset as soon as it is stored.
    if (guard->stream) guard->stream->reset();
  });
  auto open_op = conn->open_stream({kDialRequestProtocol});
  auto opened = co_await std::move(open_op);
  if (!opened) {
    timer->cancel();
    // No address index is set here, so finish reports the failure without counting a test against
    // any candidate.
    out.result = unexpected(opened.error());
    co_return out;
  }
  auto stream = opened->stream;
  {
    std::lock_guard lk(guard->mu);
    guard->stream = stream;
    if (guard->expired) stream->reset();
  }

  // The lambda captures nothing and takes all it needs as parameters. The references stay valid
  // because run_test awaits it to the end while its own frame holds the referenced objects.
  auto run = [](std::shared_ptr<MuxedStream> stream, const std::vector<Multiaddr>& addrs, uint64_t nonce,
                const ClientConfig& cfg, const std::function<bool()>& dialled_back,
                ClientBehaviour::Outcome& out) -> Task<Result<void>> {
    const Bytes request = encode(Message{DialRequest{addrs, nonce}});
    auto wop = write_prefixed(*stream, request);
    if (auto w = co_await std::move(wop); !w) co_return unexpected(w.error());
    // A server answers once; some go on with the next address after refusing one, so a
    // refusal is final only when the stream ends after it.
    std::optional<Result<void>> refusal;
    for (;;) {
      auto rop = read_length_prefixed(*stream, kMaxMessageBytes);
      auto body = co_await std::move(rop);
      if (!body) {
        // End of stream after a refusal yields that refusal. Without one it is an ordinary read
        // error, as is any other failure even after a refusal.
        if (body.error().code == Errc::Eof && refusal) co_return *refusal;
        co_return unexpected(body.error());
      }
      auto msg = decode_message(*body);
      if (!msg) co_return unexpected(msg.error());
      if (auto* data = std::get_if<DialDataRequest>(&*msg)) {
        // The index is chosen by the server and later picks an element of the asked list in
        // finish, so it must be in range before it is stored.
        if (data->addr_idx >= addrs.size())
          co_return failed(Errc::ProtocolViolation, "dial data asked for address index " + std::to_string(data->addr_idx));
        // The limit covers the whole test, not one request: with a limit of 100 and 60 bytes
        // already sent, a request for 41 is refused and one for 40 is served. Taking the minimum
        // first keeps the unsigned subtraction from wrapping.
        if (data->num_bytes > cfg.max_dial_data_bytes - std::min(out.bytes_sent, cfg.max_dial_data_bytes))
          co_return failed(Errc::Oversized, "dial data of " + std::to_string(data->num_bytes) + " bytes asked");
        // Recorded before any data goes out, so a test that breaks off later is still counted
        // against this address.
        out.addr_idx = data->addr_idx;
        // Every chunk is the same message: zeros, at most one chunk's worth.
        static const Bytes chunk = length_prefixed(encode(Message{DialDataResponse{Bytes(kMaxDialDataChunk, 0)}}));
        // A request for two and a half chunks sends the shared full chunk twice, then a separately
        // encoded half chunk. Only the payload is counted in bytes_sent, not the framing, and a
        // request for zero bytes sends nothing.
        uint64_t left = data->num_bytes;
        while (left > 0) {
          if (left >= kMaxDialDataChunk) {
            auto cop = stream->write(chunk);
            if (auto w = co_await std::move(cop); !w) co_return unexpected(w.error());
            left -= kMaxDialDataChunk;
            out.bytes_sent += kMaxDialDataChunk;
          } else {
            const Bytes last = encode(Message{DialDataResponse{Bytes(static_cast<size_t>(left), 0)}});
            auto lop = write_prefixed(*stream, last);
            if (auto w = co_await std::move(lop); !w) co_return unexpected(w.error());
            out.bytes_sent += left;
            left = 0;
          }
        }
        continue;
      }
      auto* resp = std::get_if<DialResponse>(&*msg);
      if (!resp) co_return failed(Errc::ProtocolViolation, "unexpected autonat message from the server");
      if (resp->status != ResponseStatus::Ok) {
        std::ostringstream os;
        os << "the server did not dial: " << resp->status;
        // Held back rather than returned, since the loop must read on for a possible answer about
        // another address. A later refusal replaces an earlier one.
        refusal = failed(Errc::Unsupported, os.str());
        continue;
      }
      if (resp->addr_idx >= addrs.size())
        co_return failed(Errc::ProtocolViolation, "dial response for address index " + std::to_string(resp->addr_idx));
      out.addr_idx = resp->addr_idx;
      switch (resp->dial_status) {
        // The flag is set by the claim callback when the inbound dial-back stream delivers this
        // test's nonce.
        case DialStatus::Ok:
          // Only our nonce on a dial-back proves the dial; a bare claim is discarded.
          if (!dialled_back()) co_return failed(Errc::ProtocolViolation, "the server reported a dial-back that never came");
          co_return Result<void>{};
        case DialStatus::DialError:
          // The error code matters: finish withdraws a confirmed address on ConnectionClosed, but
          // not on the StreamReset used for a failed dial-back.
          co_return failed(Errc::ConnectionClosed, "the server could not connect to the address");
        case DialStatus::DialBackError:
          co_return failed(Errc::StreamReset, "the server connected but its dial-back failed");
        default:
          // Also reached for status numbers without a name, because the decoder casts the number
          // without checking it against the enum.
          co_return failed(Errc::ProtocolViolation, "dial response without a dial status");
      }
    }
  };
  auto rop = run(stream, addrs, nonce, cfg, dialled_back, out);
  out.result = co_await std::move(rop);
  {
    std::lock_guard lk(guard->mu);
    guard->finished = true;
    // A reset by the timer surfaces as some stream error, so the result is replaced by Timeout.
    // The address index, if the server had named one, is kept.
    if (guard->expired) out.result = fail(Errc::Timeout, "autonat test");
  }
  timer->cancel();
  stream->reset();  // done either way: the server has nothing more to say that we use
  co_return out;
}

// Answers one inbound dial-back stream. The nonce is claimed before the response is written, so a
// server that waits for the response before reporting Ok finds the flag already set.
Task<void> serve_dial_back(std::shared_ptr<MuxedStream> stream, std::function<bool(uint64_t)> claim) {
  auto rop = read_length_prefixed(*stream, kMaxMessageBytes);
  auto body = co_await std::move(rop);
  if (!body) {
    stream->reset();
    co_return;
  }
  auto msg = decode_dial_back(*body);
  if (!msg || !claim(msg->nonce)) {  // not a test of ours: no answer
    stream->reset();
    co_return;
  }
  const Bytes response = encode(DialBackResponse{});
  auto wop = write_prefixed(*stream, response);
  if (auto w = co_await std::move(wop); !w) co_return;
  auto cop = stream->close_write();
  (void)co_await std::move(cop);
}

// The nonce is the proof of a dial-back, so it comes from libsodium's unpredictable generator.
// Zero is drawn again and never names a test.
uint64_t random_nonce() {
  uint64_t n = 0;
  while (n == 0) randombytes_buf(&n, sizeof n);
  return n;
}

}  // namespace

// Combines the observed IP with a listen port: an observed port 50000 and a listen port 4001 give
// the observed IP with port 4001. Both must have the same IP version and transport, and everything
// after the port must be identical. Equal ports give nothing, since the observed address already
// has the listen port.
std::optional<Multiaddr> translate_observed(const Multiaddr& seen, const Multiaddr& listen) {
  const Multiaddr seen_bare = seen.without_peer_id(), listen_bare = listen.without_peer_id();
  const auto& o = seen_bare.components();
  const auto& l = listen_bare.components();
  if (o.size() != l.size() || o.size() < 2) return std::nullopt;
  if (o[0].code != l[0].code || (o[0].code != proto::kIp4 && o[0].code != proto::kIp6)) return std::nullopt;
  for (size_t i = 1; i < o.size(); ++i)
    if (o[i].code != l[i].code || (i > 1 && o[i].value != l[i].value)) return std::nullopt;
  if (o[1].code != proto::kTcp && o[1].code != proto::kUdp) return std::nullopt;
  if (o[1].value == l[1].value) return std::nullopt;
  Multiaddr out;
  out.push_back(o[0]);
  for (size_t i = 1; i < l.size(); ++i) out.push_back(l[i]);
  return out;
}

std::ostream& operator<<(std::ostream& os, const ClientEvent& e) {
  os << "Event { tested_addr: " << e.tested_addr << ", bytes_sent: " << e.bytes_sent << ", server: " << e.server
     << ", result: ";
  if (e.result) os << "Ok(())";
  else os << "Err(" << e.result.error() << ")";
  return os << " }";
}

ClientBehaviour::ClientBehaviour(ClientConfig cfg) : cfg_(std::move(cfg)) {
  // With a limit of zero candidates() would return nothing and no test would ever start. The upper
  // bound is the number of addresses a dial request may carry.
  cfg_.max_candidates = std::clamp<size_t>(cfg_.max_candidates, 1, kMaxDialRequestAddrs);
}

ClientBehaviour::~ClientBehaviour() {
  *alive_ = false;
  // The coroutines test whether the weak pointer can still be locked, not the value behind it, so
  // releasing the pointer is what stops them from using this object.
  alive_.reset();
  // The timer is null if attach was never called. Cancelling it wakes run_timer, which then ends.
  if (timer_) timer_->cancel();
}

void ClientBehaviour::attach(swarm::SwarmContext& ctx) {
  ctx_ = &ctx;
  timer_ = std::make_shared<asio::steady_timer>(ctx.executor());
  spawn(ctx.executor(), run_timer(timer_, cfg_, alive_, this), "autonat probe timer");
}

// Holds its own timer reference and config copy, so it can wake up after the behaviour is gone;
// self is used only once the alive check has passed. A probe that could not start is simply tried
// again after the next interval.
Task<void> ClientBehaviour::run_timer(std::shared_ptr<asio::steady_timer> timer, ClientConfig cfg,
                                      std::weak_ptr<bool> alive, ClientBehaviour* self) {
  auto wait = cfg.first_probe_delay;
  for (;;) {
    timer->expires_after(wait);
    auto op = timer->async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    // as_tuple delivers a cancelled wait as an error code instead of an exception.
    auto [ec] = co_await std::move(op);
    if (ec || !alive.lock()) co_return;
    (void)self->probe();
    wait = cfg.probe_interval;
  }
}

// Records an address as listened on or as observed once more. Relayed and non-public addresses are
// dropped, and the peer id is stripped so that the same address with and without it shares one
// entry.
void ClientBehaviour::add_candidate(const Multiaddr& a, bool listen) {
  if (is_relayed(a) || !is_public_address(a, cfg_.also_public)) return;
  auto bare = a.without_peer_id();
  auto key = bare.to_bytes();
  if (!candidates_.count(key) && candidates_.size() >= kMaxKeptCandidates) {
    // Peers may claim any address they like: the least seen observation makes room.
    auto victim = candidates_.end();
    for (auto it = candidates_.begin(); it != candidates_.end(); ++it) {
      // Listen addresses and confirmed ones are never evicted. Among the rest the lowest count
      // goes: with counts 3, 1 and 1, the first entry with 1.
      if (it->second.listen || it->second.confirmed) continue;
      if (victim == candidates_.end() || it->second.seen < victim->second.seen) victim = it;
    }
    // Nothing may be evicted, so the new address is dropped instead.
    if (victim == candidates_.end()) return;
    candidates_.erase(victim);
  }
  auto [it, added] = candidates_.try_emplace(std::move(key));
  auto& c = it->second;
  if (added) {
    c.addr = bare;
    // The arrival number is unique, which gives candidates() a final tie-break and so a stable
    // order.
    c.first = arrivals_++;
  }
  if (listen) c.listen = true;
  else ++c.seen;
}

std::vector<Multiaddr> ClientBehaviour::candidates() const {
  std::vector<const Candidate*> all;
  for (const auto& [_, c] : candidates_) all.push_back(&c);
  // Untested addresses first, then confirmed ones, then those servers could not reach: an
  // address found unreachable (a port observed on a connection that left from another port, say)
  // would otherwise be asked for in every test, and a public node's tests would all fail.
  auto rank = [](const Candidate* c) { return c->confirmed ? 1 : c->tests == 0 ? 0 : 2; };
  // Take A untested, B confirmed after three tests and C failed once: the order is A, B, C, and
  // with a limit of two C is not asked for.
  std::sort(all.begin(), all.end(), [&](const Candidate* a, const Candidate* b) {
    if (rank(a) != rank(b)) return rank(a) < rank(b);
    // The least tested first, so that an address that keeps failing does not starve the others.
    if (a->tests != b->tests) return a->tests < b->tests;
    if (a->seen != b->seen) return a->seen > b->seen;
    return a->first < b->first;
  });
  std::vector<Multiaddr> out;
  for (const auto* c : all) {
    if (out.size() == cfg_.max_candidates) break;
    out.push_back(c->addr);
  }
  return out;
}

std::vector<PeerId> ClientBehaviour::servers() const {
  std::vector<PeerId> out;
  for (const auto& [peer, conns] : servers_)
    if (!conns.empty()) out.push_back(peer);
  return out;
}

// Starts at most one test and returns true only if it did. False also covers the case where a
// remembered server is dialled instead, whose test follows once it is identified.
bool ClientBehaviour::probe() {
  if (!ctx_) return false;
  auto addrs = candidates();
  if (addrs.empty()) return false;
  // The next server after the last one asked, in peer order, without a test in flight.
  std::vector<PeerId> free;
  for (const auto& [peer, conns] : servers_)
    if (!conns.empty() && !testing_.count(peer)) free.push_back(peer);
  if (free.empty()) return dial_known_server();
  auto pick = free.front();
  if (last_server_) {
    // Round robin: with A, C and D free and B asked last, C is next; after D nothing is greater
    // and the choice falls back to A.
    auto after = std::upper_bound(free.begin(), free.end(), *last_server_);
    if (after != free.end()) pick = *after;
  }
  const auto cid = *servers_[pick].begin();
  auto conn = ctx_->connection(cid);
  // Leaves before any bookkeeping, so there is nothing to undo.
  if (!conn) return false;
  last_server_ = pick;
  // From here on finish must run to release the server, the connection count and the nonce. The
  // count in busy_ also keeps the connection alive during the test.
  testing_.insert(pick);
  ++busy_[cid];
  const uint64_t nonce = random_nonce();
  {
    std::lock_guard lk(nonces_->mu);
    // Registered before the test is spawned, because a dial-back with an unknown nonce is turned
    // away.
    nonces_->dialled_back[nonce] = false;
  }
  std::weak_ptr<Nonces> weak_nonces = nonces_;
  std::function<bool()> dialled_back = [weak_nonces, nonce] {
    auto n = weak_nonces.lock();
    if (!n) return false;
    std::lock_guard lk(n->mu);
    auto it = n->dialled_back.find(nonce);
    return it != n->dialled_back.end() && it->second;
  };
  spawn(ctx_->io_executor(),
        [](Ctx ctx, std::weak_ptr<bool> alive, ClientBehaviour* self, std::shared_ptr<Connection> conn,
           std::vector<Multiaddr> addrs, uint64_t nonce, ClientConfig cfg, std::function<bool()> dialled_back,
           PeerId server, swarm::ConnectionId cid) -> Task<void> {
          // The list is copied into the test and the original then goes to finish, so the index
          // the server names means the same address in both.
          auto op = run_test(std::move(conn), addrs, nonce, cfg, std::move(dialled_back));
          auto outcome = co_await std::move(op);
          // The outcome is posted back rather than handled here, as the behaviour's maps have no
          // lock of their own.
          ctx->post([alive, self, server, cid, nonce, addrs = std::move(addrs), outcome = std::move(outcome)]() mutable {
            if (!alive.lock()) return;
            self->finish(server, cid, nonce, std::move(addrs), std::move(outcome));
          });
        }(ctx_->share(), alive_, this, std::move(conn), std::move(addrs), nonce, cfg_, std::move(dialled_back), pick,
          cid),
        "autonat test");
  return true;
}

// A test due while no server is connected: the next remembered one not connected is dialled,
// and the test runs when it is identified.
bool ClientBehaviour::dial_known_server() {
  // A dial for a test under way: its server may still come (a dial that went nowhere is
  // forgotten after a test's time).
  if (dialling_ && std::chrono::steady_clock::now() - dialled_at_ < cfg_.probe_timeout) return false;
  std::vector<PeerId> idle;
  for (const auto& [peer, addrs] : known_servers_)
    if (!testing_.count(peer) && !ctx_->is_connected(peer)) idle.push_back(peer);
  if (idle.empty()) return false;
  auto pick = idle.front();
  if (last_server_) {
    auto after = std::upper_bound(idle.begin(), idle.end(), *last_server_);
    if (after != idle.end()) pick = *after;
  }
  // Moved on even though the dial may fail, so the next attempt starts with a different server if
  // there is one.
  last_server_ = pick;
  dialling_ = pick;
  dialled_at_ = std::chrono::steady_clock::now();
  swarm::DialOpts o;
  o.peer = pick;
  o.addresses = known_servers_[pick];
  ctx_->dial(std::move(o));
  return false;
}

// Records a peer that serves dial requests, both as connected and as an address book entry for
// later dials. If dial_known_server was waiting for this peer, the postponed test starts now.
void ClientBehaviour::server_identified(const PeerId& peer, swarm::ConnectionId id, std::vector<Multiaddr> addrs) {
  servers_[peer].insert(id);
  // One server connection at a time is held open between tests; connection_keep_alive reads this.
  if (!kept_) kept_ = id;
  std::vector<Multiaddr> keep;
  for (auto& a : addrs) {
    if (keep.size() == kMaxServerAddrs) break;
    if (is_relayed(a) || !is_public_address(a, cfg_.also_public)) continue;
    if (std::find(keep.begin(), keep.end(), a) == keep.end()) keep.push_back(std::move(a));
  }
  // A full table still accepts fresh addresses for a peer it already has, and a peer with no
  // usable address leaves its older entry untouched.
  if (!keep.empty() && (known_servers_.count(peer) || known_servers_.size() < kMaxKnownServers))
    known_servers_[peer] = std::move(keep);
  if (dialling_ == peer) {
    dialling_.reset();
    (void)probe();
  }
}

// Undoes what probe registered, applies the verdict to the tested candidate and emits the event.
// Removing the nonce means a dial-back that comes later is reset.
void ClientBehaviour::finish(const PeerId& server, swarm::ConnectionId cid, uint64_t nonce,
                             std::vector<Multiaddr> asked, Outcome o) {
  testing_.erase(server);
  if (auto it = busy_.find(cid); it != busy_.end() && --it->second == 0) busy_.erase(it);
  {
    std::lock_guard lk(nonces_->mu);
    nonces_->dialled_back.erase(nonce);
  }
  ClientEvent ev;
  // The list is never empty, since probe does not start without candidates. When the server named
  // no address, the event shows the first one asked, but no candidate is updated.
  ev.tested_addr = asked.at(o.addr_idx.value_or(0));
  ev.bytes_sent = o.bytes_sent;
  ev.server = server;
  ev.result = o.result;
  if (o.addr_idx) {
    auto it = candidates_.find(ev.tested_addr.to_bytes());
    // The candidate may have been evicted or expired while the test ran.
    if (it != candidates_.end()) {
      ++it->second.tests;
      // The address is known to be reachable, or known not to be (the server tried and failed).
      if (o.result && !it->second.confirmed) {
        it->second.confirmed = true;
        ctx_->external_addr_confirmed(ev.tested_addr);
      } else if (!o.result && it->second.confirmed && o.result.error().code == Errc::ConnectionClosed) {
        // Only a failed connection attempt withdraws the address; a timeout or a refusal says
        // nothing about whether it can be reached.
        it->second.confirmed = false;
        ctx_->external_addr_expired(ev.tested_addr);
      }
    }
  }
  emit(std::move(ev));
}

void ClientBehaviour::on_inbound_stream(const PeerId&, swarm::ConnectionId, const std::string&,
                                        std::shared_ptr<MuxedStream> stream) {
  std::weak_ptr<Nonces> weak_nonces = nonces_;
  // Runs on the io executor, hence the lock. A nonce not in the table belongs to no running test
  // and is not claimed.
  std::function<bool(uint64_t)> claim = [weak_nonces](uint64_t nonce) {
    auto n = weak_nonces.lock();
    if (!n) return false;
    std::lock_guard lk(n->mu);
    auto it = n->dialled_back.find(nonce);
    if (it == n->dialled_back.end()) return false;
    it->second = true;
    return true;
  };
  spawn(ctx_->io_executor(), serve_dial_back(std::move(stream), std::move(claim)), "autonat dial-back");
}

void ClientBehaviour::on_swarm_event(const swarm::FromSwarm& ev) {
  using namespace swarm::from_swarm;
  if (auto* e = std::get_if<ConnectionEstablished>(&ev)) {
    auto conn = ctx_->connection(e->connection_id);
    if (!conn || conn->is_relayed()) return;
    // Stored before the identify wait, so the posted callback can tell whether the connection
    // closed in the meantime.
    connections_[e->connection_id] = e->peer;
    // A server is a peer that says it serves dial requests.
    spawn(ctx_->io_executor(),
          [](Ctx ctx, std::weak_ptr<bool> alive, ClientBehaviour* self, std::shared_ptr<Connection> conn,
             swarm::ConnectionId id) -> Task<void> {
            auto op = conn->identify_info();
            auto info = co_await std::move(op);
            if (!info) co_return;
            const auto& p = info->protocols;
            if (std::find(p.begin(), p.end(), kDialRequestProtocol) == p.end()) co_return;
            // The address we dialled it on first: what it announces is only its word.
            std::vector<Multiaddr> addrs;
            if (conn->direction() == Direction::Outbound) addrs.push_back(conn->remote_addr().without_peer_id());
            for (const auto& a : info->listen_addrs) addrs.push_back(a.without_peer_id());
            ctx->post([alive, self, peer = conn->remote_peer(), id, addrs = std::move(addrs)]() mutable {
              if (!alive.lock() || !self->connections_.count(id)) return;
              self->server_identified(peer, id, std::move(addrs));
            });
          }(ctx_->share(), alive_, this, std::move(conn), e->connection_id),
          "autonat server check");
  } else if (auto* e = std::get_if<ConnectionClosed>(&ev)) {
    connections_.erase(e->connection_id);
    if (auto it = servers_.find(e->peer); it != servers_.end()) {
      it->second.erase(e->connection_id);
      if (it->second.empty()) servers_.erase(it);
    }
    // The held connection is gone, so another connected server takes its place if there is one.
    if (kept_ == e->connection_id) {
      kept_.reset();
      for (const auto& [peer, conns] : servers_)
        if (!conns.empty()) {
          kept_ = *conns.begin();
          break;
        }
    }
  } else if (auto* e = std::get_if<DialFailure>(&ev)) {
    if (e->peer && dialling_ == e->peer && e->error.kind != swarm::DialError::Kind::DialPeerConditionFalse)
      dialling_.reset();
  } else if (auto* e = std::get_if<NewListenAddr>(&ev)) {
    // Kept without the public-address filter that add_candidate applies: a private or wildcard
    // listen address still lends its port to translate_observed.
    if (std::find(listen_addrs_.begin(), listen_addrs_.end(), e->address) == listen_addrs_.end())
      listen_addrs_.push_back(e->address);
    add_candidate(e->address, true);
  } else if (auto* e = std::get_if<ExpiredListenAddr>(&ev)) {
    std::erase(listen_addrs_, e->address);
    auto it = candidates_.find(e->address.without_peer_id().to_bytes());
    // An address that peers have also observed stays as a candidate and loses only its listen
    // mark.
    if (it != candidates_.end() && it->second.seen == 0) candidates_.erase(it);
    else if (it != candidates_.end()) it->second.listen = false;
  } else if (auto* e = std::get_if<NewExternalAddrCandidate>(&ev)) {
    add_candidate(e->address, false);
    // A connection that did not leave from a listen port shows a port nobody can dial: the
    // observed IP with our listen port of the same transport may be reachable all the same.
    for (const auto& listen : listen_addrs_)
      if (auto t = translate_observed(e->address, listen)) add_candidate(*t, false);
  } else if (auto* e = std::get_if<ExternalAddrConfirmed>(&ev)) {
    if (auto it = candidates_.find(e->address.without_peer_id().to_bytes()); it != candidates_.end())
      it->second.confirmed = true;
  } else if (auto* e = std::get_if<ExternalAddrExpired>(&ev)) {
    if (auto it = candidates_.find(e->address.without_peer_id().to_bytes()); it != candidates_.end())
      it->second.confirmed = false;
  }
}

// Holds connections with a test in flight, plus the one server connection kept for the next test.
bool ClientBehaviour::connection_keep_alive(swarm::ConnectionId id) const { return busy_.count(id) > 0 || kept_ == id; }

}  // namespace libp2p::autonat
