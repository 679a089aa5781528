// The swarm's state lives in SwarmCore and is touched only on its strand. Tasks that run
// elsewhere (dial attempts, connection watchers, inbound stream hand-over) capture a weak
// reference and post their outcome onto the strand, where it is checked against the current state:
// a dial that was aborted meanwhile, or a swarm that stopped, drops the late result.
#include "libp2p/core/spawn.hpp"
#include "libp2p/swarm/swarm.hpp"

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <algorithm>
#include <cstdio>
#include <deque>
#include <iostream>
#include <map>
#include <mutex>

namespace libp2p::swarm {

namespace {

using Clock = std::chrono::steady_clock;

const char* yes_no(bool b) { return b ? "true" : "false"; }

std::string address_list(const std::vector<Multiaddr>& v) {
  std::ostringstream os;
  write_list(os, v);
  return os.str();
}

std::string address_set(const std::vector<Multiaddr>& v) {
  std::string s = "{";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) s += ", ";
    s += v[i].to_string();
  }
  return s + "}";
}

}  // namespace

// One dial's shared flags: set on the strand, read by the dial's tasks. Aborting cancels the
// attempts under way.
struct DialAttempt {
  std::atomic<bool> aborted{false};
  std::shared_ptr<CancelToken> cancel = CancelToken::make();
  // The flag is set before the cancel, so a worker woken by the cancellation already sees the dial
  // as aborted and neither takes another address nor reports a failure.
  void abort() {
    aborted = true;
    cancel->cancel();
  }
};

// Results leave by two routes: push queues an event for the swarm's user, and notify calls the
// behaviours directly. The object must be owned by a shared_ptr, and init is separate from the
// constructor because weak_from_this is still empty there.
class SwarmCore : public std::enable_shared_from_this<SwarmCore> {
 public:
  // Members are initialised in declaration order, so host reads cfg.host before cfg is moved from.
  // Swapping those two fields would hand the host a moved-from config.
  SwarmCore(SwarmBase::Executor ex, Ed25519KeyPair id, SwarmConfig cfg)
      : ex(ex), host(Host::create(ex.get_inner_executor(), std::move(id), cfg.host)), cfg(std::move(cfg)),
        event_ready(ex), idle_timer(ex) {
    // The parameter cfg has been moved from by now, hence the explicit this.
    if (!this->cfg.print) this->cfg.print = print_to_stdout;
  }

  void init(std::vector<NetworkBehaviour*> bs);

  // ---- state (strand only) ----
  struct ConnEntry {
    PeerId peer;
    Endpoint endpoint;
    std::shared_ptr<Connection> conn;
    // Start of the idle period; set when the connection is established, by an inbound stream and
    // by a sweep that finds it busy.
    Clock::time_point last_busy;
    uint64_t streams_seen = 0;  // streams opened by the last sweep
    // Set by close_connection. It leaves the cause out of ConnectionClosed and stops the sweep
    // from closing the connection again.
    bool closed_by_us = false;
  };
  // The entry exists exactly as long as the dial is open. Whoever erases it reports the outcome,
  // so a late result that finds no entry stays silent.
  struct PendingDial {
    // Empty for a dial by address alone.
    std::optional<PeerId> peer;
    std::shared_ptr<DialAttempt> attempt;
  };
  struct PendingInbound {
    Multiaddr local, remote;
    // A behaviour's refusal, kept until the upgrade ends and reported then.
    std::optional<Error> denied;
  };
  struct ListenerEntry {
    // The address as the host reports it, used to match the host's callbacks; addresses holds its
    // expansion, which is what peers can be told.
    Multiaddr bound;
    std::vector<Multiaddr> addresses;
  };

  SwarmBase::Executor ex;
  std::shared_ptr<Host> host;
  SwarmConfig cfg;
  std::vector<NetworkBehaviour*> behaviours;  // owned by the typed swarm's composition
  // Kept here because attach hands the behaviours references to these objects.
  std::vector<std::shared_ptr<SwarmContext>> contexts;
  bool stopped = false;
  std::atomic<uint64_t> next_connection{1};
  uint64_t next_listener = 1;
  std::map<ConnectionId, ConnEntry> conns;
  std::map<ConnectionId, PendingDial> dials;
  std::map<ConnectionId, PendingInbound> inbound;
  std::map<ListenerId, ListenerEntry> listeners;
  std::vector<Multiaddr> external;
  std::deque<CoreEvent> events;
  std::function<void()> waker;
  Notify event_ready;
  asio::steady_timer idle_timer;

  // ---- operations (strand only) ----
  void push(CoreEvent ev) {
    // Nothing is queued after stop, but events queued earlier stay readable.
    if (stopped) return;
    events.push_back(std::move(ev));
    // Signalled after the event is in the queue, so a woken waiter finds it.
    event_ready.signal();
    if (waker) waker();
  }
  // Calls the behaviours one after another, in place. One that answers through SwarmContext's
  // dial, close or address calls only posts work, so the swarm's state does not change under this
  // loop.
  void notify(const FromSwarm& ev) {
    if (stopped) return;
    for (auto& b : behaviours) b->on_swarm_event(ev);
  }
  void print(std::string_view line) { cfg.print(line); }
  // The function runs while self holds the core, and is dropped if the core has gone or stopped.
  // Closures passed in may therefore carry a raw pointer to the core; a strong one is not needed.
  void post(std::function<void()> fn) {
    asio::post(ex, [w = weak_from_this(), fn = std::move(fn)] {
      auto self = w.lock();
      if (self && !self->stopped) fn();
    });
  }

  size_t established_with(const PeerId& p) const {
    size_t n = 0;
    for (auto& [id, c] : conns)
      if (c.peer == p) ++n;
    return n;
  }
  // What an inbound connection from `peer` at `remote` would join (the connection limits).
  EstablishedCounts established_counts(const PeerId& peer, const Multiaddr& remote) const {
    EstablishedCounts counts;
    // Without an IP component in remote, inbound_from_address stays zero, as two missing addresses
    // must not count as equal.
    auto ip = remote_ip_component(remote);
    for (auto& [id, c] : conns) {
      if (c.peer == peer) ++counts.with_peer;
      auto* listener = std::get_if<ListenerEndpoint>(&c.endpoint);
      // A connection we dialled counts towards with_peer but not towards the inbound totals. With
      // one dialled connection to this peer and two inbound ones from others at the same address,
      // the result is 1, 2 and 2.
      if (!listener) continue;
      ++counts.inbound;
      if (ip && ip == remote_ip_component(listener->send_back_addr)) ++counts.inbound_from_address;
    }
    return counts;
  }
  // A dial started without a peer id does not match, even if it may end at this peer.
  bool dialing(const PeerId& p) const {
    for (auto& [id, d] : dials)
      if (d.peer == p) return true;
    return false;
  }
  std::vector<Multiaddr> listen_addresses() const {
    std::vector<Multiaddr> v;
    for (auto& [id, l] : listeners) v.insert(v.end(), l.addresses.begin(), l.addresses.end());
    return v;
  }

  DialResult dial(DialOpts opts, bool from_behaviour);
  // Tells the behaviours only. No OutgoingConnectionError is queued, since dial returns the same
  // error to its caller.
  void fail_dial_now(ConnectionId id, const std::optional<PeerId>& peer, DialError err) {
    notify(from_swarm::DialFailure{peer, id, err});
  }
  struct DialRun;
  Task<void> dial_worker(std::shared_ptr<DialRun> run);
  void on_dial_failed(ConnectionId id, DialError err);
  void on_outbound_upgraded(ConnectionId id, std::shared_ptr<Connection> conn, Multiaddr addr);
  UpgradeCallback on_accepted(const Multiaddr& local, const Multiaddr& remote);
  void on_inbound_upgraded(ConnectionId id, Result<std::shared_ptr<Connection>> r);
  void establish(ConnectionId id, std::shared_ptr<Connection> conn, Endpoint ep);
  void on_closed(ConnectionId id);
  void close_connection(ConnectionId id);
  void abort_dial(ConnectionId id);
  void deliver_stream(size_t index, const std::string& protocol, std::shared_ptr<MuxedStream> s,
                      std::shared_ptr<Connection> conn);
  void arm_idle_timer();
  void sweep_idle();
  void add_external(Multiaddr a);
  void expire_external(const Multiaddr& a);
  void stop();
};

void print_to_stdout(std::string_view line) {
  // Shared by all swarms in the process, whose strands may print at the same time; the lock keeps
  // their lines from mixing.
  static std::mutex mu;
  std::lock_guard lk(mu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// ---- set-up ----

void SwarmCore::init(std::vector<NetworkBehaviour*> bs) {
  behaviours = std::move(bs);
  // Behaviours decide what is served: the host's own identify, push and ping answers go, and
  // identify announces exactly the behaviours' protocols.
  host->remove_handler(std::string(identify::kProtocolId));
  host->remove_handler(std::string(identify::kPushProtocolId));
  host->remove_handler("/ipfs/ping/1.0.0");
  // The host stores the callbacks below and the core owns the host, so a strong reference in them
  // would be a cycle that keeps both alive.
  std::weak_ptr<SwarmCore> weak = weak_from_this();
  // Attaching is a pass of its own, so every behaviour has its context before the next loop asks
  // for protocols.
  for (size_t i = 0; i < behaviours.size(); ++i) {
    contexts.push_back(std::shared_ptr<SwarmContext>(new SwarmContext(weak, ex, host->peer_id())));
    behaviours[i]->attach(*contexts.back());
  }
  for (size_t i = 0; i < behaviours.size(); ++i) {
    for (auto& p : behaviours[i]->inbound_protocols()) {
      // The behaviour is captured by index, which stays valid because the list is not changed
      // after this function.
      host->set_handler(p, [weak, i, p](std::shared_ptr<MuxedStream> s, std::shared_ptr<Connection> c) -> Task<void> {
        auto self = weak.lock();
        if (!self) {
          s->reset();
          co_return;
        }
        // The handler ends once this is posted; the closure then owns the stream and carries it to
        // the strand.
        asio::post(self->ex, [self, i, p, s = std::move(s), c = std::move(c)]() mutable {
          self->deliver_stream(i, p, std::move(s), std::move(c));
        });
      });
    }
  }
  InboundObserver obs;
  obs.accepted = [weak](const Multiaddr& local, const Multiaddr& remote) -> UpgradeCallback {
    auto self = weak.lock();
    // With the swarm gone, the upgrade still needs a callback, and this one declines the
    // connection.
    if (!self) return [](const Result<std::shared_ptr<Connection>>&) { return false; };
    return self->on_accepted(local, remote);
  };
  obs.listener_error = [weak](const Multiaddr& listen_addr, const Error& e) {
    auto self = weak.lock();
    if (!self) return;
    // An error leaves the listener in place, and it is passed on as an event without telling the
    // behaviours.
    asio::post(self->ex, [self, listen_addr, e] {
      for (auto& [id, l] : self->listeners)
        if (l.bound == listen_addr) self->push(ListenerError{id, e});
    });
  };
  obs.listener_closed = [weak](const Multiaddr& listen_addr, const Error& e) {
    auto self = weak.lock();
    if (!self) return;
    asio::post(self->ex, [self, listen_addr, e] {
      if (self->stopped) return;
      for (auto it = self->listeners.begin(); it != self->listeners.end(); ++it) {
        if (it->second.bound != listen_addr) continue;
        // The id and addresses are taken out before the erase, which invalidates the iterator. The
        // entry goes before the behaviours hear of it, so listen_addresses no longer shows it when
        // they ask.
        const ListenerId id = it->first;
        auto addrs = std::move(it->second.addresses);
        self->listeners.erase(it);
        for (auto& a : addrs) {
          self->push(ExpiredListenAddr{id, a});
          self->notify(from_swarm::ExpiredListenAddr{id, a});
        }
        self->push(ListenerClosed{id, addrs, Result<void>(libp2p::unexpected(e))});
        self->notify(from_swarm::ListenerClosed{id, addrs});
        return;
      }
    });
  };
  host->set_inbound_observer(std::move(obs));
  arm_idle_timer();
}

// One dial's addresses, tried by up to dial_concurrency workers at once, each taking the next
// untried address in list order. The first connection that upgrades wins and cancels the
// others; a LocalPeerId or WrongPeerId outcome ends the dial at once; when every address failed,
// the last worker to finish reports Transport with the errors in list order. Workers run off
// the strand; everything they learn is posted back.
struct SwarmCore::DialRun {
  ConnectionId id;
  std::optional<PeerId> peer;
  Role role = Role::Dialer;
  std::vector<Multiaddr> addrs;
  std::shared_ptr<DialAttempt> attempt;
  std::mutex mu;
  // Index of the next untried address and number of workers not yet finished; mu guards both,
  // along with decided.
  size_t next = 0, running = 0;
  bool decided = false;  // won, or ended by a final error
  // One slot per address, written only by the worker that took that index, so writing needs no
  // lock. The last worker reads them after the others have left through mu.
  std::vector<std::optional<Error>> errors;
  // Set with a TCP head start: addresses other than direct TCP wait until then.
  std::optional<std::chrono::steady_clock::time_point> others_from;

  // Takes the next address to try, or none when the dial is decided or out of addresses.
  std::optional<size_t> take() {
    std::lock_guard lk(mu);
    if (decided || attempt->aborted || next == addrs.size()) return std::nullopt;
    return next++;
  }
  // Claims the outcome for one attempt; false when another attempt already decided it.
  bool decide() {
    std::lock_guard lk(mu);
    if (decided || attempt->aborted) return false;
    decided = true;
    return true;
  }
};

// ---- dialling ----

namespace {
// A TCP address to the peer itself, not through a relay.
bool is_direct_tcp(const Multiaddr& a) {
  bool tcp = false;
  for (const auto& c : a.components()) {
    // The relay part may follow a TCP part, so a circuit component rules the address out wherever
    // it stands.
    if (c.code == proto::kP2pCircuit) return false;
    tcp = tcp || c.code == proto::kTcp;
  }
  return tcp;
}
}  // namespace

DialResult SwarmCore::dial(DialOpts opts, bool from_behaviour) {
  // The id is taken before the checks, so that a dial refused below still has one to report.
  ConnectionId id{next_connection++};
  if (stopped) return libp2p::unexpected(DialError{DialError::Kind::Aborted});
  if (opts.peer) {
    // The conditions concern a known peer; a dial by address alone skips them.
    const bool is_dialing = dialing(*opts.peer), is_connected = established_with(*opts.peer) > 0;
    if (opts.condition == PeerCondition::DisconnectedAndNotDialing)
      print(std::string("Is dialing: ") + yes_no(is_dialing) + "  ---  Is connected: " + yes_no(is_connected) + "\n");
    bool go = true;
    switch (opts.condition) {
      case PeerCondition::Disconnected: go = !is_connected; break;
      case PeerCondition::NotDialing: go = !is_dialing; break;
      case PeerCondition::DisconnectedAndNotDialing: go = !is_connected && !is_dialing; break;
      case PeerCondition::Always: break;
    }
    if (!go) {
      DialError e{DialError::Kind::DialPeerConditionFalse};
      e.condition = opts.condition;
      fail_dial_now(id, opts.peer, e);
      return libp2p::unexpected(e);
    }
  }
  print("Lip2p patch: Addresses from opts: " + address_list(opts.addresses) + "\n");
  // Behaviours are asked even when their addresses will not be used, because the same call lets
  // them refuse the dial. The first refusal ends it before an attempt has started.
  std::vector<Multiaddr> extra;
  for (auto& b : behaviours) {
    auto r = b->handle_pending_outbound_connection(id, opts.peer, opts.addresses);
    if (!r) {
      DialError e{DialError::Kind::Denied};
      e.cause = r.error();
      fail_dial_now(id, opts.peer, e);
      return libp2p::unexpected(e);
    }
    extra.insert(extra.end(), r->begin(), r->end());
  }
  std::vector<Multiaddr> all = opts.addresses;
  if (opts.extend_addresses_through_behaviour) {
    print("Lip2p patch: extending addresses by: " + address_list(extra) + "\n");
    all.insert(all.end(), extra.begin(), extra.end());
  } else {
    print("Lip2p patch: Not extending addresses\n");
  }
  // Holds the expanded listen addresses and, from the next line, the bound ones too, so a dial to
  // ourselves is recognised in either form.
  auto own = listen_addresses();
  for (auto& [lid, l] : listeners) own.push_back(l.bound);
  std::vector<Multiaddr> unique;
  for (auto& a : all) {
    if (is_own_dial_address(a, opts.peer, host->peer_id(), own)) continue;
    // The first copy of an address stays and order is kept, so the caller's addresses come ahead
    // of those from behaviours.
    if (std::find(unique.begin(), unique.end(), a) != unique.end()) continue;
    unique.push_back(a);
  }
  print("Lip2p patch: Unique addresses: " + address_set(unique) + "\n");
  if (unique.empty()) {
    DialError e{DialError::Kind::NoAddresses};
    fail_dial_now(id, opts.peer, e);
    return libp2p::unexpected(e);
  }
  // A head start makes sense only for a mixed list; with all or none of the addresses direct TCP,
  // there is nothing to hold back.
  const bool tcp_first = cfg.tcp_head_start.count() > 0 && std::any_of(unique.begin(), unique.end(), is_direct_tcp) &&
                         !std::all_of(unique.begin(), unique.end(), is_direct_tcp);
  // The order within both groups is kept: quic1, tcp1, quic2, tcp2 becomes tcp1, tcp2, quic1,
  // quic2. TCP first also keeps a lone worker from waiting while a TCP address is untried.
  if (tcp_first) std::stable_partition(unique.begin(), unique.end(), is_direct_tcp);
  auto attempt = std::make_shared<DialAttempt>();
  // Entered before the workers start, as their results are dropped when no entry is found.
  dials[id] = PendingDial{opts.peer, attempt};
  auto run = std::make_shared<DialRun>();
  run->id = id;
  run->peer = opts.peer;
  run->role = opts.role_override;
  run->addrs = std::move(unique);
  run->errors.resize(run->addrs.size());
  run->attempt = attempt;
  if (tcp_first) run->others_from = std::chrono::steady_clock::now() + cfg.tcp_head_start;
  // Five addresses with a concurrency of 8 give five workers; a concurrency of 0 still gives one.
  const size_t workers = std::min(run->addrs.size(), std::max<size_t>(cfg.dial_concurrency, 1));
  // Must be set before the first spawn: a worker that finishes early counts this down, and the one
  // reaching zero reports the failure.
  run->running = workers;
  auto self = shared_from_this();
  for (size_t i = 0; i < workers; ++i)
    spawn(ex.get_inner_executor(), [self, run]() -> Task<void> { co_await self->dial_worker(run); });
  // A caller of SwarmBase::dial gets the id back directly, while a behaviour's dial is posted and
  // its result discarded, so the event announces it.
  if (from_behaviour) push(Dialing{opts.peer, id});
  return id;
}

namespace {
bool has_dnsaddr(const Multiaddr& a) {
  for (const auto& c : a.components())
    if (c.code == proto::kDnsaddr) return true;
  return false;
}
}  // namespace

// Runs beside the other workers and off the strand, so it keeps to the run, the host and its own
// locals; changes to the swarm's maps go through posts.
Task<void> SwarmCore::dial_worker(std::shared_ptr<DialRun> run) {
  std::weak_ptr<SwarmCore> weak = weak_from_this();
  const PeerId local = host->peer_id();
  const ConnectionId id = run->id;
  while (auto idx = run->take()) {
    // A copy, since the relay case below extends it while addrs keeps the original for the error
    // report.
    Multiaddr addr = run->addrs[*idx];
    if (run->others_from && !is_direct_tcp(addr)) {
      // The deadline is a point in time shared by the whole dial, so an address taken after it has
      // passed is tried at once.
      asio::steady_timer head_start(co_await asio::this_coro::executor, *run->others_from);
      // as_tuple hands a timer error back as a value instead of throwing it; the state is checked
      // afterwards in either case.
      auto waited = head_start.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
      co_await std::move(waited);
      if (!weak.lock()) co_return;
      // Decided meanwhile: the next take() ends this worker.
      {
        std::lock_guard lk(run->mu);
        if (run->decided || run->attempt->aborted) continue;
      }
    }
    // Peer records keep a relayed address as "<relay>/p2p/<relay id>/p2p-circuit", without the
    // peer's own id; the relay must be told whom to connect, and that is the peer dialled.
    if (run->peer && !addr.components().empty() && addr.components().back().code == proto::kP2pCircuit)
      addr = addr.with_peer_id(*run->peer);
    // The id comes from the dial or else from the address. With neither, whichever remote peer
    // answers is accepted, except ourselves.
    std::optional<PeerId> expected = run->peer;
    if (!expected) expected = addr.peer_id();
    // A contradiction is found without connecting; it costs this address only, and the worker
    // moves on.
    if (run->peer && addr.peer_id() && *addr.peer_id() != *run->peer) {
      run->errors[*idx] = Error{Errc::InvalidArgument, "address names another peer"};
      continue;
    }
    if (!host->can_dial(addr)) {
      run->errors[*idx] = Error{Errc::Unsupported, "Multiaddr is not supported: " + addr.to_string()};
      continue;
    }
    // The peer check is ours rather than the security layer's so that a mismatch names the peer
    // obtained.
    std::optional<DialError> final_error;
    bool won = false;
    // Captures this iteration's locals by reference, so it must not run after the awaited dial
    // below has finished. It records the verdict in won or final_error, which the code after the
    // await reads.
    UpgradeCallback cb = [&, addr](const Result<std::shared_ptr<Connection>>& r) -> bool {
      if (!r) return false;
      auto& conn = *r;
      // Tested before the expected id, so reaching ourselves is reported as LocalPeerId even when
      // another peer was wanted.
      if (conn->remote_peer() == local) {
        DialError e{DialError::Kind::LocalPeerId};
        e.endpoint = DialerEndpoint{addr};
        final_error = e;
        return false;
      }
      if (expected && conn->remote_peer() != *expected) {
        DialError e{DialError::Kind::WrongPeerId};
        e.obtained = conn->remote_peer();
        e.endpoint = DialerEndpoint{addr};
        final_error = e;
        return false;
      }
      auto self = weak.lock();
      // If two attempts upgrade at nearly the same time, the first call to decide returns true and
      // the second false, so one connection is kept.
      if (!self || !run->decide()) return false;
      won = true;
      run->attempt->cancel->cancel();  // the other attempts are no longer needed
      asio::post(self->ex, [self, id, conn, addr] { self->on_outbound_upgraded(id, conn, addr); });
      return true;
    };
    // A circuit address keeps its destination: the relay must be told whom to connect. A dnsaddr
    // name may stand for many peers: the peer's id picks its own entries.
    auto target = is_relayed(DialerEndpoint{addr}) ? addr : addr.without_peer_id();
    if (expected && has_dnsaddr(target)) target = target.with_peer_id(*expected);
    auto dop = host->dial(std::move(target), std::nullopt, std::move(cb), run->role, run->attempt->cancel);
    auto r = co_await std::move(dop);
    if (won) break;
    if (final_error) {
      // If another attempt has already decided the dial, this error is dropped and the loop ends.
      if (!run->decide()) break;
      run->attempt->cancel->cancel();
      if (auto self = weak.lock())
        asio::post(self->ex, [self, id, e = *final_error] { self->on_dial_failed(id, e); });
      break;
    }
    // Kept for the combined report; the loop goes on to the next address.
    if (!r) run->errors[*idx] = r.error();
  }
  bool last = false;
  {
    std::lock_guard lk(run->mu);
    // Counting down and testing under one lock makes exactly one worker the last. With three
    // workers, running goes 2, 1, 0, and the third reports unless the dial is already decided.
    last = --run->running == 0 && !run->decided;
    if (last) run->decided = true;
  }
  // An aborted dial has been reported by abort_dial or ended by stop, so nothing is added here.
  if (!last || run->attempt->aborted) co_return;
  DialError e{DialError::Kind::Transport};
  // Walks the address list, so errors come in dial order whatever order the attempts ended in.
  for (size_t i = 0; i < run->addrs.size(); ++i)
    if (run->errors[i]) e.transport_errors.emplace_back(run->addrs[i], *run->errors[i]);
  auto self = weak.lock();
  if (!self) co_return;
  asio::post(self->ex, [self, id, e = std::move(e)] { self->on_dial_failed(id, e); });
}

void SwarmCore::on_dial_failed(ConnectionId id, DialError err) {
  auto it = dials.find(id);
  if (it == dials.end() || stopped) return;
  // Copied before the erase, which destroys the entry.
  auto peer = it->second.peer;
  dials.erase(it);
  push(OutgoingConnectionError{id, peer, err});
  notify(from_swarm::DialFailure{peer, id, err});
}

void SwarmCore::on_outbound_upgraded(ConnectionId id, std::shared_ptr<Connection> conn, Multiaddr addr) {
  auto it = dials.find(id);
  if (it == dials.end() || stopped) {  // aborted meanwhile
    conn->close();
    return;
  }
  auto peer = it->second.peer;
  // From here until establish, the peer counts as neither dialled nor connected, which is what
  // behaviours see when asked below.
  dials.erase(it);
  for (auto& b : behaviours) {
    auto r = b->handle_established_outbound_connection(id, conn->remote_peer(), addr);
    if (!r) {
      // One refusal closes a connection that is already up. The failure goes to all behaviours,
      // including those that had agreed.
      conn->close();
      DialError e{DialError::Kind::Denied};
      e.cause = r.error();
      push(OutgoingConnectionError{id, peer, e});
      notify(from_swarm::DialFailure{peer, id, e});
      return;
    }
  }
  establish(id, std::move(conn), DialerEndpoint{std::move(addr)});
}

void SwarmCore::abort_dial(ConnectionId id) {
  auto it = dials.find(id);
  if (it == dials.end()) return;
  // Stops the workers first, then reports at once without waiting for them; with the entry gone,
  // their late results have no effect.
  it->second.attempt->abort();
  auto peer = it->second.peer;
  dials.erase(it);
  print("Lip2p dial aborted\n");
  DialError e{DialError::Kind::Aborted};
  push(OutgoingConnectionError{id, peer, e});
  notify(from_swarm::DialFailure{peer, id, e});
}

// ---- accepting ----

UpgradeCallback SwarmCore::on_accepted(const Multiaddr& local, const Multiaddr& remote) {
  // Runs on the accept loop's thread, hence the atomic id counter. The strand hears of the socket
  // before the upgrade's outcome: this post precedes the upgrade.
  ConnectionId id{next_connection++};
  std::weak_ptr<SwarmCore> weak = weak_from_this();
  asio::post(ex, [weak, id, local, remote] {
    auto self = weak.lock();
    if (!self || self->stopped) return;
    // A refusal is only noted here. IncomingConnection is still queued, and the error follows in
    // on_inbound_upgraded, so the events come in pairs.
    PendingInbound p{local, remote, std::nullopt};
    for (auto& b : self->behaviours) {
      auto r = b->handle_pending_inbound_connection(id, local, remote);
      if (!r) {
        p.denied = r.error();
        break;
      }
    }
    self->inbound[id] = p;
    self->push(IncomingConnection{id, local, remote});
  });
  // The peer id is captured by value, so the final comparison does not touch the swarm's state
  // from the host's thread.
  return [weak, id, local_peer = host->peer_id()](const Result<std::shared_ptr<Connection>>& r) -> bool {
    auto self = weak.lock();
    if (!self) return false;
    // Posted for failures too, since that is what removes the pending entry.
    asio::post(self->ex, [self, id, r] { self->on_inbound_upgraded(id, r); });
    // Only a failed upgrade and our own id are declined here. Limits and refusals need the strand,
    // so a connection approved now may still be closed there.
    return r.has_value() && (*r)->remote_peer() != local_peer;
  };
}

// The first reason found wins: failed upgrade, own id, earlier refusal, limits, then the
// behaviours. The new connection is not in conns yet, so the limits compare against the existing
// ones.
void SwarmCore::on_inbound_upgraded(ConnectionId id, Result<std::shared_ptr<Connection>> r) {
  auto it = inbound.find(id);
  if (it == inbound.end() || stopped) {
    if (r) (*r)->close();
    return;
  }
  auto p = it->second;
  inbound.erase(it);
  std::optional<Error> err;
  if (!r) err = r.error();
  else if ((*r)->remote_peer() == host->peer_id()) err = Error{Errc::InvalidArgument, "connection from the local peer id"};
  else if (p.denied) err = Error{Errc::InvalidArgument, "connection denied: " + p.denied->message()};
  else if (auto limit = established_inbound_denial(host->config().limits, established_counts((*r)->remote_peer(), p.remote)))
    err = Error{Errc::InvalidArgument, "connection denied: " + *limit};
  else {
    for (auto& b : behaviours) {
      auto d = b->handle_established_inbound_connection(id, (*r)->remote_peer(), p.local, p.remote);
      if (!d) {
        err = Error{Errc::InvalidArgument, "connection denied: " + d.error().message()};
        break;
      }
    }
  }
  if (err) {
    // A failed upgrade has no connection to close; the other refusals do.
    if (r) (*r)->close();
    push(IncomingConnectionError{id, p.local, p.remote, *err});
    notify(from_swarm::ListenFailure{id, p.local, p.remote, *err});
    return;
  }
  establish(id, *r, ListenerEndpoint{p.local, p.remote});
}

// ---- established connections ----

void SwarmCore::establish(ConnectionId id, std::shared_ptr<Connection> conn, Endpoint ep) {
  PeerId peer = conn->remote_peer();
  // Counted before the insert. For a peer's first connection the event then says 1, the total, and
  // the behaviours get 0, the others.
  size_t others = established_with(peer);
  conns[id] = ConnEntry{peer, ep, conn, Clock::now(), false};
  std::weak_ptr<SwarmCore> weak = weak_from_this();
  // The watcher holds the connection but not the core, so waiting for a close does not keep a
  // discarded swarm alive.
  spawn(ex.get_inner_executor(), [weak, id, conn]() -> Task<void> {
    co_await conn->wait_closed();
    auto self = weak.lock();
    if (!self) co_return;
    asio::post(self->ex, [self, id] { self->on_closed(id); });
  });
  push(ConnectionEstablished{peer, id, ep, others + 1});
  notify(from_swarm::ConnectionEstablished{peer, id, ep, others});
}

// A closed connection leaves conns here, whichever side closed it; close_connection only starts
// the close.
void SwarmCore::on_closed(ConnectionId id) {
  auto it = conns.find(id);
  if (it == conns.end()) return;
  auto e = std::move(it->second);
  conns.erase(it);
  std::optional<Error> cause;
  if (!e.closed_by_us) cause = e.conn->muxed().close_reason();
  // Counted after the erase, so 0 means the last connection to this peer has gone.
  size_t remaining = established_with(e.peer);
  push(ConnectionClosed{e.peer, id, e.endpoint, remaining, cause});
  notify(from_swarm::ConnectionClosed{e.peer, id, e.endpoint, remaining});
}

void SwarmCore::close_connection(ConnectionId id) {
  auto it = conns.find(id);
  if (it == conns.end()) return;
  it->second.closed_by_us = true;
  it->second.conn->close();
}

void SwarmCore::deliver_stream(size_t index, const std::string& protocol, std::shared_ptr<MuxedStream> s,
                               std::shared_ptr<Connection> conn) {
  if (stopped) {
    s->reset();
    return;
  }
  // The host's handler knows the connection object but not its id, so the entry is found by
  // comparing pointers.
  for (auto& [id, e] : conns) {
    if (e.conn == conn) {
      // Restarts the idle period now, as the stream may be over before the next sweep.
      e.last_busy = Clock::now();
      behaviours[index]->on_inbound_stream(e.peer, id, protocol, std::move(s));
      return;
    }
  }
  s->reset();  // a connection we refused or that is already gone
}

void SwarmCore::arm_idle_timer() {
  // A quarter of the timeout, kept between 10 ms and 1 s: 60 s gives 1 s, 2 s gives 500 ms, 20 ms
  // gives 10 ms.
  auto tick = std::clamp(cfg.idle_connection_timeout / 4, std::chrono::milliseconds(10), std::chrono::milliseconds(1000));
  idle_timer.expires_after(tick);
  // Holds a weak reference, so the repeating timer does not keep the core alive. It also ends when
  // stop cancels it, which arrives as an error code.
  idle_timer.async_wait([w = weak_from_this()](asio::error_code ec) {
    if (ec) return;
    auto self = w.lock();
    if (!self || self->stopped) return;
    self->sweep_idle();
    self->arm_idle_timer();
  });
}

// Closes a connection at the first sweep that finds it unused for the whole timeout. With a 10 s
// timeout and a 1 s tick, that comes roughly 10 to 11 s after last_busy.
void SwarmCore::sweep_idle() {
  auto now = Clock::now();
  std::vector<ConnectionId> idle;
  for (auto& [id, e] : conns) {
    // A stream opened since the last sweep is use too, even when it is over by now: requests
    // shorter than a sweep's tick must not leave a connection in use every second looking idle.
    const uint64_t opened = e.conn->muxed().streams_opened();
    bool busy = e.conn->muxed().stream_count() > 0 || opened != e.streams_seen;
    e.streams_seen = opened;
    // Asking stops at the first yes, so a behaviour must not count on being called in every sweep.
    for (auto& b : behaviours) busy = busy || b->connection_keep_alive(id);
    if (busy) e.last_busy = now;
    else if (now - e.last_busy >= cfg.idle_connection_timeout && !e.closed_by_us) idle.push_back(id);
  }
  // Closed after the walk, so that conns is not being iterated while connections close.
  for (auto id : idle) close_connection(id);
}

// ---- addresses ----

void SwarmCore::add_external(Multiaddr a) {
  // Confirming a known address again does not store it twice, but the event and the notification
  // are repeated.
  if (std::find(external.begin(), external.end(), a) == external.end()) external.push_back(a);
  push(ExternalAddrConfirmed{a});
  notify(from_swarm::ExternalAddrConfirmed{a});
}

void SwarmCore::expire_external(const Multiaddr& a) {
  auto it = std::find(external.begin(), external.end(), a);
  // An address that was not confirmed expires silently.
  if (it == external.end()) return;
  external.erase(it);
  push(ExternalAddrExpired{a});
  notify(from_swarm::ExternalAddrExpired{a});
}

void SwarmCore::stop() {
  if (stopped) return;
  // Set first, which silences push and notify: dials and connections ended below produce no
  // events.
  stopped = true;
  for (auto& [id, d] : dials) d.attempt->abort();
  dials.clear();
  inbound.clear();
  idle_timer.cancel();
  host->stop();
  conns.clear();
  // Wakes a task in wait_core_event, which then sees stopped; push can no longer do this.
  event_ready.signal();
}

// ---- SwarmContext ----

std::shared_ptr<SwarmCore> SwarmContext::core() const { return core_.lock(); }
const PeerId& SwarmContext::local_peer_id() const { return local_peer_; }
asio::any_io_executor SwarmContext::executor() const { return strand_; }
asio::any_io_executor SwarmContext::io_executor() const { return strand_.get_inner_executor(); }
void SwarmContext::post(std::function<void()> fn) const {
  if (auto c = core()) c->post(std::move(fn));
}
void SwarmContext::dial(DialOpts opts) const {
  // The result is dropped because the caller has returned by now; a refused dial reaches the
  // behaviours as DialFailure instead.
  if (auto c = core()) c->post([c = c.get(), opts = std::move(opts)]() mutable { (void)c->dial(std::move(opts), true); });
}
void SwarmContext::close_connection(const PeerId& peer, std::optional<ConnectionId> id) const {
  auto c = core();
  if (!c) return;
  c->post([c = c.get(), peer, id] {
    // With no id given, all of the peer's connections are closed; otherwise only the one that
    // matches both peer and id.
    std::vector<ConnectionId> ids;
    for (auto& [cid, e] : c->conns)
      if (e.peer == peer && (!id || *id == cid)) ids.push_back(cid);
    for (auto cid : ids) c->close_connection(cid);
  });
}
void SwarmContext::new_external_addr_candidate(Multiaddr a) const {
  auto c = core();
  if (!c) return;
  c->post([c = c.get(), a] {
    // A candidate is announced but not stored; it joins the external list through
    // external_addr_confirmed.
    c->push(NewExternalAddrCandidate{a});
    c->notify(from_swarm::NewExternalAddrCandidate{a});
  });
}
void SwarmContext::external_addr_confirmed(Multiaddr a) const {
  if (auto c = core()) c->post([c = c.get(), a] { c->add_external(a); });
}
void SwarmContext::external_addr_expired(Multiaddr a) const {
  if (auto c = core()) c->post([c = c.get(), a] { c->expire_external(a); });
}
void SwarmContext::new_external_addr_of_peer(PeerId p, Multiaddr a) const {
  auto c = core();
  if (!c) return;
  c->post([c = c.get(), p, a] {
    c->push(NewExternalAddrOfPeer{p, a});
    c->notify(from_swarm::NewExternalAddrOfPeer{p, a});
  });
}
// Reads conns in place, as do the queries below, so they must be called on the strand. Null means
// an unknown id or a swarm that is gone.
std::shared_ptr<Connection> SwarmContext::connection(ConnectionId id) const {
  auto c = core();
  if (!c) return nullptr;
  auto it = c->conns.find(id);
  return it == c->conns.end() ? nullptr : it->second.conn;
}
std::vector<ConnectionId> SwarmContext::connections_of(const PeerId& peer) const {
  std::vector<ConnectionId> v;
  if (auto c = core())
    for (auto& [id, e] : c->conns)
      if (e.peer == peer) v.push_back(id);
  return v;
}
bool SwarmContext::is_connected(const PeerId& peer) const {
  auto c = core();
  return c && c->established_with(peer) > 0;
}
std::vector<Multiaddr> SwarmContext::listen_addresses() const {
  auto c = core();
  return c ? c->listen_addresses() : std::vector<Multiaddr>{};
}
std::vector<Multiaddr> SwarmContext::external_addresses() const {
  auto c = core();
  return c ? c->external : std::vector<Multiaddr>{};
}
std::shared_ptr<Host> SwarmContext::host() const {
  auto c = core();
  return c ? c->host : nullptr;
}
void SwarmContext::print(std::string_view line) const {
  if (auto c = core()) c->print(line);
}

// ---- Swarm ----

SwarmBase::SwarmBase(Executor ex, Ed25519KeyPair identity, SwarmConfig cfg)
    : core_(std::make_shared<SwarmCore>(ex, std::move(identity), std::move(cfg))) {}
void SwarmBase::attach(std::vector<NetworkBehaviour*> behaviours) { core_->init(std::move(behaviours)); }
SwarmBase::~SwarmBase() {
  // core_ is null after a move, so a moved-from swarm has nothing to stop.
  if (core_) core_->stop();
}
SwarmBase::SwarmBase(SwarmBase&&) noexcept = default;
SwarmBase& SwarmBase::operator=(SwarmBase&& o) noexcept {
  if (this != &o) {
    // Letting go of the pointer is not enough: running dial workers hold the old core, so it must
    // be stopped explicitly.
    if (core_) core_->stop();
    core_ = std::move(o.core_);
  }
  return *this;
}
const SwarmBase::Executor& SwarmBase::executor() const { return core_->ex; }
const PeerId& SwarmBase::local_peer_id() const { return core_->host->peer_id(); }
const SwarmConfig& SwarmBase::config() const { return core_->cfg; }

bool SwarmBase::queue_behaviour_event(const std::weak_ptr<SwarmCore>& core, const std::function<void()>& store) {
  auto c = core.lock();
  if (!c || c->stopped) return false;
  // The payload is stored before its slot is queued, so a reader that meets the slot finds the
  // payload. After a stop, neither happens and the result is false.
  store();
  c->push(detail::BehaviourEventSlot{});
  return true;
}

Result<ListenerId> SwarmBase::listen_on(const Multiaddr& addr) {
  if (!core_->host->can_listen(addr)) return fail(Errc::Unsupported, "Multiaddr is not supported: " + addr.to_string());
  auto bound = core_->host->listen(addr.without_peer_id());
  if (!bound) return libp2p::unexpected(bound.error());
  ListenerId id{core_->next_listener++};
  // Turns a wildcard address into concrete ones. The bound form is kept as well, since unlisten
  // and the host's callbacks use it.
  auto addrs = expand_unspecified(*bound);
  core_->listeners[id] = SwarmCore::ListenerEntry{*bound, addrs};
  // Reported once the caller has its id, as every other event: from the strand's queue.
  core_->post([c = core_.get(), id, addrs] {
    for (auto& a : addrs) {
      c->push(NewListenAddr{id, a});
      c->notify(from_swarm::NewListenAddr{id, a});
    }
  });
  return id;
}

bool SwarmBase::remove_listener(ListenerId id) {
  auto it = core_->listeners.find(id);
  if (it == core_->listeners.end()) return false;
  auto entry = std::move(it->second);
  // Erased before unlisten, so a close reported by the host for this address finds no entry and
  // ListenerClosed is not sent twice.
  core_->listeners.erase(it);
  core_->host->unlisten(entry.bound);
  for (auto& a : entry.addresses) {
    core_->push(ExpiredListenAddr{id, a});
    core_->notify(from_swarm::ExpiredListenAddr{id, a});
  }
  core_->push(ListenerClosed{id, entry.addresses, Result<void>{}});
  core_->notify(from_swarm::ListenerClosed{id, entry.addresses});
  return true;
}

std::vector<Multiaddr> SwarmBase::listeners() const { return core_->listen_addresses(); }
DialResult SwarmBase::dial(DialOpts opts) { return core_->dial(std::move(opts), false); }
std::vector<Multiaddr> SwarmBase::external_addresses() const { return core_->external; }
void SwarmBase::add_external_address(Multiaddr addr) { core_->add_external(std::move(addr)); }
void SwarmBase::remove_external_address(const Multiaddr& addr) { core_->expire_external(addr); }

size_t SwarmBase::connected_peers() const { return connected_peer_ids().size(); }
std::vector<PeerId> SwarmBase::connected_peer_ids() const {
  std::vector<PeerId> v;
  // A peer with several connections is listed once, at the place of its lowest connection id.
  for (auto& [id, e] : core_->conns)
    if (std::find(v.begin(), v.end(), e.peer) == v.end()) v.push_back(e.peer);
  return v;
}
bool SwarmBase::is_connected(const PeerId& peer) const { return core_->established_with(peer) > 0; }
bool SwarmBase::is_dialing(const PeerId& peer) const { return core_->dialing(peer); }

bool SwarmBase::disconnect_peer_id(const PeerId& peer) {
  // The ids are collected first because abort_dial erases from the map. Dials are gone on return,
  // while connections remain listed until on_closed runs. Dials without a peer id are not found.
  std::vector<ConnectionId> conns, dials;
  for (auto& [id, e] : core_->conns)
    if (e.peer == peer) conns.push_back(id);
  for (auto& [id, d] : core_->dials)
    if (d.peer == peer) dials.push_back(id);
  for (auto id : dials) core_->abort_dial(id);
  for (auto id : conns) core_->close_connection(id);
  return !conns.empty() || !dials.empty();
}

std::optional<CoreEvent> SwarmBase::poll_core_event() {
  if (core_->events.empty()) return std::nullopt;
  auto ev = std::move(core_->events.front());
  core_->events.pop_front();
  return ev;
}
// Called from push, on the strand, after the event has been queued.
void SwarmBase::set_waker(std::function<void()> waker) { core_->waker = std::move(waker); }

Task<bool> SwarmBase::wait_core_event() {
  // The copy keeps the core alive across the wait, even if this object is destroyed or moved
  // meanwhile.
  auto c = core_;
  while (c->events.empty() && !c->stopped) co_await c->event_ready.wait();
  // After a stop this is still true while older events are queued, so a loop that polls on true
  // drains them before it ends.
  co_return !c->events.empty();
}

Host& SwarmBase::host() { return *core_->host; }
void SwarmBase::stop() {
  if (core_) core_->stop();
}

}  // namespace libp2p::swarm
