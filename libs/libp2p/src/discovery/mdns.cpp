#include "libp2p/discovery/mdns.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <atomic>
#include <map>
#include <mutex>

#include "libp2p/core/stream.hpp"

namespace libp2p::mdns {

namespace {

constexpr uint32_t kGroup = 0xE00000FB;  // 224.0.0.251
constexpr uint16_t kPort = 5353;
// Answers to legacy unicast queries (source port other than 5353, RFC 6762 6.7) per interface
// per second; more are dropped, so a flood of queries cannot turn into a flood of answers.
constexpr int kMaxUnicastAnswersPerSecond = 8;
constexpr std::chrono::seconds kLegacyUnicastTtl{10};

uint32_t ip4_of(const MultiaddrComponent& c) {
  return static_cast<uint32_t>(c.value[0]) << 24 | c.value[1] << 16 | c.value[2] << 8 | c.value[3];
}
bool is_loopback(uint32_t a) { return (a >> 24) == 127; }

struct IfaceInfo {
  unsigned index = 0;
  std::string name;
  bool loopback = false;
  std::vector<InterfaceAddress> addresses;
};

// IPv4 interfaces that are up and multicast-capable, by index.
Result<std::map<unsigned, IfaceInfo>> scan_interfaces() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return fail_io(std::error_code(errno, std::system_category()));
  std::map<unsigned, IfaceInfo> out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !i->ifa_name) continue;
    if (!(i->ifa_flags & IFF_UP) || !(i->ifa_flags & IFF_MULTICAST)) continue;
    unsigned index = if_nametoindex(i->ifa_name);
    if (index == 0) continue;
    auto& info = out[index];
    info.index = index;
    info.name = i->ifa_name;
    info.loopback = (i->ifa_flags & IFF_LOOPBACK) != 0;
    InterfaceAddress a;
    a.address = ntohl(reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
    if (i->ifa_netmask) a.netmask = ntohl(reinterpret_cast<sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr);
    info.addresses.push_back(a);
  }
  freeifaddrs(list);
  return out;
}

template <class T>
Result<void> set_opt(int fd, int level, int name, const T& value, const char* what) {
  if (setsockopt(fd, level, name, &value, sizeof value) != 0)
    return fail(Errc::Io, std::string(what) + ": " + std::error_code(errno, std::system_category()).message());
  return {};
}

}  // namespace

std::vector<Multiaddr> addresses_for_interface(const std::vector<Multiaddr>& listen, bool loopback,
                                               const std::vector<InterfaceAddress>& own) {
  std::vector<Multiaddr> out;
  auto add = [&](Multiaddr a) {
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(std::move(a));
  };
  for (const auto& a : listen) {
    const auto& cs = a.components();
    if (cs.empty()) continue;
    bool relayed = std::any_of(cs.begin(), cs.end(), [](auto& c) { return c.code == proto::kP2pCircuit; });
    switch (cs[0].code) {
      case proto::kIp4: {
        if (cs[0].value.size() != 4) break;
        uint32_t ip = ip4_of(cs[0]);
        if (ip == 0) {
          if (relayed) break;
          for (const auto& o : own) {
            if (is_loopback(o.address) != loopback) continue;
            Multiaddr m;
            m.push_back({proto::kIp4, {uint8_t(o.address >> 24), uint8_t(o.address >> 16), uint8_t(o.address >> 8),
                                       uint8_t(o.address)}});
            for (size_t i = 1; i < cs.size(); ++i) m.push_back(cs[i]);
            add(std::move(m));
          }
        } else if (is_loopback(ip)) {
          if (loopback && !relayed) add(a);
        } else if (relayed) {
          add(a);  // reached through the relay, from anywhere
        } else if (std::any_of(own.begin(), own.end(),
                               [&](auto& o) { return (o.address & o.netmask) == (ip & o.netmask); })) {
          add(a);
        }
        break;
      }
      case proto::kDns:
      case proto::kDns4:
      case proto::kDns6:
      case proto::kDnsaddr:
        add(a);
        break;
      default:  // IPv6 (not announced) and anything else
        break;
    }
  }
  return out;
}

bool on_link(uint32_t source, bool loopback, const std::vector<InterfaceAddress>& own) {
  if (loopback && is_loopback(source)) return true;
  return std::any_of(own.begin(), own.end(),
                     [&](const InterfaceAddress& o) { return (o.address & o.netmask) == (source & o.netmask); });
}

// Discovery state and the three loops (watcher, per-socket receive, tick) on one strand.
struct Service::Impl : std::enable_shared_from_this<Service::Impl> {
  struct Interface {
    IfaceInfo info;
    std::shared_ptr<asio::ip::udp::socket> socket;
    Clock::time_point last_response{};  // real time, for the gap between multicast answers
    bool response_due = false;
    Clock::time_point unicast_window{};
    int unicast_answers = 0;
  };
  struct Known {
    Multiaddr address;
    Clock::time_point expires;  // on the config clock
  };

  Impl(asio::any_io_executor ex, PeerId local, Config config, AddressSource addresses, EventHandler on_event)
      : strand(asio::make_strand(ex)),
        local(std::move(local)),
        config(std::move(config)),
        address_source(std::move(addresses)),
        on_event(std::move(on_event)),
        peer_name(random_peer_name()),
        tick_timer(strand),
        watch_timer(strand) {}

  asio::strand<asio::any_io_executor> strand;
  const PeerId local;
  const Config config;
  const AddressSource address_source;
  const EventHandler on_event;
  const std::string peer_name;
  asio::steady_timer tick_timer, watch_timer;
  std::atomic<bool> stopped{false};
  std::mutex handler_mu;       // held while the event handler runs, and by stop()
  mutable std::mutex state_mu;  // guards `interfaces` (its names) and `peers` for other threads
  std::map<unsigned, Interface> interfaces;
  std::map<PeerId, std::vector<Known>> peers;
  Clock::time_point next_query{};
  // A query or an announcement can be lost (a peer whose sockets were not up yet, a busy host):
  // the first queries repeat after 1, 2 and 4 s and each announcement once after 1 s (RFC 6762
  // §5.2, §8.3), so that a lost packet does not hide a peer until the next regular query.
  static constexpr int kStartupQueries = 3;
  int startup_queries_left = kStartupQueries;
  Clock::duration startup_gap = std::chrono::seconds(1);
  int announce_repeats_left = 0;
  Clock::time_point next_announce{};

  Clock::time_point now() const { return config.clock ? config.clock() : Clock::now(); }

  void emit(MdnsEvent ev) {
    if (stopped) return;
    std::lock_guard lock(handler_mu);
    if (stopped || !on_event) return;
    on_event(std::move(ev));
  }

  static void spawn(asio::strand<asio::any_io_executor>& s, Task<void> t) {
    // The loops handle every error as a value; an exception here could only be bad_alloc, and
    // there is nothing better to do with it than end that loop.
    asio::co_spawn(s, std::move(t), [](std::exception_ptr) {});
  }

  void start() {
    next_query = now();
    auto self = shared_from_this();
    spawn(strand, tick_loop(self));
    spawn(strand, watch_loop(self));
  }

  // Opens the socket of one interface; an interface that refuses is left out until the next scan.
  Result<std::shared_ptr<asio::ip::udp::socket>> open_socket(const IfaceInfo& info) {
    auto sock = std::make_shared<asio::ip::udp::socket>(strand);
    asio::error_code ec;
    sock->open(asio::ip::udp::v4(), ec);
    if (ec) return fail_io(ec);
    int fd = sock->native_handle();
    int one = 1, zero = 0;
    unsigned char ttl = 255, loop = 1;
    ip_mreqn membership{};
    membership.imr_multiaddr.s_addr = htonl(kGroup);
    membership.imr_ifindex = static_cast<int>(info.index);
    // The source address too: with the index alone Linux picks none on loopback (its 127/8 is
    // host-scoped) and the datagrams leave from 0.0.0.0, which no one can answer.
    ip_mreqn out_if{};
    out_if.imr_ifindex = static_cast<int>(info.index);
    if (!info.addresses.empty()) out_if.imr_address.s_addr = htonl(info.addresses.front().address);
    sockaddr_in bind_to{};
    bind_to.sin_family = AF_INET;
    bind_to.sin_port = htons(kPort);
    bind_to.sin_addr.s_addr = htonl(INADDR_ANY);
    for (auto r : {set_opt(fd, SOL_SOCKET, SO_REUSEADDR, one, "SO_REUSEADDR"),
                   set_opt(fd, SOL_SOCKET, SO_REUSEPORT, one, "SO_REUSEPORT"),
                   // Only the group joined here, on this interface: without it every socket
                   // bound to the port would also get the other interfaces' datagrams.
                   set_opt(fd, IPPROTO_IP, IP_MULTICAST_ALL, zero, "IP_MULTICAST_ALL"),
                   set_opt(fd, IPPROTO_IP, IP_PKTINFO, one, "IP_PKTINFO")})
      if (!r) return fail(r.error().code, r.error().detail);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&bind_to), sizeof bind_to) != 0)
      return fail(Errc::Io, "bind 0.0.0.0:5353: " + std::error_code(errno, std::system_category()).message());
    for (auto r : {set_opt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, membership, "IP_ADD_MEMBERSHIP"),
                   set_opt(fd, IPPROTO_IP, IP_MULTICAST_IF, out_if, "IP_MULTICAST_IF"),
                   set_opt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, loop, "IP_MULTICAST_LOOP"),
                   set_opt(fd, IPPROTO_IP, IP_MULTICAST_TTL, ttl, "IP_MULTICAST_TTL")})
      if (!r) return fail(r.error().code, r.error().detail);
    sock->non_blocking(true, ec);
    if (ec) return fail_io(ec);
    return sock;
  }

  // Brings the sockets in line with the interfaces. On the first scan no query is sent per
  // interface, since the tick sends the start query on all of them.
  Result<void> rescan(bool first) {
    auto found = scan_interfaces();
    if (!found) return fail(found.error().code, found.error().detail);
    std::vector<unsigned> gone, opened;
    for (auto& [index, iface] : interfaces)
      if (!found->count(index)) gone.push_back(index);
    {
      std::lock_guard lock(state_mu);
      for (unsigned index : gone) {
        asio::error_code ec;
        interfaces[index].socket->close(ec);
        interfaces.erase(index);
      }
    }
    for (auto& [index, info] : *found) {
      auto it = interfaces.find(index);
      if (it != interfaces.end()) {
        std::lock_guard lock(state_mu);
        it->second.info = info;  // addresses may have changed; the socket stays
        continue;
      }
      if (interfaces.size() >= kMaxInterfaces) break;
      auto sock = open_socket(info);
      if (!sock) continue;
      {
        std::lock_guard lock(state_mu);
        interfaces[index] = Interface{info, *sock};
      }
      opened.push_back(index);
    }
    // Started only now: on the first scan this runs off the strand, and the loops must not see
    // the map while it changes.
    for (unsigned index : opened) {
      spawn(strand, receive_loop(shared_from_this(), index, interfaces[index].socket));
      if (!first) send_query(interfaces[index], true);
    }
    return {};
  }

  static Task<void> watch_loop(std::shared_ptr<Impl> self) {
    while (!self->stopped) {
      self->watch_timer.expires_after(self->config.interface_poll);
      auto [ec] = co_await self->watch_timer.async_wait(use_tuple);
      if (ec || self->stopped) break;
      (void)self->rescan(false);  // a failed read keeps the interfaces as they were
    }
  }

  static Task<void> tick_loop(std::shared_ptr<Impl> self) {
    while (!self->stopped) {
      self->tick();
      self->tick_timer.expires_after(kTick);
      auto [ec] = co_await self->tick_timer.async_wait(use_tuple);
      if (ec) break;
    }
  }

  void tick() {
    auto t = now();
    if (t >= next_query) {
      // The first query asks for unicast answers (RFC 6762 5.4): peers that answered someone
      // else within the last second can still answer it at once.
      const bool first_query = startup_queries_left == kStartupQueries;
      for (auto& [_, iface] : interfaces) send_query(iface, first_query);
      if (startup_queries_left > 0) {
        --startup_queries_left;
        next_query = t + startup_gap;
        startup_gap *= 2;
      } else {
        next_query = t + config.query_interval;
      }
    }
    auto real = Clock::now();
    if (announce_repeats_left > 0 && real >= next_announce) {
      --announce_repeats_left;
      next_announce = real + std::chrono::seconds(1);
      for (auto& [_, iface] : interfaces) iface.response_due = true;
    }
    for (auto& [_, iface] : interfaces)
      if (iface.response_due && real - iface.last_response >= kMinResponseGap) send_response(iface);
    MdnsExpired expired;
    {
      std::lock_guard lock(state_mu);
      for (auto it = peers.begin(); it != peers.end();) {
        auto& known = it->second;
        for (auto k = known.begin(); k != known.end();) {
          if (k->expires <= t) {
            expired.peers.emplace_back(it->first, std::move(k->address));
            k = known.erase(k);
          } else {
            ++k;
          }
        }
        it = known.empty() ? peers.erase(it) : std::next(it);
      }
    }
    if (!expired.peers.empty()) emit(std::move(expired));
  }

  void send_to(Interface& iface, const Bytes& packet, const asio::ip::udp::endpoint& to) {
    asio::error_code ec;
    iface.socket->send_to(asio::buffer(packet), to, 0, ec);  // non-blocking: a full buffer drops it
  }
  static asio::ip::udp::endpoint group() { return {asio::ip::address_v4(kGroup), kPort}; }

  void send_query(Interface& iface, bool unicast_answer = false) {
    if (auto q = build(peer_query(unicast_answer))) send_to(iface, *q, group());
  }

  std::vector<Bytes> responses_for(const Interface& iface, std::chrono::seconds ttl) {
    std::vector<Multiaddr> listen = address_source ? address_source() : std::vector<Multiaddr>{};
    auto addrs = addresses_for_interface(listen, iface.info.loopback, iface.info.addresses);
    if (addrs.empty()) return {};
    return peer_responses(peer_name, local, addrs, ttl);
  }

  void send_response(Interface& iface) {
    iface.response_due = false;
    auto packets = responses_for(iface, config.ttl);
    // An answer without addresses (before the swarm listens) tells no one anything: it must not
    // hold back the first real one for the gap.
    if (packets.empty()) return;
    iface.last_response = Clock::now();
    for (const auto& p : packets) send_to(iface, p, group());
  }

  bool unicast_answer_allowed(Interface& iface) {
    auto real = Clock::now();
    if (real - iface.unicast_window >= std::chrono::seconds(1)) {
      iface.unicast_window = real;
      iface.unicast_answers = 0;
    }
    return ++iface.unicast_answers <= kMaxUnicastAnswersPerSecond;
  }

  void answer_legacy_unicast(Interface& iface, const Message& query, const asio::ip::udp::endpoint& from) {
    if (!unicast_answer_allowed(iface)) return;
    for (const auto& p : responses_for(iface, std::min(config.ttl, kLegacyUnicastTtl))) {
      // The legacy resolver matches the answer by id and expects its question back.
      auto m = parse(p);
      if (!m) continue;
      m->id = query.id;
      m->questions = query.questions;
      if (auto b = build(*m)) send_to(iface, *b, from);
    }
  }

  void handle_packet(unsigned ifindex, BytesView data, const asio::ip::udp::endpoint& from) {
    auto it = interfaces.find(ifindex);
    if (it == interfaces.end()) return;
    auto& iface = it->second;
    if (!on_link(from.address().to_v4().to_uint(), iface.info.loopback, iface.info.addresses)) return;
    auto msg = parse(data);
    if (!msg) return;  // not ours to judge: other mDNS traffic may be anything
    if (!msg->is_response()) {
      if (!asks_for_peers(*msg)) return;
      if (from.port() != kPort) {
        answer_legacy_unicast(iface, *msg, from);
      } else if (Clock::now() - iface.last_response >= kMinResponseGap) {
        send_response(iface);
      } else {
        // A peer that has just started asks for a unicast answer: it gets one now, without
        // waiting out the gap, which binds multicast answers only (RFC 6762 5.4, 6). The
        // multicast answer still follows, for a unicast one taken by another socket on the
        // querier's host that shares the port.
        const bool wants_unicast = std::any_of(msg->questions.begin(), msg->questions.end(),
                                               [](const Question& q) { return q.unicast_response; });
        if (wants_unicast && unicast_answer_allowed(iface))
          for (const auto& p : responses_for(iface, config.ttl)) send_to(iface, p, from);
        iface.response_due = true;  // answered by the tick once the gap has passed
      }
      return;
    }
    auto anns = announcements(*msg);
    if (!iface.info.loopback) {
      // Another host's loopback address would lead a dial back to this host.
      for (auto& a : anns)
        std::erase_if(a.addresses, [](const Multiaddr& m) {
          const auto& c = m.components();
          return !c.empty() && c[0].code == proto::kIp4 && c[0].value.size() == 4 && c[0].value[0] == 127;
        });
    }
    learn(anns);
  }

  void learn(const std::vector<Announcement>& anns) {
    auto t = now();
    MdnsDiscovered discovered;
    MdnsExpired expired;
    {
      std::lock_guard lock(state_mu);
      for (const auto& a : anns) {
        if (a.peer == local) continue;
        auto it = peers.find(a.peer);
        if (a.ttl.count() == 0) {  // goodbye: these addresses are withdrawn now
          if (it == peers.end()) continue;
          auto& known = it->second;
          for (auto k = known.begin(); k != known.end();) {
            if (std::find(a.addresses.begin(), a.addresses.end(), k->address) != a.addresses.end()) {
              expired.peers.emplace_back(a.peer, std::move(k->address));
              k = known.erase(k);
            } else {
              ++k;
            }
          }
          if (known.empty()) peers.erase(it);
          continue;
        }
        if (it == peers.end()) {
          if (peers.size() >= kMaxPeers) continue;
          it = peers.emplace(a.peer, std::vector<Known>{}).first;
        }
        auto& known = it->second;
        for (const auto& addr : a.addresses) {
          auto k = std::find_if(known.begin(), known.end(), [&](auto& x) { return x.address == addr; });
          if (k != known.end()) {
            k->expires = t + a.ttl;
          } else if (known.size() < kMaxAddressesPerPeer) {
            known.push_back({addr, t + a.ttl});
            discovered.peers.emplace_back(a.peer, addr);
          }
        }
        if (known.empty()) peers.erase(it);
      }
    }
    if (!expired.peers.empty()) emit(std::move(expired));
    if (!discovered.peers.empty()) emit(std::move(discovered));
  }

  static Task<void> receive_loop(std::shared_ptr<Impl> self, unsigned index,
                                 std::shared_ptr<asio::ip::udp::socket> sock) {
    std::vector<uint8_t> buf(dns::kMaxPacket + 1);
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
    while (!self->stopped && sock->is_open()) {
      auto [ec] = co_await sock->async_wait(asio::socket_base::wait_read, use_tuple);
      if (ec || self->stopped) break;
      for (int burst = 0; burst < 64; ++burst) {  // then yield to the other loops
        sockaddr_in src{};
        iovec iov{buf.data(), buf.size()};
        msghdr mh{};
        mh.msg_name = &src;
        mh.msg_namelen = sizeof src;
        mh.msg_iov = &iov;
        mh.msg_iovlen = 1;
        mh.msg_control = control;
        mh.msg_controllen = sizeof control;
        ssize_t n = ::recvmsg(sock->native_handle(), &mh, MSG_DONTWAIT);
        if (n < 0) break;
        if (mh.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) continue;  // larger than any mDNS message
        unsigned arrived_on = index;
        for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c))
          if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO)
            arrived_on = static_cast<unsigned>(reinterpret_cast<in_pktinfo*>(CMSG_DATA(c))->ipi_ifindex);
        asio::ip::udp::endpoint from(asio::ip::address_v4(ntohl(src.sin_addr.s_addr)), ntohs(src.sin_port));
        self->handle_packet(arrived_on, BytesView(buf.data(), static_cast<size_t>(n)), from);
      }
    }
  }

  void stop() {
    bool on_strand = strand.running_in_this_thread();
    {
      // Waits for a handler call in progress on another thread; from inside the handler the
      // flag alone suffices.
      std::unique_lock lock(handler_mu, std::defer_lock);
      if (!on_strand) lock.lock();
      stopped = true;
    }
    asio::post(strand, [self = shared_from_this()] {
      asio::error_code ec;
      self->tick_timer.cancel();
      self->watch_timer.cancel();
      std::lock_guard lock(self->state_mu);
      for (auto& [_, iface] : self->interfaces) iface.socket->close(ec);
      self->interfaces.clear();
    });
  }
};

Result<std::unique_ptr<Service>> Service::create(asio::any_io_executor ex, PeerId local, Config config,
                                                 AddressSource addresses, EventHandler on_event) {
  if (config.enable_ipv6) return fail(Errc::Unsupported, "mdns: IPv6 is not implemented");
  if (config.ttl.count() <= 0 || config.ttl.count() > INT32_MAX || config.query_interval.count() <= 0 ||
      config.interface_poll.count() <= 0)
    return fail(Errc::InvalidArgument, "mdns: ttl, query interval and interface poll must be positive");
  auto impl = std::make_shared<Impl>(ex, std::move(local), std::move(config), std::move(addresses),
                                     std::move(on_event));
  // The first scan runs here, before any loop, so a watcher that cannot start fails creation.
  auto first = impl->rescan(true);
  if (!first) {
    impl->stop();
    return fail(first.error().code, "mdns: cannot read the network interfaces: " + first.error().message());
  }
  impl->start();
  return std::unique_ptr<Service>(new Service(std::move(impl)));
}

Service::~Service() {
  if (impl_) impl_->stop();
}

void Service::stop() { impl_->stop(); }

std::vector<Multiaddr> Service::addresses_of_peer(const PeerId& peer) const {
  auto t = impl_->now();
  std::lock_guard lock(impl_->state_mu);
  std::vector<Multiaddr> out;
  if (auto it = impl_->peers.find(peer); it != impl_->peers.end())
    for (const auto& k : it->second)
      if (k.expires > t) out.push_back(k.address);
  return out;
}

std::vector<std::pair<PeerId, Multiaddr>> Service::known_peers() const {
  auto t = impl_->now();
  std::lock_guard lock(impl_->state_mu);
  std::vector<std::pair<PeerId, Multiaddr>> out;
  for (const auto& [peer, known] : impl_->peers)
    for (const auto& k : known)
      if (k.expires > t) out.emplace_back(peer, k.address);
  return out;
}

std::vector<std::string> Service::interfaces() const {
  std::lock_guard lock(impl_->state_mu);
  std::vector<std::string> out;
  for (const auto& [_, iface] : impl_->interfaces) out.push_back(iface.info.name);
  return out;
}

void Service::query_now() {
  asio::post(impl_->strand, [self = impl_] {
    if (self->stopped) return;
    for (auto& [_, iface] : self->interfaces) self->send_query(iface);
  });
}

void Service::announce_now() {
  asio::post(impl_->strand, [self = impl_] {
    if (self->stopped) return;
    auto real = Clock::now();
    self->announce_repeats_left = 1;
    self->next_announce = real + std::chrono::seconds(1);
    for (auto& [_, iface] : self->interfaces) {
      if (real - iface.last_response >= kMinResponseGap)
        self->send_response(iface);
      else
        iface.response_due = true;
    }
  });
}

}  // namespace libp2p::mdns
