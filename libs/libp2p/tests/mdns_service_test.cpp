// The mDNS service on real sockets. Every test that opens an mDNS socket re-runs itself inside a
// private network namespace (tools/netns.sh: loopback only, multicast routed on it), so nothing
// is ever sent on the host's network.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>

#include <asio/post.hpp>
#include <asio/use_future.hpp>

#include "libp2p/discovery/mdns.hpp"
#include "libp2p/discovery/mdns_behaviour.hpp"
#include "libp2p/swarm/swarm.hpp"
#include "netns_util.hpp"
#include "test_util.hpp"

using namespace libp2p;
using namespace libp2p::mdns;
using namespace std::chrono_literals;
using libp2p::test::rerun_in_private_namespace;

namespace {


PeerId peer(uint8_t seed) {
  std::array<uint8_t, 32> s{};
  s.fill(seed);
  return PeerId::from_public_key(Ed25519KeyPair::from_seed(s).public_key());
}
Multiaddr ma(const std::string& s) { return *Multiaddr::from_string(s); }

class Events {
 public:
  EventHandler handler() {
    return [this](MdnsEvent e) {
      std::lock_guard lock(mu_);
      list_.push_back(std::move(e));
      cv_.notify_all();
    };
  }
  // Waits until `pred` holds for the events so far.
  bool wait(const std::function<bool(const std::vector<MdnsEvent>&)>& pred, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return pred(list_); });
  }
  bool wait_discovered(const PeerId& p, const Multiaddr& a, std::chrono::milliseconds timeout) {
    return wait([&](auto& l) { return has<MdnsDiscovered>(l, p, &a); }, timeout);
  }
  bool wait_expired(const PeerId& p, std::chrono::milliseconds timeout) {
    return wait([&](auto& l) { return has<MdnsExpired>(l, p, nullptr); }, timeout);
  }
  std::vector<MdnsEvent> snapshot() {
    std::lock_guard lock(mu_);
    return list_;
  }
  template <class E>
  static bool has(const std::vector<MdnsEvent>& l, const PeerId& p, const Multiaddr* a) {
    for (const auto& e : l)
      if (auto* x = std::get_if<E>(&e))
        for (const auto& [peer, addr] : x->peers)
          if (peer == p && (!a || addr == *a)) return true;
    return false;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<MdnsEvent> list_;
};

// A plain socket on the mDNS port of loopback, to send hand-made datagrams and see answers.
class RawMdnsSocket {
 public:
  // Bound to `address` other than 0.0.0.0, it gets only what is sent to it by unicast.
  explicit RawMdnsSocket(uint16_t port = 5353, const char* address = "0.0.0.0") {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = inet_addr(address);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    const bool any = a.sin_addr.s_addr == INADDR_ANY;
    ip_mreqn m{};
    m.imr_multiaddr.s_addr = inet_addr("224.0.0.251");
    m.imr_ifindex = 1;  // lo
    // Without a source address the datagrams would leave from 0.0.0.0.
    m.imr_address.s_addr = any ? inet_addr("127.0.0.1") : a.sin_addr.s_addr;
    setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m);
    setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &m, sizeof m);
    timeval tv{0, 100000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~RawMdnsSocket() { close(fd_); }
  void send(const Bytes& b) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(5353);
    to.sin_addr.s_addr = inet_addr("224.0.0.251");
    sendto(fd_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  // Responses received within `window`, parsed.
  std::vector<Message> responses(std::chrono::milliseconds window) {
    std::vector<Message> out;
    auto end = std::chrono::steady_clock::now() + window;
    while (std::chrono::steady_clock::now() < end) {
      uint8_t buf[9000];
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) continue;
      if (auto m = parse(BytesView(buf, size_t(n))); m && m->is_response()) out.push_back(std::move(*m));
    }
    return out;
  }

 private:
  int fd_ = -1;
};

}  // namespace

TEST(MdnsAddresses, OnlyAddressesUsableOnTheInterfaceAreAnnounced) {
  const InterfaceAddress lan{0x0A4D000B, 0xFFFFFF00};      // 10.77.0.11/24
  const InterfaceAddress lan2{0xC0A80105, 0xFFFF0000};     // 192.168.1.5/16
  const InterfaceAddress lo{0x7F000001, 0xFF000000};       // 127.0.0.1/8
  const std::vector<Multiaddr> listen = {
      ma("/ip4/0.0.0.0/tcp/24256"),
      ma("/ip4/0.0.0.0/udp/24256/quic-v1"),
      ma("/ip4/127.0.0.1/tcp/1"),
      ma("/ip4/10.77.0.11/tcp/2"),
      ma("/ip4/10.77.1.1/tcp/3"),                     // another subnet
      ma("/ip4/192.168.200.1/tcp/4"),                 // within 192.168/16
      ma("/ip6/::/tcp/5"),
      ma("/ip6/fe80::1/tcp/6"),
      ma("/dns4/node.example/tcp/7"),
      ma("/ip4/1.2.3.4/tcp/8/p2p/" + peer(9).to_string() + "/p2p-circuit"),
  };
  struct Case { bool loopback; std::vector<InterfaceAddress> own; std::vector<std::string> expect; };
  const std::string relayed = "/ip4/1.2.3.4/tcp/8/p2p/" + peer(9).to_string() + "/p2p-circuit";
  const Case cases[] = {
      {false, {lan}, {"/ip4/10.77.0.11/tcp/24256", "/ip4/10.77.0.11/udp/24256/quic-v1", "/ip4/10.77.0.11/tcp/2",
                      "/dns4/node.example/tcp/7", relayed}},
      {false, {lan, lan2}, {"/ip4/10.77.0.11/tcp/24256", "/ip4/192.168.1.5/tcp/24256", "/ip4/10.77.0.11/udp/24256/quic-v1",
                            "/ip4/192.168.1.5/udp/24256/quic-v1", "/ip4/10.77.0.11/tcp/2", "/ip4/192.168.200.1/tcp/4",
                            "/dns4/node.example/tcp/7", relayed}},
      {true, {lo}, {"/ip4/127.0.0.1/tcp/24256", "/ip4/127.0.0.1/udp/24256/quic-v1", "/ip4/127.0.0.1/tcp/1",
                    "/dns4/node.example/tcp/7", relayed}},
      {false, {}, {"/dns4/node.example/tcp/7", relayed}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& a : addresses_for_interface(listen, c.loopback, c.own)) got.push_back(a.to_string());
    EXPECT_EQ(got, c.expect) << "loopback " << c.loopback << ", " << c.own.size() << " addresses";
  }
}

TEST(MdnsAddresses, OnlyDatagramsFromTheLinkAreRead) {
  const std::vector<InterfaceAddress> lan = {{0x0A4D000B, 0xFFFFFF00}};  // 10.77.0.11/24
  const std::vector<InterfaceAddress> lo = {{0x7F000001, 0xFF000000}};   // 127.0.0.1/8
  struct Case { uint32_t source; bool loopback; const std::vector<InterfaceAddress>* own; bool read; };
  const Case cases[] = {
      {0x0A4D000C, false, &lan, true},    // 10.77.0.12
      {0x0A4D010C, false, &lan, false},   // 10.77.1.12: another subnet
      {0x08080808, false, &lan, false},   // 8.8.8.8
      {0x7F000001, false, &lan, false},   // loopback source on a LAN interface
      {0x7F000002, true, &lo, true},
      {0x0A4D000C, true, &lo, false},
  };
  for (const auto& c : cases) EXPECT_EQ(on_link(c.source, c.loopback, *c.own), c.read) << std::hex << c.source;
}

TEST(MdnsService, RefusesIpv6AndEmptyIntervals) {
  test::Runtime rt;
  Config c;
  c.enable_ipv6 = true;
  EXPECT_EQ(Service::create(rt.ex(), peer(1), c, {}, {}).error().code, Errc::Unsupported);
  c = Config{};
  c.query_interval = 0s;
  EXPECT_EQ(Service::create(rt.ex(), peer(1), c, {}, {}).error().code, Errc::InvalidArgument);
}

TEST(MdnsService, TwoServicesOnLoopbackDiscoverEachOther) {
  if (rerun_in_private_namespace()) return;
  test::Runtime rt;
  Events ea, eb;
  const PeerId a = peer(1), b = peer(2);
  auto sa = Service::create(rt.ex(), a, {}, [] {
    return std::vector<Multiaddr>{ma("/ip4/0.0.0.0/tcp/4001"), ma("/ip4/10.1.2.3/tcp/5"), ma("/ip6/::1/tcp/6")};
  }, ea.handler());
  ASSERT_TRUE(sa) << sa.error().message();
  auto sb = Service::create(rt.ex(), b, {}, [] { return std::vector<Multiaddr>{ma("/ip4/127.0.0.1/tcp/4002")}; },
                            eb.handler());
  ASSERT_TRUE(sb);
  EXPECT_EQ((*sa)->interfaces(), std::vector<std::string>{"lo"});

  const Multiaddr a_addr = ma("/ip4/127.0.0.1/tcp/4001").with_peer_id(a);
  const Multiaddr b_addr = ma("/ip4/127.0.0.1/tcp/4002").with_peer_id(b);
  // B started while A's start answer was fresh: A answers B's start query by unicast at once,
  // or, should that reach A's own socket on this shared port, by multicast after the gap.
  EXPECT_TRUE(ea.wait_discovered(b, b_addr, 3s));
  EXPECT_TRUE(eb.wait_discovered(a, a_addr, 3s));
  EXPECT_EQ((*sa)->addresses_of_peer(b), std::vector<Multiaddr>{b_addr});
  EXPECT_EQ((*sb)->addresses_of_peer(a), std::vector<Multiaddr>{a_addr});
  EXPECT_TRUE((*sa)->addresses_of_peer(peer(3)).empty());

  // A query now is answered, but known addresses are not reported again, and no one reports itself.
  (*sb)->query_now();
  std::this_thread::sleep_for(1500ms);
  for (auto* e : {&ea, &eb}) {
    size_t discovered = 0;
    for (const auto& ev : e->snapshot()) {
      ASSERT_TRUE(std::holds_alternative<MdnsDiscovered>(ev));
      discovered += std::get<MdnsDiscovered>(ev).peers.size();
    }
    EXPECT_EQ(discovered, 1u);
  }
  EXPECT_FALSE(Events::has<MdnsDiscovered>(ea.snapshot(), a, nullptr));
}

TEST(MdnsService, RecordsLiveWhileRefreshedAndExpireWhenThePeerStops) {
  if (rerun_in_private_namespace()) return;
  test::Runtime rt;
  Events ea, eb;
  const PeerId a = peer(1), b = peer(2);
  Config c;
  c.ttl = 3s;
  c.query_interval = 1s;
  auto source = [] { return std::vector<Multiaddr>{ma("/ip4/0.0.0.0/tcp/1")}; };
  auto sa = Service::create(rt.ex(), a, c, source, ea.handler());
  auto sb = Service::create(rt.ex(), b, c, source, eb.handler());
  ASSERT_TRUE(sa && sb);
  ASSERT_TRUE(ea.wait_discovered(b, ma("/ip4/127.0.0.1/tcp/1").with_peer_id(b), 3s));
  // Queries every second keep the 3 s records alive.
  EXPECT_FALSE(ea.wait_expired(b, 4500ms));
  auto stopped_at = std::chrono::steady_clock::now();
  sb->reset();
  ASSERT_TRUE(ea.wait_expired(b, 5s));
  auto after = std::chrono::steady_clock::now() - stopped_at;
  EXPECT_GE(after, 1s);  // the record's last refresh was at most a second or so before the stop
  EXPECT_TRUE((*sa)->addresses_of_peer(b).empty());
}

TEST(MdnsService, GoodbyesQueryFloodsAndLegacyQueries) {
  if (rerun_in_private_namespace()) return;
  test::Runtime rt;
  Events ea;
  const PeerId a = peer(1), p = peer(5);
  auto sa = Service::create(rt.ex(), a, {}, [] { return std::vector<Multiaddr>{ma("/ip4/127.0.0.1/tcp/7")}; },
                            ea.handler());
  ASSERT_TRUE(sa);
  RawMdnsSocket raw;
  (void)raw.responses(1200ms);  // A's answer to its own start query

  // A peer announces itself, then says goodbye with TTL 0: withdrawn at once, not at 120 s.
  const Multiaddr p_addr = ma("/ip4/127.0.0.1/tcp/9").with_peer_id(p);
  raw.send(peer_responses("somepeer", p, {p_addr}, 120s)[0]);
  ASSERT_TRUE(ea.wait_discovered(p, p_addr, 2s));
  raw.send(peer_responses("somepeer", p, {p_addr}, 0s)[0]);
  ASSERT_TRUE(ea.wait_expired(p, 1s));
  EXPECT_TRUE((*sa)->addresses_of_peer(p).empty());

  // Garbage and 50 queries in a burst: the service lives and answers at most twice a second.
  // The burst may fall just inside the gap after an answer to A's own repeated start query, and
  // its answer then waits for the gap's end: listen past a whole gap, not for exactly one.
  raw.send(Bytes{1, 2, 3});
  raw.send(Bytes(9001, 0xC0));
  for (int i = 0; i < 50; ++i) raw.send(*build(peer_query()));
  size_t answers = 0;
  for (const auto& m : raw.responses(1500ms)) {
    auto anns = announcements(m);
    ASSERT_EQ(anns.size(), 1u);
    if (anns[0].peer == p) continue;  // our own datagrams, looped back
    EXPECT_EQ(anns[0].peer, a);
    EXPECT_EQ(anns[0].ttl, 360s);
    ++answers;
  }
  EXPECT_GE(answers, 1u);
  EXPECT_LE(answers, 2u);

  // A legacy resolver (source port not 5353) gets a unicast answer with its id and question.
  RawMdnsSocket legacy(0);
  Message q = peer_query();
  q.id = 0x4242;
  legacy.send(*build(q));
  std::vector<Message> unicast;
  for (const auto& m : legacy.responses(500ms))
    if (m.id == 0x4242) unicast.push_back(m);
  ASSERT_EQ(unicast.size(), 1u);
  EXPECT_EQ(unicast[0].questions, q.questions);
  EXPECT_EQ(announcements(unicast[0]).at(0).ttl, 10s);
}

// A peer that starts while we are within the gap between multicast answers asks for a unicast
// answer and gets it at once; a plain query then gets only the multicast answer after the gap.
TEST(MdnsService, AStartQueryWithinTheGapIsAnsweredAtOnceByUnicast) {
  if (rerun_in_private_namespace()) return;
  test::Runtime rt;
  const PeerId a = peer(1);
  auto sa = Service::create(rt.ex(), a, {}, [] { return std::vector<Multiaddr>{ma("/ip4/127.0.0.1/tcp/7")}; }, {});
  ASSERT_TRUE(sa);
  RawMdnsSocket group;
  RawMdnsSocket asker(5353, "127.0.0.2");  // a peer on port 5353 that sees only unicast answers
  (void)group.responses(1200ms);          // A's answer to its own start query
  struct Case { bool unicast_response; size_t unicast_answers; };
  for (const Case c : {Case{true, 1}, Case{false, 0}}) {
    std::this_thread::sleep_for(1100ms);  // past the gap
    group.send(*build(peer_query()));     // answered at once by multicast: the gap starts
    auto started = std::chrono::steady_clock::now();
    asker.send(*build(peer_query(c.unicast_response)));
    size_t unicast = 0;
    for (const auto& m : asker.responses(600ms)) {
      ASSERT_EQ(announcements(m).at(0).peer, a);
      ++unicast;
    }
    EXPECT_EQ(unicast, c.unicast_answers) << "QU " << c.unicast_response;
    // Either way the multicast answer follows once the gap has passed.
    auto rest = std::chrono::steady_clock::now() - started;
    bool multicast = false;
    for (const auto& m : group.responses(std::chrono::duration_cast<std::chrono::milliseconds>(1500ms - rest)))
      multicast |= announcements(m).at(0).peer == a;
    EXPECT_TRUE(multicast) << "QU " << c.unicast_response;
  }
}

TEST(MdnsService, InterfaceWatcherFollowsInterfaces) {
  if (rerun_in_private_namespace()) return;
  test::Runtime rt;
  Config c;
  c.interface_poll = 200ms;
  auto s = Service::create(rt.ex(), peer(1), c, {}, {});
  ASSERT_TRUE(s);
  auto wait_for = [&](std::vector<std::string> want) {
    for (int i = 0; i < 50; ++i) {
      if ((*s)->interfaces() == want) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  };
  EXPECT_TRUE(wait_for({"lo"}));
  ASSERT_EQ(system("ip link set lo multicast off"), 0);
  EXPECT_TRUE(wait_for({}));
  ASSERT_EQ(system("ip link set lo multicast on"), 0);
  EXPECT_TRUE(wait_for({"lo"}));
  ASSERT_EQ(system("ip addr flush dev lo"), 0);
  EXPECT_TRUE(wait_for({}));
}

namespace {

// A swarm whose only behaviour is mDNS, on its own strand.
struct MdnsNode {
  using SwarmT = Swarm<swarm::Composed<MdnsBehaviour>>;
  SwarmT::Executor strand;
  std::unique_ptr<SwarmT> swarm;
  PeerId id;
  std::vector<SwarmT::Event> passed;  // events a wait went past, in order

  template <class F>
  auto on(F f) {
    return asio::post(strand, asio::use_future(std::move(f))).get();
  }
  // `before_swarm` runs with the behaviour (and its service) made but not yet in a swarm.
  MdnsNode(test::Runtime& rt, uint8_t seed, Config config,
           const std::function<void(MdnsBehaviour&)>& before_swarm = {})
      : strand(asio::make_strand(rt.ex())) {
    std::array<uint8_t, 32> s{};
    s.fill(seed);
    auto key = Ed25519KeyPair::from_seed(s);
    id = PeerId::from_public_key(key.public_key());
    auto b = MdnsBehaviour::create(rt.ex(), id, config);
    EXPECT_TRUE(b);
    if (before_swarm) before_swarm(**b);
    swarm::SwarmConfig cfg;
    cfg.print = [](std::string_view) {};
    on([&] { swarm = std::make_unique<SwarmT>(strand, key, swarm::compose(std::move(*b)), std::move(cfg)); });
  }
  ~MdnsNode() { stop(); }
  void stop() {
    on([&] { swarm.reset(); });
  }
  // Waits for the first event, earlier passed-over ones included, that is a T and satisfies
  // `pred`. Others are kept for later waits: a peer may well be discovered while the test still
  // waits for its own listen address.
  template <class T>
  std::optional<T> wait(std::function<bool(const T&)> pred, std::chrono::milliseconds timeout) {
    auto match = [&](SwarmT::Event& ev) -> T* {
      auto* t = std::get_if<T>(&ev);
      return t && pred(*t) ? t : nullptr;
    };
    for (auto it = passed.begin(); it != passed.end(); ++it)
      if (auto* t = match(*it)) {
        T out = std::move(*t);
        passed.erase(it);
        return out;
      }
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      auto ev = on([&] { return swarm->poll_event(); });
      if (!ev) {
        std::this_thread::sleep_for(5ms);
        continue;
      }
      if (auto* t = match(*ev)) return std::move(*t);
      passed.push_back(std::move(*ev));
    }
    return std::nullopt;
  }
  template <class E>
  bool wait_mdns(const PeerId& p, const std::optional<Multiaddr>& a, std::chrono::milliseconds timeout) {
    using BE = swarm::BehaviourEvent<MdnsBehaviour>;
    return wait<SwarmT::BehavioursEvent>(
               [&](const SwarmT::BehavioursEvent& v) {
                 auto* e = std::get_if<E>(&std::get<BE>(v).event);
                 if (!e) return false;
                 return std::any_of(e->peers.begin(), e->peers.end(),
                                    [&](auto& x) { return x.first == p && (!a || x.second == *a); });
               },
               timeout)
        .has_value();
  }
  Multiaddr listen() {
    EXPECT_TRUE(on([&] { return swarm->listen_on(ma("/ip4/127.0.0.1/tcp/0")); }));
    auto n = wait<swarm::NewListenAddr>([](auto&) { return true; }, 2s);
    return n ? n->address : Multiaddr{};
  }
};

}  // namespace

// Two swarms with the behaviour: each announces its listen address as soon as it has one, the
// other reports it, a dial by peer id alone gets its address from mDNS, and a stopped swarm
// expires.
TEST(MdnsBehaviour, SwarmsDiscoverDialByPeerIdAndExpire) {
  if (rerun_in_private_namespace()) return;
  test::Runtime rt;
  Config c;
  c.ttl = 2s;
  c.query_interval = 1s;
  MdnsNode a(rt, 1, c);
  auto b = std::make_unique<MdnsNode>(rt, 2, c);
  const PeerId b_id = b->id;
  Multiaddr a_addr = a.listen();
  Multiaddr b_addr = b->listen();
  EXPECT_TRUE(a.wait_mdns<MdnsDiscovered>(b_id, b_addr.with_peer_id(b_id), 3s));
  EXPECT_TRUE(b->wait_mdns<MdnsDiscovered>(a.id, a_addr.with_peer_id(a.id), 3s));

  EXPECT_TRUE(a.on([&] { return a.swarm->dial(swarm::DialOpts::peer_id(b_id)).has_value(); }));
  auto est = a.wait<swarm::ConnectionEstablished>([&](auto& e) { return e.peer == b_id; }, 5s);
  EXPECT_TRUE(est.has_value()) << "dial by peer id got no address from mDNS";

  b.reset();
  EXPECT_TRUE(a.wait_mdns<MdnsExpired>(b_id, std::nullopt, 5s));
  EXPECT_TRUE(a.on([&] { return a.swarm->behaviour<MdnsBehaviour>().addresses_of_peer(b_id).empty(); }));
}

// The service starts with the behaviour, before any swarm has it: a peer found in between is
// reported once the swarm attaches the behaviour, not only kept for dials.
TEST(MdnsBehaviour, APeerFoundBeforeTheSwarmIsReportedAtAttach) {
  if (rerun_in_private_namespace()) return;
  test::Runtime rt;
  const PeerId p = peer(5);
  const Multiaddr p_addr = ma("/ip4/127.0.0.1/tcp/9").with_peer_id(p);
  MdnsNode a(rt, 1, {}, [&](MdnsBehaviour& b) {
    RawMdnsSocket raw;
    raw.send(peer_responses("somepeer", p, {p_addr}, 120s)[0]);
    for (int i = 0; i < 200 && b.addresses_of_peer(p).empty(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(b.addresses_of_peer(p), std::vector<Multiaddr>{p_addr});
  });
  EXPECT_TRUE(a.wait_mdns<MdnsDiscovered>(p, p_addr, 2s));
}
