/*
 * Lets a node reserve a slot at a relay and dial or accept connections through it. The transport
 * and the behaviour share one ClientCore: the transport asks it for a relay connection, and the
 * behaviour feeds it the swarm's connection events, which settle those waits. A listener runs a
 * loop that reserves and renews; inbound circuits arrive as streams to the behaviour and are
 * matched to a reserved listener. In both directions an accepted circuit is wrapped in a
 * CircuitStream and upgraded to a full connection. The behaviour must be attached before listening
 * or dialling works.
 */
#include "libp2p/protocol/relay/client.hpp"

#include <algorithm>
#include <sstream>

#include <asio/steady_timer.hpp>
#include <atomic>
#include <map>
#include <mutex>

#include "libp2p/core/spawn.hpp"
#include "libp2p/muxer/yamux/upgrade.hpp"

namespace libp2p::relay {

namespace {

using ConnResult = Result<std::shared_ptr<Connection>>;

// The answer to one wait for a relay connection: the first of the dial's outcome and the timeout
// is kept, later offers are refused. Built on Notify, so it outlives any context safely.
class ConnSlot {
 public:
  explicit ConnSlot(const asio::any_io_executor& ex) : ready_(ex) {}
  // Returns true only to the caller whose result was kept, which lets the timeout know whether it
  // won. The signal is given after the lock is released, so a woken waiter does not run into it.
  bool offer(ConnResult r) {
    {
      std::lock_guard lk(mu_);
      if (value_) return false;
      value_.emplace(std::move(r));
    }
    ready_.signal();
    return true;
  }
  // Checks the value before each wait, so a result offered earlier is returned at once. The lock's
  // scope ends before the co_await, so the mutex is not held across a suspension. The result is
  // copied out and stays in the slot.
  Task<ConnResult> take() {
    for (;;) {
      {
        std::lock_guard lk(mu_);
        if (value_) co_return *value_;
      }
      co_await ready_.wait();
    }
  }

 private:
  std::mutex mu_;
  std::optional<ConnResult> value_;
  Notify ready_;
};

Multiaddr with_circuit(Multiaddr a) {
  a.push_back(MultiaddrComponent{proto::kP2pCircuit, {}});
  return a;
}

// Resets the stream when an exchange has not finished in time.
class Deadline {
 public:
  // The handler holds the stream weakly and shares the done flag, so it can run after this object
  // is gone and does not keep the stream alive.
  Deadline(const std::shared_ptr<MuxedStream>& s, std::chrono::milliseconds d)
      : timer_(std::make_shared<asio::steady_timer>(s->executor(), d)), done_(std::make_shared<std::atomic<bool>>()) {
    timer_->async_wait([w = std::weak_ptr<MuxedStream>(s), done = done_](const asio::error_code& ec) {
      // A handler already queued when the timer is cancelled still runs without an error code; the
      // flag is what stops it from resetting a finished exchange.
      if (ec || *done) return;
      if (auto st = w.lock()) st->reset();
    });
  }
  ~Deadline() { disarm(); }
  // May be called more than once: the exchanges call it when the answer is in, and the destructor
  // calls it again. On an early return the destructor alone does the work.
  void disarm() {
    *done_ = true;
    timer_->cancel();
  }

 private:
  std::shared_ptr<asio::steady_timer> timer_;
  std::shared_ptr<std::atomic<bool>> done_;
};

// A circuit's relay stream as the byte stream under Noise, keeping to the relay's limits: no
// more than the data limit written, and reset when the duration is over.
class CircuitStream : public ByteStream {
 public:
  CircuitStream(std::shared_ptr<MuxedStream> s, const std::optional<Limit>& limit) : s_(std::move(s)) {
    if (limit && limit->data) budget_ = *limit->data;
    // Without a positive duration no timer is made and the circuit has no time limit on this side.
    // The handler refers to the stream weakly, so the timer does not prolong its life.
    if (limit && limit->duration && *limit->duration > 0) {
      timer_ = std::make_shared<asio::steady_timer>(s_->executor(), std::chrono::seconds(*limit->duration));
      timer_->async_wait([w = std::weak_ptr<MuxedStream>(s_)](const asio::error_code& ec) {
        if (ec) return;
        if (auto st = w.lock()) st->reset();
      });
    }
  }
  // Dropping the relay stream's last handle resets it, if it was not closed.
  ~CircuitStream() override {
    if (timer_) timer_->cancel();
  }
  Task<Result<size_t>> read_some(std::span<uint8_t> buf) override { return s_->read_some(buf); }
  Task<Result<void>> write(BytesView data) override {
    if (budget_) {
      // A write that does not fit is refused whole. With 100 bytes left, writing 60 leaves 40, and
      // a following write of 50 fails without sending anything. Bytes read are not counted.
      if (data.size() > *budget_) co_return fail(Errc::Oversized, "relay limit: the circuit's data limit is used up");
      *budget_ -= data.size();
    }
    auto op = s_->write(data);
    co_return co_await std::move(op);
  }
  Task<Result<void>> close_write() override { return s_->close_write(); }
  void reset() override { s_->reset(); }

 private:
  std::shared_ptr<MuxedStream> s_;
  std::optional<uint64_t> budget_;
  std::shared_ptr<asio::steady_timer> timer_;
};

Task<Result<void>> write_message(MuxedStream& s, Bytes body) {
  // The framed bytes live in this coroutine's frame, which keeps them valid until the write has
  // finished.
  auto framed = length_prefixed(body);
  auto op = s.write(framed);
  co_return co_await std::move(op);
}

}  // namespace

// Splits a circuit address at its p2p-circuit component. For ip4, tcp, p2p R, p2p-circuit, p2p D
// the circuit index is 3: the relay address is the first three components, the relay is R and the
// peer is D. Without the last component the peer stays empty, which is the form used for
// listening. Other shapes give nullopt.
std::optional<CircuitAddr> parse_circuit(const Multiaddr& addr) {
  const auto& cs = addr.components();
  // The component count stands for "not found", since no index can equal it.
  size_t circuit = cs.size();
  for (size_t i = 0; i < cs.size(); ++i)
    if (cs[i].code == proto::kP2pCircuit) {
      if (circuit != cs.size()) return std::nullopt;  // circuits over circuits are not taken
      circuit = i;
    }
  // The index must be at least 2, so the relay's id needs something in front of it: p2p R followed
  // directly by p2p-circuit has index 1 and is refused.
  if (circuit == cs.size() || circuit < 2 || cs[circuit - 1].code != proto::kP2p) return std::nullopt;
  CircuitAddr out;
  for (size_t i = 0; i < circuit; ++i) out.relay_addr.push_back(cs[i]);
  auto relay = PeerId::from_bytes(cs[circuit - 1].value);
  if (!relay) return std::nullopt;
  out.relay = std::move(*relay);
  if (circuit + 1 < cs.size()) {
    // After the circuit exactly one component may follow, and it must be a peer id.
    if (circuit + 2 != cs.size() || cs[circuit + 1].code != proto::kP2p) return std::nullopt;
    auto peer = PeerId::from_bytes(cs[circuit + 1].value);
    if (!peer) return std::nullopt;
    out.peer = std::move(*peer);
  }
  return out;
}

namespace {
void write_limit(std::ostream& os, const std::optional<Limit>& l) {
  if (l) os << "Some(" << *l << ")";
  else os << "None";
}
}  // namespace

std::ostream& event::operator<<(std::ostream& os, const ClientEvent& e) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, event::ReservationReqAccepted>) {
          os << "ReservationReqAccepted { relay_peer_id: " << v.relay_peer_id
             << ", renewal: " << (v.renewal ? "true" : "false") << ", limit: ";
          write_limit(os, v.limit);
          os << " }";
        } else if constexpr (std::is_same_v<T, event::ReservationReqFailed>) {
          os << "ReservationReqFailed { relay_peer_id: " << v.relay_peer_id
             << ", renewal: " << (v.renewal ? "true" : "false") << ", error: " << v.error << " }";
        } else if constexpr (std::is_same_v<T, event::OutboundCircuitEstablished>) {
          os << "OutboundCircuitEstablished { relay_peer_id: " << v.relay_peer_id << ", limit: ";
          write_limit(os, v.limit);
          os << " }";
        } else {
          // The final branch takes whatever the tests above did not name, so a new event type
          // needs its own branch before it.
          os << "InboundCircuitEstablished { src_peer_id: " << v.src_peer_id << ", limit: ";
          write_limit(os, v.limit);
          os << " }";
        }
      },
      e);
  return os;
}

class CircuitListener;

// What the transport and the behaviour share. `ctx`, `sink` and `waiters` belong to the swarm's
// strand; the listener table is guarded by `mu` (the transport calls in from any thread).
class ClientCore : public std::enable_shared_from_this<ClientCore> {
 public:
  explicit ClientCore(ClientConfig c) : cfg(c) {}

  const ClientConfig cfg;
  std::shared_ptr<const TransportContext> tctx;  // set when the host makes the transport

  // Hands out a shared pointer taken under the lock, so the caller can go on using the context
  // after the lock is released.
  std::shared_ptr<const swarm::SwarmContext> context() const {
    std::lock_guard lk(mu);
    return ctx;
  }
  void set_context(std::shared_ptr<const swarm::SwarmContext> c, std::shared_ptr<const std::function<void(ClientEvent)>> s) {
    std::lock_guard lk(mu);
    ctx = std::move(c);
    sink = std::move(s);
  }
  // From any thread: the event is queued on the swarm's strand.
  void emit(ClientEvent ev) const {
    std::shared_ptr<const swarm::SwarmContext> c;
    std::shared_ptr<const std::function<void(ClientEvent)>> s;
    {
      // The pointers are copied so that the lock is not held while posting. Before a context and
      // sink are set, the event is dropped.
      std::lock_guard lk(mu);
      c = ctx;
      s = sink;
    }
    if (c && s) c->post([s, ev = std::move(ev)] {
      if (*s) (*s)(ev);
    });
  }

  // A live connection to the relay: one the swarm has, else one it dials for us.
  Task<ConnResult> connect_relay(const CircuitAddr& ca) {
    auto c = context();
    if (!c) co_return fail(Errc::InvalidArgument, "relay client not attached to a swarm");
    // The slot joins two sides: the posted call fills it from the strand, directly or through
    // settle or the timeout, while this coroutine waits on it.
    auto ch = std::make_shared<ConnSlot>(c->io_executor());
    c->post([self = shared_from_this(), ca, ch] { self->find_or_dial(ca, ch); });
    co_return co_await ch->take();
  }

  // Strand only.
  void find_or_dial(const CircuitAddr& ca, const std::shared_ptr<ConnSlot>& ch) {
    if (!ctx) {
      ch->offer(ConnResult(fail(Errc::ConnectionClosed, "swarm stopped")));
      return;
    }
    // The first connection that is still open is used, and no dial is made.
    for (auto id : ctx->connections_of(ca.relay))
      if (auto conn = ctx->connection(id); conn && !conn->closed()) {
        ch->offer(ConnResult(conn));
        return;
      }
    // Registered before dialling, so that an outcome reported straight away finds the waiter.
    waiters[ca.relay].push_back(ch);
    swarm::DialOpts o;
    o.peer = ca.relay;
    o.addresses = {ca.relay_addr};
    ctx->dial(std::move(o));
    auto timer = std::make_shared<asio::steady_timer>(ctx->executor(), cfg.connect_timeout);
    // The handler captures its own timer to keep it alive. The timer is not cancelled on success:
    // it fires later, its offer is refused and nothing more happens.
    timer->async_wait([timer, ch, w = weak_from_this(), relay = ca.relay](const asio::error_code&) {
      if (ch->offer(ConnResult(fail(Errc::Timeout, "connecting to the relay"))))
        if (auto self = w.lock()) std::erase(self->waiters[relay], ch);
    });
  }
  // Gives one result to everybody waiting for this relay and forgets them. A slot that already
  // timed out refuses the offer, so a late settle does no harm.
  void settle(const PeerId& relay, const ConnResult& r) {
    auto it = waiters.find(relay);
    if (it == waiters.end()) return;
    for (auto& ch : it->second) ch->offer(r);
    waiters.erase(it);
  }

  // Several listeners may share a relay, hence the multimap. The table holds them weakly and does
  // not keep them alive.
  void add_listener(const PeerId& relay, const std::shared_ptr<CircuitListener>& l) {
    std::lock_guard lk(mu);
    listeners.emplace(relay, l);
  }
  // The pointer serves only to compare identity. Entries whose listener is already gone are swept
  // out in the same pass.
  void remove_listener(const CircuitListener* l) {
    std::lock_guard lk(mu);
    std::erase_if(listeners, [&](const auto& kv) {
      auto p = kv.second.lock();
      return !p || p.get() == l;
    });
  }
  std::shared_ptr<CircuitListener> reserved_listener(const PeerId& relay) const;
  bool keeps(const PeerId& relay) const { return static_cast<bool>(reserved_listener(relay)); }

 private:
  mutable std::mutex mu;
  std::shared_ptr<const swarm::SwarmContext> ctx;
  std::shared_ptr<const std::function<void(ClientEvent)>> sink;
  std::multimap<PeerId, std::weak_ptr<CircuitListener>> listeners;

 public:
  std::map<PeerId, std::vector<std::shared_ptr<ConnSlot>>> waiters;  // strand only
};

class CircuitListener : public TransportListener {
 public:
  CircuitListener(Multiaddr addr, CircuitAddr ca, InboundHandler h, std::weak_ptr<ClientCore> core)
      : addr_(std::move(addr)), ca_(std::move(ca)), handler_(std::move(h)), core_(std::move(core)) {}
  const Multiaddr& address() const override { return addr_; }
  void close() override {
    // The exchange lets only the first of close and fail_with act. The flag is set before wake, so
    // the listener loop sees it when its wait is cancelled. The closed handler is not called here,
    // as the owner itself ended the listener.
    if (closed_.exchange(true)) return;
    wake();
    if (auto c = core_.lock()) c->remove_listener(this);
  }
  // The listener ends by itself; its owner is told.
  void fail_with(const Error& e) {
    if (closed_.exchange(true)) return;
    wake();
    if (auto c = core_.lock()) c->remove_listener(this);
    // Reached only if the owner did not close the listener first, so the handler is called at most
    // once.
    if (handler_.closed) handler_.closed(e);
  }
  bool closed() const { return closed_; }
  // The reserved flag is not cleared on closing, so both flags have to be read.
  bool reserved() const { return reserved_ && !closed_; }
  void set_reserved(bool r) { reserved_ = r; }
  const CircuitAddr& circuit() const { return ca_; }
  const InboundHandler& handler() const { return handler_; }
  void set_timer(std::shared_ptr<asio::steady_timer> t) {
    std::lock_guard lk(mu_);
    timer_ = std::move(t);
  }
  // Cuts short the wait for the next renewal, so that run_listener looks at its flags again.
  // Without a timer there is nothing to cancel.
  void wake() {
    std::lock_guard lk(mu_);
    if (timer_) timer_->cancel();
  }

 private:
  Multiaddr addr_;
  CircuitAddr ca_;
  InboundHandler handler_;
  std::weak_ptr<ClientCore> core_;
  std::atomic<bool> closed_{false}, reserved_{false};
  std::mutex mu_;
  std::shared_ptr<asio::steady_timer> timer_;
};

// Returns a strong pointer, so the listener stays alive while the caller uses it, or null when no
// listener at this relay holds a reservation. Defined down here because it needs the complete
// CircuitListener.
std::shared_ptr<CircuitListener> ClientCore::reserved_listener(const PeerId& relay) const {
  std::lock_guard lk(mu);
  auto [b, e] = listeners.equal_range(relay);
  for (auto it = b; it != e; ++it)
    if (auto l = it->second.lock(); l && l->reserved()) return l;
  return nullptr;
}

namespace {

struct Reserved {
  Reservation reservation;
  std::optional<Limit> limit;
};

// Makes one reservation exchange on a new hop stream: send Reserve, read a Status, and return the
// reservation with the relay's limit. Used for the first request and for renewals alike.
Task<Result<Reserved>> reserve(std::shared_ptr<Connection> conn, std::chrono::milliseconds timeout) {
  auto open = conn->open_stream({kHopProtocol});
  auto opened = co_await std::move(open);
  if (!opened) co_return libp2p::unexpected(opened.error());
  auto s = opened->stream;
  // One deadline covers both the write and the read. When it fires the stream is reset, so the
  // pending operation ends with an error that is returned below.
  Deadline deadline(s, timeout);
  HopMessage req;
  req.type = HopMessage::Type::Reserve;
  auto wop = write_message(*s, encode(req));
  if (auto w = co_await std::move(wop); !w) co_return libp2p::unexpected(w.error());
  auto rop = read_length_prefixed(*s, kMaxMessageBytes);
  auto body = co_await std::move(rop);
  deadline.disarm();
  if (!body) co_return libp2p::unexpected(body.error());
  auto m = decode_hop(*body);
  // The answer is already in hand, so a failure to close the stream does not change the result.
  auto cop = s->close_write();
  (void)co_await std::move(cop);
  if (!m) co_return libp2p::unexpected(m.error());
  if (m->type != HopMessage::Type::Status || !m->status)
    co_return fail(Errc::ProtocolViolation, "relay answered a reservation without a status");
  if (*m->status != Status::Ok) {
    std::ostringstream os;
    os << "relay refused the reservation: " << *m->status;
    co_return fail(Errc::ProtocolViolation, os.str());
  }
  // Even with status Ok the details are required, because the renewal time is worked out from the
  // expiry in them.
  if (!m->reservation) co_return fail(Errc::ProtocolViolation, "relay accepted a reservation without its details");
  co_return Reserved{std::move(*m->reservation), m->limit};
}

// Reserves, renews before expiry, and ends the listener when the relay refuses or the
// connection the reservation lives on goes.
Task<void> run_listener(std::shared_ptr<CircuitListener> l, std::shared_ptr<ClientCore> core) {
  bool renewal = false;
  // Null until the first reservation succeeds. From then on it pins the connection used for
  // renewals and prevents a second watch from being started.
  std::shared_ptr<Connection> watched;
  // Shared with the watch coroutine, which is spawned separately and may outlive this one.
  auto lost = std::make_shared<std::atomic<bool>>(false);
  while (!l->closed()) {
    // A renewal goes over the connection the reservation lives on.
    ConnResult conn = watched;
    if (!watched) {
      auto cop = core->connect_relay(l->circuit());
      conn = co_await std::move(cop);
    }
    // The owner may close the listener during any wait, so this is checked after each one. It ends
    // without an event or a failure, as close has already done the clean-up.
    if (l->closed()) co_return;
    if (!conn) {
      core->emit(event::ReservationReqFailed{l->circuit().relay, renewal, conn.error()});
      l->fail_with(conn.error());
      co_return;
    }
    auto rop = reserve(*conn, core->cfg.exchange_timeout);
    auto r = co_await std::move(rop);
    if (l->closed()) co_return;
    if (!r) {
      core->emit(event::ReservationReqFailed{l->circuit().relay, renewal, r.error()});
      l->fail_with(r.error());
      co_return;
    }
    // Set before the event goes out: from here serve_stop accepts circuits from this relay and the
    // connection is kept alive.
    l->set_reserved(true);
    core->emit(event::ReservationReqAccepted{l->circuit().relay, renewal, r->limit});
    if (!watched) {
      watched = *conn;
      // The lambda takes parameters rather than captures because the lambda object is gone after
      // this statement, while parameters live in the coroutine frame. It holds the listener
      // weakly, so watching does not keep a dropped listener alive.
      spawn(watched->executor(), [](std::shared_ptr<Connection> c, std::weak_ptr<CircuitListener> wl,
                                    std::shared_ptr<std::atomic<bool>> flag) -> Task<void> {
        auto wait = c->wait_closed();
        co_await std::move(wait);
        *flag = true;
        if (auto p = wl.lock()) p->wake();
      }(watched, l, lost), "relay connection watch");
    }
    // The expiry is in seconds since the Unix epoch, so it is compared with the system clock, not
    // the steady one.
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto remaining = std::chrono::seconds(static_cast<int64_t>(r->reservation.expire)) -
                           std::chrono::duration_cast<std::chrono::seconds>(now);
    // Waits for a fraction of the remaining time: with 3600 seconds left and renew_at at 0.75 that
    // would be 2700 seconds.
    auto delay = std::chrono::duration_cast<std::chrono::milliseconds>(remaining * core->cfg.renew_at);
    // An expiry already past gives a negative delay, which becomes one second and prevents a busy
    // loop. std::clamp requires max_renewal_interval to be at least that second.
    delay = std::clamp(delay, std::chrono::milliseconds(1000), core->cfg.max_renewal_interval);
    auto timer = std::make_shared<asio::steady_timer>(core->tctx->executor, delay);
    // Stored before the flags are read: a wake that came earlier had no current timer to cancel,
    // but it set its flag first, and the check below then skips the wait.
    l->set_timer(timer);
    if (!*lost && !l->closed()) {
      auto wait = timer->async_wait(use_tuple);
      co_await std::move(wait);
    }
    if (l->closed()) co_return;
    if (*lost) {
      l->fail_with(Error{Errc::ConnectionClosed, "connection to the relay closed"});
      co_return;
    }
    renewal = true;
  }
}

// Accepts circuit addresses only. One that names a destination peer can be dialled, and one that
// ends at the circuit can be listened on, so no address fits both.
class RelayTransport : public Transport {
 public:
  RelayTransport(std::shared_ptr<ClientCore> core) : core_(std::move(core)) {}
  std::string_view name() const override { return "relay"; }
  bool can_dial(const Multiaddr& addr) const override {
    auto ca = parse_circuit(addr);
    return ca && ca->peer;
  }
  bool can_listen(const Multiaddr& addr) const override {
    auto ca = parse_circuit(addr);
    return ca && !ca->peer;
  }
  // Returns before any reservation is made; a later failure is reported through the handler's
  // closed callback. The spawned loop holds the listener strongly, while the core's table does
  // not.
  Result<std::shared_ptr<TransportListener>> listen(const Multiaddr& addr, InboundHandler handler) override {
    auto ca = parse_circuit(addr);
    if (!ca || ca->peer) return fail(Errc::Unsupported, "Multiaddr is not supported: " + addr.to_string());
    if (!core_->context()) return fail(Errc::InvalidArgument, "relay client not attached to a swarm");
    auto l = std::make_shared<CircuitListener>(addr, *ca, std::move(handler), core_);
    core_->add_listener(ca->relay, l);
    spawn(core_->tctx->executor, run_listener(l, core_), "relay listener");
    return std::shared_ptr<TransportListener>(l);
  }
  // Gets a connection to the relay, asks over a hop stream for a circuit to the destination, then
  // runs the connection upgrade over that same stream.
  Task<Result<std::shared_ptr<MuxedConnection>>> dial(Multiaddr addr, TransportDialOpts opts) override {
    auto ca = parse_circuit(addr);
    if (!ca || !ca->peer) co_return fail(Errc::Unsupported, "Multiaddr is not supported: " + addr.to_string());
    const PeerId dst = *ca->peer;
    auto cop = core_->connect_relay(*ca);
    auto conn = co_await std::move(cop);
    if (!conn) co_return libp2p::unexpected(conn.error());
    auto open = (*conn)->open_stream({kHopProtocol});
    auto opened = co_await std::move(open);
    if (!opened) co_return libp2p::unexpected(opened.error());
    auto s = opened->stream;
    Deadline deadline(s, core_->cfg.exchange_timeout);
    HopMessage req;
    req.type = HopMessage::Type::Connect;
    req.peer = Peer{dst, {}};
    auto wop = write_message(*s, encode(req));
    if (auto w = co_await std::move(wop); !w) co_return libp2p::unexpected(w.error());
    auto rop = read_length_prefixed(*s, kMaxMessageBytes);
    auto body = co_await std::move(rop);
    // Disarmed once the answer is read, because the stream lives on as the circuit and a late
    // reset would cut it. The upgrade has its own timeout.
    deadline.disarm();
    if (!body) co_return libp2p::unexpected(body.error());
    auto m = decode_hop(*body);
    if (!m) {
      s->reset();
      co_return libp2p::unexpected(m.error());
    }
    // The status is optional, and an absent one compares unequal to Ok, so it counts as a refusal.
    if (m->type != HopMessage::Type::Status || m->status != Status::Ok) {
      s->reset();
      std::ostringstream os;
      os << "relay refused the circuit: ";
      if (m->status) os << *m->status;
      else os << "no status";
      co_return fail(Errc::ConnectionClosed, os.str());
    }
    // Tells that the relay opened the circuit; the upgrade with the destination comes after this
    // and can still fail.
    core_->emit(event::OutboundCircuitEstablished{ca->relay, m->limit});
    yamux::UpgradeOpts u;
    u.role = opts.role;
    u.identity = core_->tctx->identity;
    // A peer named by the caller takes precedence over the one in the address.
    u.expected_peer = opts.expected_peer ? *opts.expected_peer : dst;
    u.local_addr = with_circuit(ca->relay_addr);
    u.remote_addr = addr;
    u.relayed = true;
    u.strand = s->executor();
    u.timeout = core_->tctx->upgrade_timeout;
    u.cancel = opts.cancel;
    auto up = yamux::upgrade(std::make_unique<CircuitStream>(s, m->limit), std::move(u));
    co_return co_await std::move(up);
  }

 private:
  std::shared_ptr<ClientCore> core_;
};

// The relay hands us a circuit: answer, then set up the connection as a listener would.
Task<void> serve_stop(std::shared_ptr<ClientCore> core, PeerId relay, std::shared_ptr<MuxedStream> s) {
  Deadline deadline(s, core->cfg.exchange_timeout);
  auto rop = read_length_prefixed(*s, kMaxMessageBytes);
  auto body = co_await std::move(rop);
  if (!body) {
    s->reset();
    co_return;
  }
  auto m = decode_stop(*body);
  StopMessage answer;
  answer.type = StopMessage::Type::Status;
  // The relay is the peer that opened this stream, so a circuit is accepted only from a relay
  // where a listener holds a reservation.
  auto l = core->reserved_listener(relay);
  // The order matters: m is tested before it is dereferenced, and a malformed request is answered
  // as such even when no reservation exists.
  if (!m || m->type != StopMessage::Type::Connect || !m->peer) answer.status = Status::MalformedMessage;
  else if (!l) answer.status = Status::PermissionDenied;  // we hold no reservation there
  else answer.status = Status::Ok;
  auto wop = write_message(*s, encode(answer));
  auto written = co_await std::move(wop);
  deadline.disarm();
  // Past this point the status is Ok, which means that m, its peer and l are all set; the code
  // below relies on it.
  if (!written || answer.status != Status::Ok) {
    s->reset();
    co_return;
  }
  const PeerId src = m->peer->id;
  core->emit(event::InboundCircuitEstablished{src, m->limit});
  const auto& ca = l->circuit();
  // The remote address is built as the relay's address, then p2p-circuit, then the source's id, so
  // it has the form parse_circuit reads as diallable.
  Multiaddr send_back = with_circuit(ca.relay_addr).with_peer_id(src);
  // A missing handler or an empty callback from it declines the connection. The relay has already
  // been told Ok by now, so resetting the stream is the way to refuse.
  auto outcome = l->handler().incoming ? l->handler().incoming(l->address(), send_back) : nullptr;
  if (!outcome) {
    s->reset();
    co_return;
  }
  yamux::UpgradeOpts u;
  u.role = Role::Listener;
  u.identity = core->tctx->identity;
  u.expected_peer = src;
  u.local_addr = l->address();
  u.remote_addr = send_back;
  u.relayed = true;
  u.strand = s->executor();
  u.timeout = core->tctx->upgrade_timeout;
  auto up = yamux::upgrade(std::make_unique<CircuitStream>(s, m->limit), std::move(u));
  auto r = co_await std::move(up);
  // Called on success and on failure, so the listener's owner learns how each connection it took
  // on ended.
  outcome(std::move(r));
}

}  // namespace

void ClientBehaviour::attach(swarm::SwarmContext& ctx) {
  NetworkBehaviour::attach(ctx);
  // Until this has run, listen and connect_relay fail with InvalidArgument and events are dropped.
  core_->set_context(ctx.share(), event_sink());
}

void ClientBehaviour::on_inbound_stream(const PeerId& peer, swarm::ConnectionId, const std::string&,
                                        std::shared_ptr<MuxedStream> stream) {
  // Fetched first because the stream is moved within the next call, where the order of evaluating
  // arguments is not fixed.
  auto ex = stream->executor();
  spawn(ex, serve_stop(core_, peer, std::move(stream)), "relay stop");
}

// Turns swarm events into answers for connect_relay. Any new connection to the peer settles its
// waiters, whoever started it.
void ClientBehaviour::on_swarm_event(const swarm::FromSwarm& ev) {
  if (const auto* e = std::get_if<swarm::from_swarm::ConnectionEstablished>(&ev)) {
    if (auto conn = ctx_->connection(e->connection_id)) core_->settle(e->peer, ConnResult(conn));
  } else if (const auto* f = std::get_if<swarm::from_swarm::DialFailure>(&ev)) {
    // A dial turned down by its condition says nothing about the relay, so the waiters stay until
    // another outcome or their timeout.
    if (f->peer && f->error.kind != swarm::DialError::Kind::DialPeerConditionFalse)
      core_->settle(*f->peer, ConnResult(fail(Errc::ConnectionClosed, "dialling the relay: " + f->error.message())));
  }
}

// Holds a direct connection open while a listener has a reservation with the peer at its other
// end.
bool ClientBehaviour::connection_keep_alive(swarm::ConnectionId id) const {
  auto conn = ctx_->connection(id);
  return conn && !conn->is_relayed() && core_->keeps(conn->remote_peer());
}

// Empty for an unknown connection, a relayed one or one the remote side opened, as only a direct
// outbound connection has an address we dialled.
std::optional<Multiaddr> ClientBehaviour::dialled_address(swarm::ConnectionId id) const {
  auto conn = ctx_->connection(id);
  if (!conn || conn->is_relayed() || conn->direction() != Direction::Outbound) return std::nullopt;
  return conn->remote_addr();
}

// The behaviour and the transport factory hold the same core, which is how they work together. The
// factory must run before listening or dialling, since it fills in the transport context both use.
Client make_client(ClientConfig cfg) {
  auto core = std::make_shared<ClientCore>(cfg);
  Client c;
  c.behaviour = std::make_unique<ClientBehaviour>(core);
  c.transport = [core](const TransportContext& tc) -> Result<std::shared_ptr<Transport>> {
    core->tctx = std::make_shared<const TransportContext>(tc);
    return std::shared_ptr<Transport>(std::make_shared<RelayTransport>(core));
  };
  return c;
}

}  // namespace libp2p::relay
