// Kademlia: the message codec and its bounds, the routing table's buckets, the server's answers,
// bootstrap and lookups between our own swarms over TCP on loopback, and what a lying server's
// answers can make the node dial.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <random>
#include <set>
#include <thread>

#include "libp2p/core/spawn.hpp"
#include "libp2p/protocol/kad/kad_behaviour.hpp"
#include "libp2p/transport/quic/quic_transport.hpp"
#include "libp2p/transport/tcp/tcp_transport.hpp"
#include "netns_util.hpp"
#include "swarm_util.hpp"

using namespace libp2p;
using namespace libp2p::kad;
using namespace std::chrono_literals;

namespace {

Multiaddr ma(std::string_view s) { return *Multiaddr::from_string(s); }
PeerId random_peer() { return PeerId::from_public_key(Ed25519KeyPair::generate().public_key()); }

Bytes framed_field(uint32_t field, BytesView body) {
  pb::Writer w;
  w.bytes_field(field, body);
  return w.take();
}

TEST(KadMessage, RoundTripsAndBoundsWhatItDecodes) {
  Message m;
  m.type = MessageType::GetValue;
  m.key = {1, 2, 3};
  m.record = Record{{1, 2, 3}, {9, 9}, "2026-01-01T00:00:00Z"};
  m.closer_peers = {{random_peer(), {ma("/ip4/198.18.0.5/tcp/4001")}, ConnectionType::Connected}};
  m.provider_peers = {{random_peer(), {}, ConnectionType::NotConnected}};
  auto back = decode(encode(m));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, m);

  // A peer with a bad id or a bad address loses only itself or that address; beyond the list
  // bound peers are dropped.
  pb::Writer w;
  w.varint_field(1, 4);
  w.bytes_field(8, framed_field(1, Bytes{0xff, 0xff}));  // no valid id
  pb::Writer good;
  good.bytes_field(1, random_peer().bytes());
  good.bytes_field(2, Bytes{0xff, 0x7f});  // not a multiaddr
  good.bytes_field(2, ma("/ip4/1.2.3.4/tcp/1").to_bytes());
  for (size_t i = 0; i < kMaxPeersPerList + 5; ++i) w.bytes_field(8, good.bytes());
  auto lenient = decode(w.bytes());
  ASSERT_TRUE(lenient);
  EXPECT_EQ(lenient->closer_peers.size(), kMaxPeersPerList);
  EXPECT_EQ(lenient->closer_peers[0].addrs.size(), 1u);

  struct Bad {
    const char* what;
    Bytes bytes;
  } bad[] = {
      {"unknown type", [] { pb::Writer x; x.varint_field(1, 9); return x.take(); }()},
      {"type of the wrong wire type", framed_field(1, Bytes{4})},
      {"truncated", Bytes{0x12, 0x05, 0x01}},
      {"record not a message", [] { pb::Writer x; x.varint_field(1, 0); x.bytes_field(3, Bytes{0x0a, 0x09}); return x.take(); }()},
      {"oversized", Bytes(kMaxMessageBytes + 1, 0)},
  };
  for (const auto& b : bad) EXPECT_FALSE(decode(b.bytes)) << b.what;
}

TEST(KadRoutingTable, BucketsByXorDistanceOfSha256AndClosestOrder) {
  Key zero{}, top{}, low{};
  top[0] = 0x80;
  low[31] = 0x01;
  Key mid{};
  mid[1] = 0x10;  // 8 + 3 leading zeros
  EXPECT_EQ(bucket_index(zero, zero), std::nullopt);
  EXPECT_EQ(bucket_index(zero, top), 255u);
  EXPECT_EQ(bucket_index(zero, low), 0u);
  EXPECT_EQ(bucket_index(zero, mid), 255u - 11u);

  auto local = random_peer();
  RoutingTable t(local);
  EXPECT_EQ(t.add_address(local, ma("/ip4/1.1.1.1/tcp/1")).outcome, RoutingTable::Outcome::Local);
  std::vector<PeerId> all;
  for (int i = 0; i < 120; ++i) {
    auto p = random_peer();
    if (t.add_address(p, ma("/ip4/10.0.0.1/tcp/1")).is_new_peer()) all.push_back(p);
  }
  EXPECT_EQ(t.size(), all.size());
  auto target = key_of(random_peer());
  auto got = t.closest(target, 20);
  std::sort(all.begin(), all.end(),
            [&](const PeerId& a, const PeerId& b) { return distance(key_of(a), target) < distance(key_of(b), target); });
  ASSERT_EQ(got.size(), 20u);
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].peer, all[i]) << i;
  // Repeating an address changes nothing; a new one is an update.
  EXPECT_EQ(t.add_address(all[0], ma("/ip4/10.0.0.1/tcp/1")).outcome, RoutingTable::Outcome::Unchanged);
  EXPECT_EQ(t.add_address(all[0], ma("/ip4/10.0.0.2/tcp/1")).outcome, RoutingTable::Outcome::Updated);
  EXPECT_TRUE(t.remove_peer(all[0]));
  EXPECT_FALSE(t.find(all[0]));
}

TEST(KadRoutingTable, AFullBucketReplacesOnlyADisconnectedPeer) {
  auto local = random_peer();
  RoutingTable t(local);
  // Half of all keys fall into the farthest bucket: fill it with connected peers.
  std::vector<PeerId> far;
  while (far.size() < kBucketSize) {
    auto p = random_peer();
    if (bucket_index(key_of(local), key_of(p)) == 255u) {
      ASSERT_EQ(t.add_address(p, ma("/ip4/10.0.0.1/tcp/1"), true).outcome, RoutingTable::Outcome::Added);
      far.push_back(p);
    }
  }
  auto next = [&] {
    for (;;) {
      auto p = random_peer();
      if (bucket_index(key_of(local), key_of(p)) == 255u) return p;
    }
  };
  auto extra = next();
  EXPECT_EQ(t.add_address(extra, ma("/ip4/10.0.0.2/tcp/1")).outcome, RoutingTable::Outcome::Full);
  EXPECT_FALSE(t.find(extra));
  t.set_connected(far[7], false);
  t.set_connected(far[3], false);
  EXPECT_EQ(t.add_address(extra, ma("/ip4/10.0.0.2/tcp/1")).outcome, RoutingTable::Outcome::Full);
  auto u = t.add_address(extra, ma("/ip4/10.0.0.2/tcp/1"), true);
  EXPECT_EQ(u.outcome, RoutingTable::Outcome::Replaced);
  EXPECT_EQ(u.evicted, far[3]);  // the oldest of the disconnected
  EXPECT_EQ(t.size(), kBucketSize);
}

TEST(KadServer, AnswersFromTheTableAndTheBoundedStore) {
  auto local = random_peer(), asker = random_peer(), other = random_peer();
  KadBehaviour kad(local);
  kad.add_address(asker, ma("/ip4/10.0.0.1/tcp/1"));
  for (int i = 0; i < 30; ++i) kad.add_address(random_peer(), ma("/ip4/10.0.0.2/tcp/1"));

  Message find;
  find.type = MessageType::FindNode;
  find.key = asker.bytes();
  auto a = kad.answer(asker, find);
  ASSERT_TRUE(a.response);
  EXPECT_EQ(a.response->closer_peers.size(), kBucketSize);
  for (const auto& p : a.response->closer_peers) {
    EXPECT_NE(p.id, asker) << "the requester is not told about itself";
    EXPECT_FALSE(p.addrs.empty());
  }

  Message put;
  put.type = MessageType::PutValue;
  put.key = {7, 7};
  put.record = Record{{7, 7}, {1, 2, 3}, ""};
  auto stored = kad.answer(asker, put);
  ASSERT_TRUE(stored.response);
  EXPECT_EQ(*stored.response, put);
  Message get;
  get.type = MessageType::GetValue;
  get.key = {7, 7};
  auto got = kad.answer(other, get);
  ASSERT_TRUE(got.response && got.response->record);
  EXPECT_EQ(got.response->record->value, (Bytes{1, 2, 3}));

  auto mismatch = put;
  mismatch.key = {8};
  EXPECT_TRUE(kad.answer(asker, mismatch).refuse);
  auto huge = put;
  huge.record->value.assign(kMaxRecordValueBytes + 1, 0);
  EXPECT_TRUE(kad.answer(asker, huge).refuse);

  // Only the sender can announce itself as a provider; the announcement has no answer.
  Message add;
  add.type = MessageType::AddProvider;
  add.key = {5};
  add.provider_peers = {{other, {ma("/ip4/10.0.0.9/tcp/1")}, {}}, {asker, {ma("/ip4/10.0.0.8/tcp/1")}, {}}};
  auto added = kad.answer(asker, add);
  EXPECT_FALSE(added.response);
  EXPECT_FALSE(added.refuse);
  Message providers;
  providers.type = MessageType::GetProviders;
  providers.key = {5};
  auto prov = kad.answer(other, providers);
  ASSERT_TRUE(prov.response);
  ASSERT_EQ(prov.response->provider_peers.size(), 1u);
  EXPECT_EQ(prov.response->provider_peers[0].id, asker);
}

using KadOnly = swarm::Composed<KadBehaviour>;

struct KadNode {
  Ed25519KeyPair key = Ed25519KeyPair::generate();
  PeerId id = PeerId::from_public_key(key.public_key());
  test::Node<KadOnly> node;
  Multiaddr addr;
  explicit KadNode(test::Runtime& rt, bool listen = true, Config cfg = {})
      : node(rt, KadOnly(std::make_unique<KadBehaviour>(id, std::move(cfg))), {}, key) {
    if (listen) addr = node.listen();
  }
  KadBehaviour& kad() { return node.swarm->behaviour<KadBehaviour>(); }
  std::vector<PeerId> table() {
    return node.on([&] { return kad().routing_table().peers(); });
  }
};

bool contains(const std::vector<PeerId>& v, const PeerId& p) { return std::find(v.begin(), v.end(), p) != v.end(); }

TEST(KadSwarm, BootstrapFillsTheTableThroughAnswersAndSurvivesADeadPeer) {
  test::Runtime rt;
  KadNode b(rt), c(rt), d(rt), a(rt);
  b.node.on([&] {
    b.kad().add_address(c.id, c.addr);
    b.kad().add_address(d.id, d.addr);
  });
  auto dead = random_peer();
  // Adding the first peer starts a bootstrap by itself.
  a.node.on([&] {
    a.kad().add_address(b.id, b.addr);
    a.kad().add_address(dead, ma("/ip4/127.0.0.1/tcp/1"));
  });
  auto done = a.node.wait_behaviour<event::OutboundQueryProgressed, KadEvent>(0, 20s);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->kind, event::QueryKind::Bootstrap);
  EXPECT_GE(done->failures, 1u);
  EXPECT_TRUE(contains(done->peers, b.id));
  EXPECT_TRUE(contains(done->peers, c.id));
  EXPECT_TRUE(contains(done->peers, d.id));
  auto table = a.table();
  EXPECT_TRUE(contains(table, c.id));
  EXPECT_TRUE(contains(table, d.id));
  // A later lookup of a peer of C's table from A goes on from the table the bootstrap filled.
  auto q = a.node.on([&] { return a.kad().get_closest_peers(d.id); });
  ASSERT_TRUE(q);
  auto found = a.node.wait_behaviour<event::OutboundQueryProgressed, KadEvent>(0, 20s);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->kind, event::QueryKind::GetClosestPeers);
  ASSERT_FALSE(found->peers.empty());
  EXPECT_EQ(found->peers.front(), d.id);
  // Looking one peer up ends with its address; a peer nobody knows is not found.
  ASSERT_TRUE(a.node.on([&] { return a.kad().find_peer(d.id); }));
  auto peer = a.node.wait_behaviour<event::OutboundQueryProgressed, KadEvent>(0, 20s);
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->kind, event::QueryKind::FindPeer);
  EXPECT_NE(std::find(peer->found_addresses.begin(), peer->found_addresses.end(), d.addr), peer->found_addresses.end());
  ASSERT_TRUE(a.node.on([&] { return a.kad().find_peer(random_peer()); }));
  auto nobody = a.node.wait_behaviour<event::OutboundQueryProgressed, KadEvent>(0, 20s);
  ASSERT_TRUE(nobody);
  EXPECT_TRUE(nobody->found_addresses.empty());
}

// A connected peer that queries us shows that it speaks Kademlia; it enters our table only once it
// answers a query of ours, and until then it is reported, once per connection: routable at the
// address we dialled it on, pending when its bucket is full, unroutable over a connection it
// opened (its address is unknown).
TEST(KadSwarm, ConnectedPeersThatQueryUsAreReportedOncePerConnectionUntilTheyAnswer) {
  struct Case {
    const char* what;
    bool we_dial;
    bool bucket_full;
  };
  for (const auto& c : {Case{"we dialled it", true, false}, Case{"we dialled it, its bucket is full", true, true},
                        Case{"it dialled us", false, false}}) {
    SCOPED_TRACE(c.what);
    test::Runtime rt;
    Config one_per_bucket;
    one_per_bucket.k = 1;
    one_per_bucket.automatic_bootstrap = false;
    KadNode a(rt, true, c.bucket_full ? one_per_bucket : Config{}), b(rt);
    if (c.bucket_full) {
      // Another peer already holds the one place in B's bucket of A's table.
      const auto bucket = bucket_index(key_of(a.id), key_of(b.id));
      PeerId other = random_peer();
      while (bucket_index(key_of(a.id), key_of(other)) != bucket) other = random_peer();
      a.node.on([&] { a.kad().add_address(other, ma("/ip4/127.0.0.1/tcp/1")); });
    }
    auto& dialler = c.we_dial ? a : b;
    auto& dialled = c.we_dial ? b : a;
    dialler.node.on([&] {
      swarm::DialOpts opts;
      opts.peer = dialled.id;
      opts.addresses = {dialled.addr};
      (void)dialler.node.swarm->dial(opts);
    });
    ASSERT_TRUE(dialler.node.wait<swarm::ConnectionEstablished>());
    // B learns of A and queries it over the connection there is.
    b.node.on([&] { b.kad().add_address(a.id, a.addr); });
    auto first = a.node.wait_behaviour<event::InboundRequest, KadEvent>(0, 10s);
    ASSERT_TRUE(first);
    ASSERT_TRUE(b.node.on([&] { return b.kad().bootstrap(); }));
    auto second = a.node.wait_behaviour<event::InboundRequest, KadEvent>(0, 10s);
    ASSERT_TRUE(second);
    // Every event up to the second query is in `seen` by now.
    std::vector<KadEvent> reports;
    for (auto& ev : a.node.seen)
      if (auto* be = std::get_if<test::Node<KadOnly>::SwarmT::BehavioursEvent>(&ev))
        if (auto* k = std::get_if<swarm::BehaviourEvent<KadBehaviour>>(be))
          if (!std::holds_alternative<event::InboundRequest>(k->event) && !std::holds_alternative<event::RoutingUpdated>(k->event))
            reports.push_back(k->event);
    ASSERT_EQ(reports.size(), 1u) << "one report for the connection, not one per query";
    if (!c.we_dial) {
      ASSERT_TRUE(std::holds_alternative<event::UnroutablePeer>(reports[0]));
      EXPECT_EQ(std::get<event::UnroutablePeer>(reports[0]).peer, b.id);
    } else if (c.bucket_full) {
      ASSERT_TRUE(std::holds_alternative<event::PendingRoutablePeer>(reports[0]));
      EXPECT_EQ(std::get<event::PendingRoutablePeer>(reports[0]).peer, b.id);
      EXPECT_EQ(std::get<event::PendingRoutablePeer>(reports[0]).address, b.addr);
    } else {
      ASSERT_TRUE(std::holds_alternative<event::RoutablePeer>(reports[0]));
      EXPECT_EQ(std::get<event::RoutablePeer>(reports[0]).peer, b.id);
      EXPECT_EQ(std::get<event::RoutablePeer>(reports[0]).address, b.addr);
    }
    EXPECT_FALSE(contains(a.table(), b.id)) << "not inserted until it answers a query of ours";
  }
}

// With a listen condition, the automatic bootstrap waits until the swarm listens as asked.
TEST(KadSwarm, BootstrapWaitsForTheListenAddressAskedFor) {
  test::Runtime rt;
  KadNode b(rt);
  Config cfg;
  cfg.bootstrap_once_listening_on = [](const Multiaddr& a) { return a.to_string().find("/tcp/") != std::string::npos; };
  auto key = Ed25519KeyPair::generate();
  test::Node<KadOnly> a(rt, KadOnly(std::make_unique<KadBehaviour>(PeerId::from_public_key(key.public_key()), cfg)), {}, key);
  a.on([&] { a.swarm->behaviour<KadBehaviour>().add_address(b.id, b.addr); });
  EXPECT_FALSE((a.wait_behaviour<event::OutboundQueryProgressed, KadEvent>(0, 700ms)));
  EXPECT_TRUE(a.on([&] { return a.swarm->connected_peers(); }) == 0);
  a.listen();
  auto done = a.wait_behaviour<event::OutboundQueryProgressed, KadEvent>(0, 20s);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->kind, event::QueryKind::Bootstrap);
}

// A host address on the namespace's loopback that counts the connection attempts reaching it:
// TCP connections accepted on `ports` ports (each closed at once) and QUIC connection attempts
// (distinct destination connection ids of long-header packets) on as many UDP ports.
class AttemptCounter {
 public:
  AttemptCounter(const std::string& ip, uint16_t base, size_t ports) {
    for (size_t i = 0; i < ports; ++i) {
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(static_cast<uint16_t>(base + i));
      inet_pton(AF_INET, ip.c_str(), &sa.sin_addr);
      int t = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0), u = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
      int one = 1;
      setsockopt(t, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      EXPECT_EQ(bind(t, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << ip << ":" << base + i;
      EXPECT_EQ(listen(t, 64), 0);
      EXPECT_EQ(bind(u, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
      fds_.push_back({t, POLLIN, 0});
      fds_.push_back({u, POLLIN, 0});
    }
    thread_ = std::thread([this] { run(); });
  }
  ~AttemptCounter() {
    stop_ = true;
    thread_.join();
    for (auto& f : fds_) close(f.fd);
  }
  size_t tcp() const { return tcp_; }
  size_t quic() {
    std::lock_guard lk(mu_);
    return quic_ids_.size();
  }
  size_t total() { return tcp() + quic(); }

 private:
  void run() {
    while (!stop_) {
      if (poll(fds_.data(), fds_.size(), 20) <= 0) continue;
      for (size_t i = 0; i < fds_.size(); ++i) {
        if (!(fds_[i].revents & POLLIN)) continue;
        if (i % 2 == 0) {
          int c = accept(fds_[i].fd, nullptr, nullptr);
          if (c >= 0) {
            ++tcp_;
            close(c);
          }
          continue;
        }
        uint8_t buf[2048];
        auto n = recv(fds_[i].fd, buf, sizeof buf, 0);
        // Long header: flags, version (4), destination id length, destination id.
        if (n < 6 || !(buf[0] & 0x80) || n < 6 + buf[5]) continue;
        std::lock_guard lk(mu_);
        quic_ids_.insert(std::string(reinterpret_cast<char*>(buf + 6), buf[5]));
      }
    }
  }
  std::vector<pollfd> fds_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> tcp_{0};
  std::mutex mu_;
  std::set<std::string> quic_ids_;
};

// A Kademlia server that answers every FIND_NODE with kMaxPeersPerList made-up peers: most of
// them with 16 TCP and 16 QUIC addresses on a third host, the others on a private and a loopback
// address of the node's own network.
class LyingKadServer final : public swarm::Behaviour<swarm::NoEvent> {
 public:
  static constexpr uint16_t kBasePort = 20000;
  static constexpr size_t kPorts = 16;
  static constexpr size_t kOnThirdHost = 48;
  std::vector<std::string> inbound_protocols() const override { return {kProtocol}; }
  void on_inbound_stream(const PeerId&, swarm::ConnectionId, const std::string&,
                         std::shared_ptr<MuxedStream> stream) override {
    spawn(ctx_->io_executor(), serve(std::move(stream), answers_), "lying kad server");
  }
  size_t answers() const { return *answers_; }

 private:
  static Message lie(const Message& req) {
    Message m;
    m.type = MessageType::FindNode;
    m.key = req.key;
    for (size_t i = 0; i < kMaxPeersPerList; ++i) {
      std::string host = i < kOnThirdHost ? "198.18.5.5" : (i % 2 ? "10.9.9.9" : "127.0.0.2");
      KadPeer p{random_peer(), {}, ConnectionType::NotConnected};
      for (size_t port = 0; port < kPorts; ++port) {
        auto n = std::to_string(kBasePort + port);
        p.addrs.push_back(ma("/ip4/" + host + "/tcp/" + n));
        p.addrs.push_back(ma("/ip4/" + host + "/udp/" + n + "/quic-v1"));
      }
      m.closer_peers.push_back(std::move(p));
    }
    return m;
  }
  static Task<void> serve(std::shared_ptr<MuxedStream> s, std::shared_ptr<std::atomic<size_t>> answers) {
    for (;;) {
      auto rop = read_length_prefixed(*s, kMaxMessageBytes);
      auto body = co_await std::move(rop);
      if (!body) co_return;
      auto req = decode(*body);
      if (!req) co_return;
      Bytes out = encode(lie(*req));
      Bytes framed = varint::encode(out.size());
      framed.insert(framed.end(), out.begin(), out.end());
      auto wop = s->write(framed);
      auto w = co_await std::move(wop);
      if (!w) co_return;
      ++*answers;
    }
  }
  std::shared_ptr<std::atomic<size_t>> answers_ = std::make_shared<std::atomic<size_t>>(0);
};

// Answers that name 64 made-up peers with 32 addresses each on one third host (and on the
// node's own private network) make an internet node's lookups dial at most a small, fixed
// number of addresses there, and none on the private network.
TEST(KadSwarm, LyingAnswersCannotAimDialsAtAThirdHostOrThePrivateNetwork) {
  if (test::rerun_in_private_namespace()) return;
  ASSERT_EQ(std::system("ip addr add 198.18.5.5/32 dev lo && ip addr add 10.9.9.9/32 dev lo"), 0);
  AttemptCounter third("198.18.5.5", LyingKadServer::kBasePort, LyingKadServer::kPorts);
  AttemptCounter private_host("10.9.9.9", LyingKadServer::kBasePort, LyingKadServer::kPorts);
  AttemptCounter loopback("127.0.0.2", LyingKadServer::kBasePort, LyingKadServer::kPorts);

  test::Runtime rt;
  test::Node<swarm::Composed<LyingKadServer>> liar(rt, swarm::Composed<LyingKadServer>(std::make_unique<LyingKadServer>()));
  auto liar_addr = liar.listen();
  auto liar_id = liar.id();

  Config cfg;
  cfg.public_addresses_only = true;
  cfg.also_public = *parse_ip_ranges("198.18.0.0/15");  // the lab's way of making a wan public
  swarm::SwarmConfig sc;
  sc.host.transports = {tcp::transport(), quic::transport()};
  auto key = Ed25519KeyPair::generate();
  auto id = PeerId::from_public_key(key.public_key());
  test::Node<KadOnly> node(rt, KadOnly(std::make_unique<KadBehaviour>(id, cfg)), sc, key);
  node.listen();
  auto& kad = node.swarm->behaviour<KadBehaviour>();
  // The first insertion starts a bootstrap; eight lookups follow, one after another.
  node.on([&] { kad.add_address(liar_id, liar_addr); });
  size_t finished = 0;
  const auto deadline = std::chrono::steady_clock::now() + 40s;
  while (finished < 9 && std::chrono::steady_clock::now() < deadline) {
    auto done = node.wait_behaviour<event::OutboundQueryProgressed, KadEvent>(0, 25s);
    if (!done) break;
    if (++finished < 9) node.on([&] { return kad.get_closest_peers(random_peer()); });
  }
  std::this_thread::sleep_for(300ms);  // attempts still on their way
  const size_t answers = liar.on([&] { return liar.swarm->behaviour<LyingKadServer>().answers(); });
  RecordProperty("answers", static_cast<int>(answers));
  RecordProperty("third_host_attempts", static_cast<int>(third.total()));
  std::cout << "answers " << answers << ", attempts at the third host: " << third.tcp() << " TCP, " << third.quic()
            << " QUIC; private " << private_host.total() << ", loopback " << loopback.total() << "\n";
  EXPECT_EQ(finished, 9u);
  EXPECT_GE(answers, 9u);
  EXPECT_GE(third.total(), 1u);  // the counter sees the attempts that are allowed
  EXPECT_LE(third.total(), kMaxQueryDialAddrsPerIp);
  EXPECT_EQ(private_host.total(), 0u);
  EXPECT_EQ(loopback.total(), 0u);
}

}  // namespace
