#include "libp2p/core/spawn.hpp"
#include "libp2p/host/host.hpp"

#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <iostream>

#include "libp2p/multistream/multistream.hpp"
#include "libp2p/protocol/ping.hpp"
#include "libp2p/security/noise.hpp"

namespace libp2p {

namespace {

// Resets `stream` unless disarmed before `after` passes.
struct StreamDeadline {
  std::shared_ptr<std::atomic<bool>> disarmed = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<asio::steady_timer> timer;
  StreamDeadline(const asio::any_io_executor& ex, std::chrono::milliseconds after, std::shared_ptr<ByteStream> s)
      : timer(std::make_shared<asio::steady_timer>(ex, after)) {
    timer->async_wait([d = disarmed, s = std::move(s)](asio::error_code ec) {
      if (!ec && !d->load()) s->reset();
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
  auto s = co_await session_->open_stream();
  if (!s) co_return libp2p::unexpected(s.error());
  auto p = co_await multistream::select(**s, protocols);
  if (!p) {
    (*s)->reset();
    co_return libp2p::unexpected(p.error());
  }
  co_return OpenedStream{std::move(*s), std::move(*p)};
}

Task<Result<std::shared_ptr<yamux::Stream>>> Connection::open_stream_lazy(const std::string& protocol) {
  auto s = co_await session_->open_stream();
  if (!s) co_return libp2p::unexpected(s.error());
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

void Connection::apply_push(const IdentifyInfo& push) {
  std::lock_guard lk(mu_);
  if (identify_ && *identify_) identify::merge(**identify_, push);
  else identify_ = push;
  identified_.signal();
}

Task<Result<IdentifyInfo>> Connection::identify_info() {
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
  co_await s->stream->close_write();
  co_return rtt;
}

// ---- Host ----

std::shared_ptr<Host> Host::create(asio::any_io_executor ex, Ed25519KeyPair identity, HostConfig cfg) {
  auto h = std::shared_ptr<Host>(new Host(ex, std::move(identity), std::move(cfg)));
  h->install_builtin_handlers();
  return h;
}

Host::Host(asio::any_io_executor ex, Ed25519KeyPair identity, HostConfig cfg)
    : ex_(ex), identity_(std::move(identity)), peer_id_(PeerId::from_public_key(identity_.public_key())), cfg_(std::move(cfg)),
      pending_inbound_(cfg_.limits) {}

Host::~Host() = default;

void Host::install_builtin_handlers() {
  std::weak_ptr<Host> weak = weak_from_this();
  set_handler(std::string(identify::kProtocolId),
              [weak](std::shared_ptr<yamux::Stream> s, std::shared_ptr<Connection> c) -> Task<void> {
                auto self = weak.lock();
                if (!self) co_return;
                co_await self->serve_identify(std::move(s), std::move(c));
              });
  set_handler(std::string(identify::kPushProtocolId),
              [weak](std::shared_ptr<yamux::Stream> s, std::shared_ptr<Connection> c) -> Task<void> {
                auto self = weak.lock();
                if (!self) co_return;
                co_await self->serve_identify_push(std::move(s), std::move(c));
              });
  set_handler(std::string(ping::kProtocolId),
              [](std::shared_ptr<yamux::Stream> s, std::shared_ptr<Connection>) -> Task<void> { co_await ping::serve(*s); });
}

Task<Result<void>> Host::serve_identify(std::shared_ptr<yamux::Stream> s, std::shared_ptr<Connection> c) {
  Bytes msg = length_prefixed(identify::encode(local_identify(*c)));
  if (auto w = co_await s->write(msg); !w) co_return w;
  co_return co_await s->close_write();
}

Task<Result<IdentifyInfo>> Host::serve_identify_push(std::shared_ptr<yamux::Stream> s, std::shared_ptr<Connection> c) {
  auto msg = co_await read_length_prefixed(*s, identify::kMaxMessage);
  if (!msg) {
    s->reset();
    co_return libp2p::unexpected(msg.error());
  }
  auto info = identify::decode(*msg);
  if (info && info->public_key && !c->remote_peer().matches(*info->public_key))
    info = fail(Errc::WrongPeerId, "identify push key differs from the connection's peer");
  if (!info) {
    s->reset();
    co_return info;
  }
  c->apply_push(*info);
  co_await s->close_write();
  co_return co_await c->identify_info();
}

IdentifyInfo Host::local_identify(const Connection& conn) const {
  IdentifyInfo info;
  info.protocol_version = cfg_.protocol_version;
  info.agent_version = cfg_.agent_version;
  info.public_key = identity_.public_key();
  info.listen_addrs = listen_addrs();
  info.protocols = protocols();
  info.observed_addr = conn.remote_addr();
  return info;
}

Result<Multiaddr> Host::listen(const Multiaddr& addr) {
  auto l = std::make_shared<TcpListener>(ex_, cfg_.tcp);
  auto bound = l->listen(addr);
  if (!bound) return bound;
  {
    std::lock_guard lk(mu_);
    if (stopped_) {
      l->close();
      return fail(Errc::ConnectionClosed, "host stopped");
    }
    listeners_.push_back(l);
    listen_addrs_.push_back(*bound);
  }
  spawn(ex_, [self = shared_from_this(), l]() -> Task<void> { co_await self->accept_loop(l); });
  return bound;
}

bool Host::unlisten(const Multiaddr& bound) {
  std::shared_ptr<TcpListener> l;
  {
    std::lock_guard lk(mu_);
    auto it = std::find(listen_addrs_.begin(), listen_addrs_.end(), bound);
    if (it == listen_addrs_.end()) return false;
    size_t i = static_cast<size_t>(it - listen_addrs_.begin());
    l = listeners_[i];
    listeners_.erase(listeners_.begin() + static_cast<std::ptrdiff_t>(i));
    listen_addrs_.erase(it);
  }
  asio::post(ex_, [l] { l->close(); });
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

std::vector<std::shared_ptr<Connection>> Host::connections() const {
  std::lock_guard lk(mu_);
  std::vector<std::shared_ptr<Connection>> v;
  for (auto& w : connections_)
    if (auto c = w.lock(); c && !c->closed()) v.push_back(c);
  return v;
}

void Host::stop() {
  std::vector<std::shared_ptr<TcpListener>> ls;
  std::vector<std::shared_ptr<Connection>> cs;
  {
    std::lock_guard lk(mu_);
    stopped_ = true;
    ls.swap(listeners_);
    for (auto& w : connections_)
      if (auto c = w.lock()) cs.push_back(c);
    connections_.clear();
  }
  // Closing an acceptor is not thread-safe against its pending accept: do it on its executor.
  for (auto& l : ls) asio::post(ex_, [l] { l->close(); });
  for (auto& c : cs) c->close();
}

Task<void> Host::accept_loop(std::shared_ptr<TcpListener> l) {
  for (;;) {
    auto sock = co_await l->accept();
    if (!sock) {
      std::function<void(const Multiaddr&, const Error&)> report;
      {
        std::lock_guard lk(mu_);
        if (stopped_ || sock.error().code == Errc::ConnectionClosed) co_return;
        if (std::find(listeners_.begin(), listeners_.end(), l) == listeners_.end()) co_return;  // unlistened
        report = observer_.listener_error;
      }
      if (report) report(tcp_multiaddr(*l->local_endpoint()), sock.error());
      // e.g. EMFILE: the listener stays, after a pause so a lasting error does not spin
      asio::steady_timer pause(ex_, std::chrono::milliseconds(50));
      co_await pause.async_wait(use_tuple);
      continue;
    }
    asio::error_code remote_error;
    const auto remote_ip = sock->remote_endpoint(remote_error).address();
    if (remote_error || !pending_inbound_.admit(remote_ip)) {
      // Half-open upgrades cost a socket each for up to the upgrade deadline: refuse the excess,
      // from one address beyond its share, so that one host cannot hold every slot.
      asio::error_code ignored;
      sock->close(ignored);
      continue;
    }
    UpgradeCallback cb;
    {
      decltype(observer_.accepted) accepted;
      {
        std::lock_guard lk(mu_);
        accepted = observer_.accepted;
      }
      asio::error_code e1, e2;
      auto local = sock->local_endpoint(e1);
      auto remote = sock->remote_endpoint(e2);
      if (accepted && !e1 && !e2) cb = accepted(tcp_multiaddr(local), tcp_multiaddr(remote));
    }
    auto strand = sock->get_executor();
    spawn(strand, [self = shared_from_this(), s = std::move(*sock), cb = std::move(cb), remote_ip]() mutable -> Task<void> {
      auto conn = co_await self->upgrade(std::move(s), Direction::Inbound, std::nullopt, std::move(cb));
      self->pending_inbound_.done(remote_ip);
      (void)conn;  // a failed inbound upgrade only closes that socket
    });
  }
}

Task<Result<std::shared_ptr<Connection>>> Host::dial(Multiaddr addr, std::optional<PeerId> expected,
                                                     UpgradeCallback before_start) {
  if (!expected) expected = addr.peer_id();
  std::optional<asio::ip::tcp::endpoint> reuse;
  if (cfg_.tcp.port_reuse) {
    auto target = tcp_endpoint(addr);
    std::lock_guard lk(mu_);
    for (auto& l : listeners_) {
      auto ep = l->local_endpoint();
      if (target && ep && ep->protocol() == target->protocol() &&
          (ep->address().is_loopback() == target->address().is_loopback() || ep->address().is_unspecified())) {
        reuse = ep;
        break;
      }
    }
  }
  auto sock = co_await tcp_dial(ex_, addr, cfg_.tcp, reuse);
  if (!sock) co_return libp2p::unexpected(sock.error());
  auto strand = sock->get_executor();
  // The upgrade runs on the socket's strand, like its deadline timer. The task is a named local:
  // g++ 12 destroys a temporary lambda inside a co_await expression twice.
  auto task = [self = shared_from_this(), s = std::move(*sock), expected,
               cb = std::move(before_start)]() mutable -> Task<Result<std::shared_ptr<Connection>>> {
    co_return co_await self->upgrade(std::move(s), Direction::Outbound, expected, std::move(cb));
  };
  co_return co_await asio::co_spawn(strand, std::move(task), asio::use_awaitable);
}

Task<Result<std::shared_ptr<Connection>>> Host::upgrade(asio::ip::tcp::socket sock, Direction d,
                                                        std::optional<PeerId> expected, UpgradeCallback before_start) {
  asio::error_code ec;
  auto remote_ep = sock.remote_endpoint(ec);
  if (!ec) sock.local_endpoint(ec);
  if (ec) {
    Result<std::shared_ptr<Connection>> r = fail_io(ec);
    if (before_start) before_start(r);
    co_return r;
  }
  auto local_ep = sock.local_endpoint(ec);
  auto strand = sock.get_executor();
  auto raw = std::make_unique<TcpSocketStream>(std::move(sock));
  TcpSocketStream* rawp = raw.get();
  struct Deadline {
    bool done = false, fired = false;
  };
  auto dl = std::make_shared<Deadline>();
  asio::steady_timer timer(strand, cfg_.upgrade_timeout);
  // Timer and upgrade share the strand; `rawp` lives until the upgrade returns and sets done.
  timer.async_wait([dl, rawp](asio::error_code e) {
    if (e || dl->done) return;
    dl->fired = true;
    rawp->reset();
  });
  auto conn = co_await upgrade_steps(std::move(raw), d, expected, tcp_multiaddr(remote_ep), tcp_multiaddr(local_ep), strand);
  dl->done = true;
  timer.cancel();
  if (!conn) {
    if (dl->fired) conn = fail(Errc::Timeout, "connection upgrade");
    if (before_start) before_start(conn);
    co_return conn;
  }
  start_connection(*conn, before_start);
  co_return conn;
}

Task<Result<std::shared_ptr<Connection>>> Host::upgrade_steps(std::unique_ptr<TcpSocketStream> raw, Direction d,
                                                             std::optional<PeerId> expected, Multiaddr remote,
                                                             Multiaddr local, asio::any_io_executor strand) {
  const bool dialer = d == Direction::Outbound;
  const std::string noise_id(noise::kProtocolId), yamux_id(yamux::kProtocolId);
  const std::vector<std::string> noise_list{noise_id}, yamux_list{yamux_id};
  // (No co_await inside ?: here: g++ 12 destroys the temporaries of such expressions twice.)
  Result<std::string> sec;
  if (dialer) sec = co_await multistream::select(*raw, noise_list);
  else sec = co_await multistream::listen(*raw, [&](const std::string& p) { return p == noise_id; });
  if (!sec) co_return libp2p::unexpected(sec.error());
  auto hs = co_await noise::handshake(std::move(raw), identity_, dialer, expected);
  if (!hs) co_return libp2p::unexpected(hs.error());
  Result<std::string> mux;
  if (dialer) mux = co_await multistream::select(*hs->stream, yamux_list);
  else mux = co_await multistream::listen(*hs->stream, [&](const std::string& p) { return p == yamux_id; });
  if (!mux) co_return libp2p::unexpected(mux.error());
  auto session = std::make_shared<yamux::Session>(std::move(hs->stream), dialer, strand, cfg_.yamux);
  auto conn = std::shared_ptr<Connection>(new Connection(std::move(session), std::move(hs->remote_peer),
                                                         std::move(hs->remote_key), std::move(remote), std::move(local),
                                                         d, ex_));
  co_return conn;
}

void Host::start_connection(std::shared_ptr<Connection> conn, const UpgradeCallback& before_start) {
  if (before_start && !before_start(conn)) {
    conn->session_->start();
    conn->close();
    return;
  }
  std::function<void(std::shared_ptr<Connection>)> cb;
  {
    std::lock_guard lk(mu_);
    if (stopped_) {
      conn->session_->start();
      conn->close();
      return;
    }
    std::erase_if(connections_, [](auto& w) { return w.expired(); });
    connections_.push_back(conn);
    cb = on_connection_;
  }
  conn->session_->start();
  spawn(conn->executor(), [self = shared_from_this(), conn]() -> Task<void> { co_await self->serve_streams(conn); });
  spawn(conn->executor(), [self = shared_from_this(), conn]() -> Task<void> { co_await self->run_identify(conn); });
  if (cb) cb(conn);
}

Task<void> Host::serve_streams(std::shared_ptr<Connection> conn) {
  // Holding `conn` here keeps it alive exactly as long as its session.
  for (;;) {
    auto s = co_await conn->session_->accept_stream();
    if (!s) break;
    spawn(conn->executor(),
          [self = shared_from_this(), s = std::move(*s), conn]() -> Task<void> { co_await self->serve_stream(s, conn); });
  }
  std::lock_guard lk(conn->mu_);
  if (!conn->identify_) {
    conn->identify_ = fail(Errc::ConnectionClosed);
    conn->identified_.signal();
  }
}

Task<void> Host::serve_stream(std::shared_ptr<yamux::Stream> s, std::shared_ptr<Connection> conn) {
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
    if (it != handlers_.end()) h = it->second;
  }
  if (!h) {
    s->reset();
    co_return;
  }
  co_await h(std::move(s), std::move(conn));
}

Task<void> Host::run_identify(std::shared_ptr<Connection> conn) {
  std::vector<std::string> protos{std::string(identify::kProtocolId)};
  auto s = co_await conn->open_stream(std::move(protos));
  if (!s) {
    conn->set_identify(libp2p::unexpected(s.error()));
    co_return;
  }
  StreamDeadline deadline(ex_, cfg_.identify_timeout, s->stream);
  auto msg = co_await read_length_prefixed(*s->stream, identify::kMaxMessage);
  deadline.disarm();
  if (!msg) {
    s->stream->reset();
    conn->set_identify(libp2p::unexpected(msg.error()));
    co_return;
  }
  co_await s->stream->close_write();
  auto info = identify::decode(*msg);
  if (info && info->public_key && !conn->remote_peer().matches(*info->public_key))
    info = fail(Errc::WrongPeerId, "identify public key differs from the connection's peer");
  conn->set_identify(std::move(info));
}

Task<Result<void>> Host::push_identify(std::shared_ptr<Connection> conn) {
  std::vector<std::string> protos{std::string(identify::kPushProtocolId)};
  auto s = co_await conn->open_stream(std::move(protos));
  if (!s) co_return libp2p::unexpected(s.error());
  if (auto w = co_await s->stream->write(length_prefixed(identify::encode(local_identify(*conn)))); !w)
    co_return libp2p::unexpected(w.error());
  co_return co_await s->stream->close_write();
}

}  // namespace libp2p
