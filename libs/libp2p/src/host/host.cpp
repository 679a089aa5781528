/*
 * Ties transports, connections and protocol handlers into one peer. Inbound and outbound sessions
 * both end in start_connection, which registers the connection, spawns one coroutine that accepts
 * streams and another that asks the peer to identify itself, and then tells the application.
 * Accepted streams negotiate a protocol and run the handler registered for it, the built-in ones
 * being identify, identify push and ping. The host's mutex guards handlers, listeners, observers,
 * the connection list and the stop flag; each connection has its own mutex for the identify
 * result. User callbacks are copied under the lock and called after it is released.
 */
#include "libp2p/core/spawn.hpp"
#include "libp2p/host/host.hpp"

#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <iostream>

#include "libp2p/multistream/multistream.hpp"
#include "libp2p/protocol/ping.hpp"
#include "libp2p/transport/tcp/tcp_transport.hpp"  // the default transport

namespace libp2p {

namespace {

// Resets `stream` unless disarmed before `after` passes. The pending wait holds the stream
// weakly: a timer never keeps a stream, and with it its session, alive.
struct StreamDeadline {
  // Needed besides the cancel: a timer that has already expired has its completion queued, and
  // cancel() cannot take that back. The flag makes the late completion do nothing.
  std::shared_ptr<std::atomic<bool>> disarmed = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<asio::steady_timer> timer;
  StreamDeadline(const asio::any_io_executor& ex, std::chrono::milliseconds after, std::weak_ptr<ByteStream> s)
      : timer(std::make_shared<asio::steady_timer>(ex, after)) {
    timer->async_wait([d = disarmed, s = std::move(s)](asio::error_code ec) {
      if (ec || d->load()) return;
      if (auto stream = s.lock()) stream->reset();
    });
  }
  void disarm() {
    disarmed->store(true);
    timer->cancel();
  }
};

}  // namespace

// ---- Connection ----

Task<Result<Connection::OpenedStream>> Connection::open_stream(std::vector<std::string> protocols) {
  auto s = co_await muxed_->open_stream();
  if (!s) co_return libp2p::unexpected(s.error());
  // Negotiation can fail after the stream has been opened, and the reset then frees it on both
  // sides.
  auto p = co_await multistream::select(**s, protocols);
  if (!p) {
    (*s)->reset();
    co_return libp2p::unexpected(p.error());
  }
  co_return OpenedStream{std::move(*s), std::move(*p)};
}

Task<Result<std::shared_ptr<MuxedStream>>> Connection::open_stream_lazy(const std::string& protocol) {
  auto s = co_await muxed_->open_stream();
  if (!s) co_return libp2p::unexpected(s.error());
  // Only the proposal is written here, without waiting for the peer's agreement, so a refusal
  // shows up later, when the stream is used.
  if (auto w = co_await multistream::propose_lazy(**s, protocol); !w) {
    (*s)->reset();
    co_return libp2p::unexpected(w.error());
  }
  co_return std::move(*s);
}

void Connection::set_identify(Result<IdentifyInfo> info) {
  std::lock_guard lk(mu_);
  identify_ = std::move(info);
  identified_.signal();
}

// Merges the push into an earlier successful identify. If there is none yet, or it failed, the
// push itself becomes the record and waiters are released.
void Connection::apply_push(const IdentifyInfo& push) {
  std::lock_guard lk(mu_);
  if (identify_ && *identify_) identify::merge(**identify_, push);
  else identify_ = push;
  identified_.signal();
}

Task<Result<IdentifyInfo>> Connection::identify_info() {
  // A wake-up is only a hint, so the result is looked at again each time. The lock's scope closes
  // before the wait; holding a mutex across a suspension would block set_identify, which provides
  // the result.
  for (;;) {
    {
      std::lock_guard lk(mu_);
      if (identify_) {
        identified_.signal();  // pass it on to other waiters
        co_return *identify_;
      }
    }
    co_await identified_.wait();
  }
}

Task<Result<std::chrono::nanoseconds>> Connection::ping() {
  std::vector<std::string> protos{std::string(ping::kProtocolId)};  // (a braced list inside co_await trips g++ 12)
  auto s = co_await open_stream(std::move(protos));
  if (!s) co_return libp2p::unexpected(s.error());
  auto rtt = co_await ping::once(*s->stream);
  // Half-closes the stream even if the ping failed; the result of the close is ignored because the
  // measured time is what matters.
  co_await s->stream->close_write();
  co_return rtt;
}

// ---- Host ----

Result<std::shared_ptr<Host>> Host::make(asio::any_io_executor ex, Ed25519KeyPair identity, HostConfig cfg) {
  auto h = std::shared_ptr<Host>(new Host(ex, std::move(identity), std::move(cfg)));
  // The identity is copied into a shared object so that transports can keep it independently of
  // the host's lifetime.
  TransportContext tctx{ex, std::make_shared<const Ed25519KeyPair>(h->identity_), h->cfg_.upgrade_timeout,
                        h->cfg_.limits.max_pending_inbound, h->cfg_.limits.max_pending_inbound_per_address,
                        h->cfg_.limits.max_pending_inbound_per_prefix, h->cfg_.connection_executors};
  std::vector<TransportFactory> factories = h->cfg_.transports;
  // A configuration without transports gets TCP.
  if (factories.empty()) factories.push_back(tcp::transport());
  for (auto& f : factories) {
    auto t = f(tctx);
    if (!t) return libp2p::unexpected(t.error());
    h->transports_.push_back(std::move(*t));
  }
  // Cannot move into the constructor: weak_from_this yields an empty pointer until a shared_ptr
  // owns the host.
  h->install_builtin_handlers();
  return h;
}

// The throwing form of make, for callers that treat an unusable transport configuration as fatal.
std::shared_ptr<Host> Host::create(asio::any_io_executor ex, Ed25519KeyPair identity, HostConfig cfg) {
  auto h = make(std::move(ex), std::move(identity), std::move(cfg));
  if (!h) throw std::runtime_error("cannot make the host's transports: " + h.error().message());
  return std::move(*h);
}

// The peer id is computed from the member, as the parameter has been moved from by then; identity_
// must therefore be declared before peer_id_.
Host::Host(asio::any_io_executor ex, Ed25519KeyPair identity, HostConfig cfg)
    : ex_(ex), identity_(std::move(identity)), peer_id_(PeerId::from_public_key(identity_.public_key())), cfg_(std::move(cfg)) {}

Host::~Host() = default;

void Host::install_builtin_handlers() {
  // The host stores these handlers, so a strong pointer in them would form a cycle and the host
  // would never be destroyed.
  std::weak_ptr<Host> weak = weak_from_this();
  set_handler(std::string(identify::kProtocolId),
              [weak](std::shared_ptr<MuxedStream> s, std::shared_ptr<Connection> c) -> Task<void> {
                auto self = weak.lock();
                if (!self) co_return;
                co_await self->serve_identify(std::move(s), std::move(c));
              });
  set_handler(std::string(identify::kPushProtocolId),
              [weak](std::shared_ptr<MuxedStream> s, std::shared_ptr<Connection> c) -> Task<void> {
                auto self = weak.lock();
                if (!self) co_return;
                co_await self->serve_identify_push(std::move(s), std::move(c));
              });
  set_handler(std::string(ping::kProtocolId),
              [](std::shared_ptr<MuxedStream> s, std::shared_ptr<Connection>) -> Task<void> { co_await ping::serve(*s); });
}

Task<Result<void>> Host::serve_identify(std::shared_ptr<MuxedStream> s, std::shared_ptr<Connection> c) {
  // Built anew for each request, because the addresses told depend on where this connection comes
  // from.
  Bytes msg = length_prefixed(identify::encode(local_identify(*c)));
  if (auto w = co_await s->write(msg); !w) co_return w;
  co_return co_await s->close_write();
}

Task<Result<IdentifyInfo>> Host::serve_identify_push(std::shared_ptr<MuxedStream> s, std::shared_ptr<Connection> c) {
  auto msg = co_await read_length_prefixed(*s, identify::kMaxMessage);
  if (!msg) {
    s->reset();
    co_return libp2p::unexpected(msg.error());
  }
  auto info = identify::decode(*msg);
  // A push without a key is accepted, but a key that belongs to another peer rejects the whole
  // message before it touches the stored record.
  if (info && info->public_key && !c->remote_peer().matches(*info->public_key))
    info = fail(Errc::WrongPeerId, "identify push key differs from the connection's peer");
  if (!info) {
    s->reset();
    co_return info;
  }
  c->apply_push(*info);
  co_await s->close_write();
  // Returns the merged record, not just the fields that were in the push.
  co_return co_await c->identify_info();
}

IdentifyInfo Host::local_identify(const Connection& conn) const {
  IdentifyInfo info;
  info.protocol_version = cfg_.protocol_version;
  info.agent_version = cfg_.agent_version;
  info.public_key = identity_.public_key();
  // A peer is told only what it can use: no loopback address, and LAN addresses only on the LAN.
  info.listen_addrs = addresses_usable_from(conn.remote_addr(), listen_addrs(), cfg_.also_public);
  info.protocols = protocols();
  info.observed_addr = conn.remote_addr();
  return info;
}

bool Host::can_listen(const Multiaddr& addr) const {
  for (auto& t : transports_)
    if (t->can_listen(addr)) return true;
  return false;
}

bool Host::can_dial(const Multiaddr& addr) const { return transport_for_dial(addr) != nullptr; }

// The first match wins, so the order of the configured transports decides when several can dial an
// address.
std::shared_ptr<Transport> Host::transport_for_dial(const Multiaddr& addr) const {
  for (auto& t : transports_)
    if (t->can_dial(addr)) return t;
  return nullptr;
}

Result<Multiaddr> Host::listen(const Multiaddr& addr) {
  std::shared_ptr<Transport> transport;
  for (auto& t : transports_)
    if (t->can_listen(addr)) {
      transport = t;
      break;
    }
  if (!transport) return fail(Errc::Unsupported, "Multiaddr is not supported: " + addr.to_string());
  // The handlers have to exist before the transport listens, yet the actual address, for instance
  // the port chosen for port 0, is known only afterwards. This shared slot is filled in later and
  // read by the error and closed callbacks.
  auto bound = std::make_shared<Multiaddr>();
  auto l = transport->listen(addr, inbound_handler(bound));
  if (!l) return libp2p::unexpected(l.error());
  {
    std::lock_guard lk(mu_);
    *bound = (*l)->address();
    // Checked under the lock that stop() takes: either stop() finds the new listener in the list,
    // or this sees the flag and closes it.
    if (stopped_) {
      (*l)->close();
      return fail(Errc::ConnectionClosed, "host stopped");
    }
    // The two lists are appended together because removal finds a position in the addresses and
    // erases the same position in the listeners.
    listeners_.push_back(*l);
    listen_addrs_.push_back((*l)->address());
  }
  return (*l)->address();
}

InboundHandler Host::inbound_handler(std::shared_ptr<Multiaddr> bound) {
  // Transports and pending upgrades may hold these callbacks for long; a weak pointer keeps them
  // from prolonging the host's life.
  std::weak_ptr<Host> weak = weak_from_this();
  InboundHandler h;
  h.incoming = [weak](const Multiaddr& local, const Multiaddr& remote)
      -> std::function<void(Result<std::shared_ptr<MuxedConnection>>)> {
    auto self = weak.lock();
    // An empty function tells the transport that no one wants this connection.
    if (!self) return {};
    decltype(self->observer_.accepted) accepted;
    {
      std::lock_guard lk(self->mu_);
      if (self->stopped_) return {};
      accepted = self->observer_.accepted;
    }
    UpgradeCallback cb;
    // The observer is asked once per raw connection and returns the callback that later hears how
    // its upgrade ended.
    if (accepted) cb = accepted(local, remote);
    return [weak, cb = std::move(cb)](Result<std::shared_ptr<MuxedConnection>> r) {
      auto self = weak.lock();
      if (!r || !self) {
        // The session was upgraded but the host is gone, so it is closed here; the callback hears
        // a failure instead.
        if (r) (*r)->close();
        Result<std::shared_ptr<Connection>> failed =
            r ? Result<std::shared_ptr<Connection>>(fail(Errc::ConnectionClosed, "host gone"))
              : Result<std::shared_ptr<Connection>>(libp2p::unexpected(r.error()));
        if (cb) cb(failed);
        return;
      }
      auto conn = std::shared_ptr<Connection>(new Connection(std::move(*r), Direction::Inbound, self->ex_));
      self->start_connection(std::move(conn), cb);
    };
  };
  h.error = [weak, bound](const Error& e) {
    auto self = weak.lock();
    if (!self) return;
    decltype(self->observer_.listener_error) report;
    Multiaddr where;
    {
      // `bound` is set under this lock once listen returns.
      std::lock_guard lk(self->mu_);
      if (self->stopped_) return;
      report = self->observer_.listener_error;
      where = *bound;
    }
    if (report) report(where, e);
  };
  h.closed = [weak, bound](const Error& e) {
    auto self = weak.lock();
    if (!self) return;
    decltype(self->observer_.listener_closed) report;
    Multiaddr where;
    {
      std::lock_guard lk(self->mu_);
      // stop() empties listeners_ but leaves listen_addrs_, so positions in the two lists
      // correspond only while this flag is unset.
      if (self->stopped_) return;
      report = self->observer_.listener_closed;
      where = *bound;
      auto it = std::find(self->listen_addrs_.begin(), self->listen_addrs_.end(), where);
      // Not found means unlisten has already removed it, and a deliberate removal is not reported
      // as a closed listener.
      if (it == self->listen_addrs_.end()) return;
      self->listeners_.erase(self->listeners_.begin() + (it - self->listen_addrs_.begin()));
      self->listen_addrs_.erase(it);
    }
    if (report) report(where, e);
  };
  return h;
}

bool Host::unlisten(const Multiaddr& bound) {
  std::shared_ptr<TransportListener> l;
  {
    std::lock_guard lk(mu_);
    auto it = std::find(listen_addrs_.begin(), listen_addrs_.end(), bound);
    if (it == listen_addrs_.end()) return false;
    size_t i = static_cast<size_t>(it - listen_addrs_.begin());
    // Takes a share before erasing, so the listener survives until it is closed outside the lock.
    l = listeners_[i];
    listeners_.erase(listeners_.begin() + static_cast<std::ptrdiff_t>(i));
    listen_addrs_.erase(it);
  }
  l->close();
  return true;
}

std::vector<Multiaddr> Host::listen_addrs() const {
  std::vector<Multiaddr> bound;
  {
    std::lock_guard lk(mu_);
    bound = listen_addrs_;
  }
  std::vector<Multiaddr> out;
  for (auto& a : bound)
    for (auto& e : expand_unspecified(a))
      if (std::find(out.begin(), out.end(), e) == out.end()) out.push_back(e);
  return out;
}

void Host::set_inbound_observer(InboundObserver observer) {
  std::lock_guard lk(mu_);
  observer_ = std::move(observer);
}

void Host::remove_handler(const std::string& protocol) {
  std::lock_guard lk(mu_);
  handlers_.erase(protocol);
}

void Host::set_handler(std::string protocol, StreamHandler handler) {
  // Registering a protocol again replaces its handler; streams already running keep the copy they
  // were started with.
  std::lock_guard lk(mu_);
  handlers_[std::move(protocol)] = std::move(handler);
}

std::vector<std::string> Host::protocols() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> v;
  for (auto& [p, h] : handlers_) v.push_back(p);
  return v;
}

void Host::on_connection(std::function<void(std::shared_ptr<Connection>)> cb) {
  std::lock_guard lk(mu_);
  on_connection_ = std::move(cb);
}

// The list holds weak pointers, so expired entries and sessions already closed are filtered out
// here.
std::vector<std::shared_ptr<Connection>> Host::connections() const {
  std::lock_guard lk(mu_);
  std::vector<std::shared_ptr<Connection>> v;
  for (auto& w : connections_)
    if (auto c = w.lock(); c && !c->closed()) v.push_back(c);
  return v;
}

void Host::stop() {
  // Collected under the lock and closed after it, since closing may run callbacks that take the
  // same mutex. The flag is set first, so no later connection is registered.
  std::vector<std::shared_ptr<TransportListener>> ls;
  std::vector<std::shared_ptr<Connection>> cs;
  {
    std::lock_guard lk(mu_);
    stopped_ = true;
    ls.swap(listeners_);
    for (auto& w : connections_)
      if (auto c = w.lock()) cs.push_back(c);
    connections_.clear();
  }
  for (auto& l : ls) l->close();
  for (auto& c : cs) c->close();
}

Task<Result<std::shared_ptr<Connection>>> Host::dial(Multiaddr addr, std::optional<PeerId> expected,
                                                     UpgradeCallback before_start, Role role,
                                                     std::shared_ptr<CancelToken> cancel) {
  // An explicitly expected peer takes precedence over the one in the address. It is read now
  // because addr is moved into the dial below.
  if (!expected) expected = addr.peer_id();
  auto transport = transport_for_dial(addr);
  if (!transport) co_return fail(Errc::Unsupported, "Multiaddr is not supported: " + addr.to_string());
  TransportDialOpts opts{std::move(expected), role, std::move(cancel)};
  auto muxed = co_await transport->dial(std::move(addr), std::move(opts));
  if (!muxed) {
    Result<std::shared_ptr<Connection>> r = libp2p::unexpected(muxed.error());
    // A failed dial is reported to the callback too; its return value matters only for a
    // connection that succeeded.
    if (before_start) before_start(r);
    co_return r;
  }
  auto conn = std::shared_ptr<Connection>(new Connection(std::move(*muxed), Direction::Outbound, ex_));
  start_connection(conn, before_start);
  co_return conn;
}

void Host::start_connection(std::shared_ptr<Connection> conn, const UpgradeCallback& before_start) {
  // Runs before the connection is registered or any stream is accepted, so a refusal leaves no
  // trace in the host.
  if (before_start && !before_start(conn)) {
    conn->close();
    return;
  }
  std::function<void(std::shared_ptr<Connection>)> cb;
  {
    std::lock_guard lk(mu_);
    if (stopped_) {
      conn->close();
      return;
    }
    // Dead entries are swept whenever a connection is added, which keeps the list from growing
    // with every past session.
    std::erase_if(connections_, [](auto& w) { return w.expired(); });
    connections_.push_back(conn);
    cb = on_connection_;
  }
  // Both coroutines hold the host and the connection strongly, so a host lives on while a session
  // is being served; stop() ends that by closing the sessions.
  spawn(conn->executor(), [self = shared_from_this(), conn]() -> Task<void> { co_await self->serve_streams(conn); });
  spawn(conn->executor(), [self = shared_from_this(), conn]() -> Task<void> { co_await self->run_identify(conn); });
  if (cb) cb(conn);
}

Task<void> Host::serve_streams(std::shared_ptr<Connection> conn) {
  // Holding `conn` here keeps it alive exactly as long as its session.
  for (;;) {
    auto s = co_await conn->muxed_->accept_stream();
    if (!s) break;
    // Each stream gets a coroutine of its own, so a slow handler does not hold up the accepting of
    // others.
    spawn(conn->executor(),
          [self = shared_from_this(), s = std::move(*s), conn]() -> Task<void> { co_await self->serve_stream(s, conn); });
  }
  std::lock_guard lk(conn->mu_);
  // The session has ended before any identify result arrived. Recording a failure releases those
  // waiting in identify_info; an existing result is left alone.
  if (!conn->identify_) {
    conn->identify_ = fail(Errc::ConnectionClosed);
    conn->identified_.signal();
  }
}

Task<void> Host::serve_stream(std::shared_ptr<MuxedStream> s, std::shared_ptr<Connection> conn) {
  // Covers the negotiation alone. A peer that opens a stream and never names a protocol is cut
  // off, while the handler afterwards may run as long as it likes.
  StreamDeadline deadline(conn->executor(), cfg_.negotiation_timeout, s);
  auto proto = co_await multistream::listen(*s, [this](const std::string& p) {
    std::lock_guard lk(mu_);
    return handlers_.count(p) > 0;
  });
  deadline.disarm();
  if (!proto) {
    s->reset();
    co_return;
  }
  StreamHandler h;
  {
    std::lock_guard lk(mu_);
    auto it = handlers_.find(*proto);
    // Looked up again because the handler may have been removed since the negotiation accepted it.
    // The copy lets it run without the lock and outlive its removal.
    if (it != handlers_.end()) h = it->second;
  }
  if (!h) {
    s->reset();
    co_return;
  }
  co_await h(std::move(s), std::move(conn));
}

// Each way out of here records a result, success or failure, because identify_info waits until one
// exists.
Task<void> Host::run_identify(std::shared_ptr<Connection> conn) {
  auto opened = co_await conn->muxed().open_stream();
  if (!opened) {
    conn->set_identify(libp2p::unexpected(opened.error()));
    co_return;
  }
  auto stream = std::move(*opened);
  // The deadline covers the protocol negotiation as well: a peer that takes the stream and never
  // answers must not leave everyone who waits for its identify waiting for ever.
  StreamDeadline deadline(ex_, cfg_.identify_timeout, stream);
  std::vector<std::string> protos{std::string(identify::kProtocolId)};
  auto proto = co_await multistream::select(*stream, std::move(protos));
  Result<Bytes> msg = Bytes{};
  if (proto) msg = co_await read_length_prefixed(*stream, identify::kMaxMessage);
  else msg = libp2p::unexpected(proto.error());
  // Disarmed before the result is examined, so that the timer cannot reset a stream whose reply
  // has already been read.
  deadline.disarm();
  if (!msg) {
    stream->reset();
    conn->set_identify(libp2p::unexpected(msg.error()));
    co_return;
  }
  co_await stream->close_write();
  auto info = identify::decode(*msg);
  if (info && info->public_key && !conn->remote_peer().matches(*info->public_key))
    info = fail(Errc::WrongPeerId, "identify public key differs from the connection's peer");
  conn->set_identify(std::move(info));
}

// Sends the same message as an identify reply, but on a stream this side opens, so a peer can
// learn of changed addresses or protocols without asking.
Task<Result<void>> Host::push_identify(std::shared_ptr<Connection> conn) {
  std::vector<std::string> protos{std::string(identify::kPushProtocolId)};
  auto s = co_await conn->open_stream(std::move(protos));
  if (!s) co_return libp2p::unexpected(s.error());
  if (auto w = co_await s->stream->write(length_prefixed(identify::encode(local_identify(*conn)))); !w)
    co_return libp2p::unexpected(w.error());
  co_return co_await s->stream->close_write();
}

}  // namespace libp2p
