// DNS for multiaddrs: the pure parts on fixed inputs, then resolution and dialling against a
// dnsmasq of our own inside a private network namespace (nothing reaches a real resolver).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <fstream>
#include <thread>

#include "libp2p/dns/dns_transport.hpp"
#include "libp2p/dns/resolver.hpp"
#include "libp2p/host/host.hpp"
#include "libp2p/transport/quic/quic_transport.hpp"
#include "libp2p/transport/tcp/tcp_transport.hpp"
#include "netns_util.hpp"
#include "swarm_util.hpp"
#include "test_util.hpp"

using namespace libp2p;
using namespace std::chrono_literals;
using libp2p::test::rerun_in_private_namespace;

namespace {

// The parse result is dereferenced unchecked, so every text passed here must be a valid multiaddr.
Multiaddr ma(std::string_view s) { return *Multiaddr::from_string(s); }

// Comparing text rather than Multiaddr values makes a failed expectation print readable addresses;
// order and duplicates are kept, so both count in the comparison.
std::vector<std::string> texts(const std::vector<Multiaddr>& v) {
  std::vector<std::string> out;
  for (const auto& a : v) out.push_back(a.to_string());
  return out;
}

// A DNS answer: header, one question, answers of (type, rdata) sharing the question's name.
Bytes answer(int qtype, const std::vector<std::pair<int, Bytes>>& rrs, uint8_t rcode = 0) {
  // The twelve header bytes: an id, flags marking a response with the rcode in the low four bits,
  // one question, then the answer count. That count is written in one byte, so rrs must hold fewer
  // than 256 records.
  Bytes b{0x12, 0x34, 0x81, static_cast<uint8_t>(0x80 | rcode), 0, 1, 0, static_cast<uint8_t>(rrs.size()), 0, 0, 0, 0};
  // Each label of x.lab.test goes out behind its length: 1 x, 3 lab, 4 test. The zero byte that
  // ends the name is the first one of the next insert.
  for (std::string_view label : {"x", "lab", "test"}) {
    b.push_back(static_cast<uint8_t>(label.size()));
    b.insert(b.end(), label.begin(), label.end());
  }
  b.insert(b.end(), {0, 0, static_cast<uint8_t>(qtype), 0, 1});
  for (const auto& [type, rd] : rrs) {
    // 0xc0 0x0c is a compression pointer to offset 12, where the question's name starts right
    // after the header. Then come type, class IN, a TTL of 60 seconds and the two-byte big-endian
    // length of the data.
    b.insert(b.end(), {0xc0, 0x0c, 0, static_cast<uint8_t>(type), 0, 1, 0, 0, 0, 60,
                       static_cast<uint8_t>(rd.size() >> 8), static_cast<uint8_t>(rd.size())});
    b.insert(b.end(), rd.begin(), rd.end());
  }
  return b;
}
// TXT data is a run of strings, each behind a single length byte, so no string given here may
// exceed 255 bytes.
Bytes txt_rdata(std::initializer_list<std::string_view> strings) {
  Bytes b;
  for (auto s : strings) {
    b.push_back(static_cast<uint8_t>(s.size()));
    b.insert(b.end(), s.begin(), s.end());
  }
  return b;
}

TEST(DnsAnswer, AddressAndTxtAnswers) {
  // Type 1 is an A record, and the last argument picks the IP version wanted from the answer.
  auto a = dns::parse_address_answer(answer(1, {{1, {198, 18, 0, 5}}, {1, {127, 0, 0, 1}}}), 4);
  ASSERT_TRUE(a);
  ASSERT_EQ(a->size(), 2u);
  EXPECT_EQ(std::get<dns::Ip4>((*a)[0]), (dns::Ip4{198, 18, 0, 5}));
  // A record of two strings is one entry; an empty answer is no entries, not an error.
  auto t = dns::parse_txt_answer(answer(16, {{16, txt_rdata({"dnsaddr=/ip4/1.2.3.4", "/tcp/1"})},
                                             {16, txt_rdata({"other"})}}));
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, (std::vector<std::string>{"dnsaddr=/ip4/1.2.3.4/tcp/1", "other"}));
  auto none = dns::parse_txt_answer(answer(16, {}));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // Truncated and garbage input fail without reading past the end.
  Bytes cut = answer(1, {{1, {198, 18, 0, 5}}});
  // The record still announces four bytes of address data, but only one of them is left.
  cut.resize(cut.size() - 3);
  EXPECT_FALSE(dns::parse_address_answer(cut, 4));
  // Three bytes are less than the twelve of a DNS header, so parsing has to stop before it reads
  // any count.
  EXPECT_FALSE(dns::parse_txt_answer(Bytes{1, 2, 3}));
}

TEST(DnsAnswer, DnsaddrEntriesKeepOnlyTheSuffix) {
  auto id = PeerId::from_public_key(Ed25519KeyPair::generate().public_key());
  auto other = PeerId::from_public_key(Ed25519KeyPair::generate().public_key());
  std::vector<std::string> records{
      "dnsaddr=/ip4/1.2.3.4/tcp/1/p2p/" + id.to_string(), "dnsaddr=/ip4/1.2.3.5/tcp/1/p2p/" + other.to_string(),
      "dnsaddr=/dnsaddr/next.lab.test/p2p/" + id.to_string(), "dnsaddr=/not-a-protocol/1", "v=spf1 -all",
      "dnsaddr=/ip4/1.2.3.6/tcp/1"};
  auto suffix = ma("/p2p/" + id.to_string()).components();
  // Of the six records only the first and third survive: the second ends in another peer's id, the
  // last names no peer at all, and the other two are not usable dnsaddr entries.
  EXPECT_EQ(texts(dns::dnsaddr_entries(records, suffix)),
            (std::vector<std::string>{"/ip4/1.2.3.4/tcp/1/p2p/" + id.to_string(),
                                      "/dnsaddr/next.lab.test/p2p/" + id.to_string()}));
  // Six records less the unknown protocol and the SPF text leave four; the entry without a peer id
  // counts here.
  EXPECT_EQ(dns::dnsaddr_entries(records, {}).size(), 4u);  // without a suffix every valid entry
}

TEST(DnsAnswer, HostsFileLines) {
  std::string hosts =
      "# comment\n127.0.0.1 localhost\n198.18.0.9  Peer.Lab.Test  alias # trailing comment\n"
      "fe80::1%eth0 peer.lab.test\n2001:2::9 peer.lab.test\nnot-an-ip peer.lab.test\n198.18.0.10 peer.lab.test.\n";
  auto v4 = dns::hosts_text_lookup(hosts, "peer.lab.test", 4);
  ASSERT_EQ(v4.size(), 2u);
  EXPECT_EQ(std::get<dns::Ip4>(v4[0]), (dns::Ip4{198, 18, 0, 9}));
  EXPECT_EQ(dns::hosts_text_lookup(hosts, "peer.lab.test", 6).size(), 1u);  // the scoped one is skipped
  // The word stands only behind a # in this text, once on a line of its own and once after an
  // entry, and neither place may yield a name.
  EXPECT_TRUE(dns::hosts_text_lookup(hosts, "comment", 4).empty());
  // A hosts file that cannot be opened counts as one without entries, which lab_config relies on
  // for its default path.
  EXPECT_TRUE(dns::hosts_file_lookup("/nonexistent/hosts", "localhost", 4).empty());
}

TEST(DnsResolver, UpstreamSetting) {
  // A missing port becomes 53. A bare IPv6 address is taken whole, so a port after one needs
  // brackets: [::1]:54 is port 54 on ::1. Host names, port 0, ports above 65535 and an unclosed
  // bracket are refused.
  struct Case {
    std::string text;
    std::vector<dns::Server> want;  // empty: refused
  } cases[] = {
      {"198.18.0.2", {{"198.18.0.2", 53}}},
      {"127.0.0.1:5300, [::1]:54", {{"127.0.0.1", 5300}, {"::1", 54}}},
      {"2001:2::2", {{"2001:2::2", 53}}},
      {"[2001:2::2]", {{"2001:2::2", 53}}},
      {"dns.google", {}},
      {"1.2.3.4:0", {}},
      {"1.2.3.4:70000", {}},
      {"[::1", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    auto r = dns::parse_upstream(c.text);
    if (c.want.empty()) {
      EXPECT_FALSE(r) << c.text;
    } else {
      ASSERT_TRUE(r) << c.text;
      EXPECT_EQ(*r, c.want) << c.text;
    }
  }
  EXPECT_EQ(dns::public_upstream().size(), 4u);
}

// dnsmasq serving the given records on 127.0.0.1 and ::1, port 53, inside the test's namespace.
class Dnsmasq {
 public:
  // Writes the configuration, starts the server as a child process and returns once it accepts
  // connections, so a test can query straight away. The fixed port 53 means it must be built after
  // entering the private namespace, and the directory is named by process id, so one process can
  // have only one instance at a time.
  explicit Dnsmasq(const std::vector<std::string>& lines) {
    dir_ = std::filesystem::temp_directory_path() / ("dnsmasq-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    std::ofstream conf(dir_ / "dnsmasq.conf");
    // no-resolv and no-hosts keep the machine's own resolvers and hosts file out, so the answers
    // come from the lines given by the test.
    conf << "port=53\nlisten-address=127.0.0.1,::1\nbind-interfaces\nno-resolv\nno-hosts\nno-poll\n"
            "user=root\ngroup=\npid-file=\nlog-facility=-\n";
    for (const auto& l : lines) conf << l << "\n";
    // Closing flushes the stream; otherwise the child could start on an empty or half-written
    // configuration.
    conf.close();
    // Built before the fork: the child of a process with threads must not allocate (another
    // thread may have held the allocator's lock at the fork, and the child would wait forever).
    const std::string arg = "--conf-file=" + (dir_ / "dnsmasq.conf").string();
    pid_ = fork();
    if (pid_ == 0) {
      execl("/usr/sbin/dnsmasq", "dnsmasq", "--keep-in-foreground", arg.c_str(), nullptr);
      // Reached only when execl fails. _exit skips the exit handlers and stdio buffers copied from
      // the parent, which would otherwise run or be written twice.
      _exit(127);
    }
    // Ready once it accepts on its TCP port.
    asio::io_context io;
    // Up to 200 tries with 20 ms between them, so about four seconds before giving up. Each try
    // takes a fresh socket, as one whose connect failed should not be reused.
    for (int i = 0; i < 200; ++i) {
      asio::ip::tcp::socket s(io);
      asio::error_code ec;
      s.connect({asio::ip::make_address("127.0.0.1"), 53}, ec);
      if (!ec) return;
      std::this_thread::sleep_for(20ms);
    }
    // This records the failure but lets the constructor finish, so the destructor still runs to
    // stop the child and remove the directory.
    ADD_FAILURE() << "dnsmasq did not start";
  }
  ~Dnsmasq() {
    // A failed fork leaves -1 here, and kill with -1 would signal every process this one is
    // permitted to signal.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      // Waiting reaps the child and makes sure it is gone before its directory is deleted.
      waitpid(pid_, nullptr, 0);
    }
    std::filesystem::remove_all(dir_);
  }

 private:
  pid_t pid_ = -1;
  std::filesystem::path dir_;
};

// The default hosts path does not exist, so the machine's real hosts file cannot influence a
// result. One try of 500 ms keeps a failing lookup short.
dns::ResolverConfig lab_config(std::filesystem::path hosts = "/nonexistent/hosts") {
  dns::ResolverConfig c;
  c.upstream = {{"127.0.0.1", 53}};
  c.hosts_file = std::move(hosts);
  c.timeout = 500ms;
  c.tries = 1;
  return c;
}

// One dnsmasq configuration line. The quotes keep a comma inside the value from splitting it into
// separate strings; the value itself must not contain a quote.
std::string txt_record(std::string_view name, std::string_view value) {
  return "txt-record=" + std::string(name) + ",\"" + std::string(value) + "\"";
}

TEST(DnsResolver, ResolvesNamesAndDnsaddrAgainstDnsmasq) {
  if (!std::filesystem::exists("/usr/sbin/dnsmasq")) GTEST_SKIP() << "dnsmasq-base is not installed";
  // Everything below runs only when this is false; it binds port 53, which needs a network of the
  // test's own.
  if (rerun_in_private_namespace()) return;
  auto id = PeerId::from_public_key(Ed25519KeyPair::generate().public_key()).to_string();
  auto other = PeerId::from_public_key(Ed25519KeyPair::generate().public_key()).to_string();
  std::vector<std::string> lines{
      "host-record=node.lab.test,127.0.0.1",
      "host-record=six.lab.test,::1",
      "host-record=both.lab.test,127.0.0.3,::3",
      txt_record("_dnsaddr.boot.lab.test", "dnsaddr=/ip4/198.18.0.11/tcp/4001/p2p/" + id),
      txt_record("_dnsaddr.boot.lab.test", "dnsaddr=/ip4/198.18.0.12/tcp/4001/p2p/" + other),
      txt_record("_dnsaddr.boot.lab.test", "dnsaddr=/dnsaddr/sub.lab.test/p2p/" + id),
      txt_record("_dnsaddr.sub.lab.test", "dnsaddr=/dns4/node.lab.test/tcp/4002/p2p/" + id),
      txt_record("_dnsaddr.loop.lab.test", "dnsaddr=/dnsaddr/loop.lab.test"),
  };
  // A chain one longer than the depth limit, and one that fits.
  for (size_t i = 0; i <= dns::kMaxDnsaddrDepth; ++i)
    lines.push_back(txt_record("_dnsaddr.d" + std::to_string(i) + ".lab.test",
                               "dnsaddr=/dnsaddr/d" + std::to_string(i + 1) + ".lab.test"));
  // Ends the chain with a real address. From d0 it is kMaxDnsaddrDepth + 1 links away and must
  // fail; from d2 it is two links fewer and must resolve.
  lines.push_back(txt_record("_dnsaddr.d" + std::to_string(dns::kMaxDnsaddrDepth + 1) + ".lab.test",
                             "dnsaddr=/ip4/198.18.0.99/tcp/1"));
  // More than fits a 512-byte UDP answer: only the retry over TCP brings them all.
  for (int i = 0; i < 20; ++i)
    lines.push_back(txt_record("_dnsaddr.big.lab.test",
                               "dnsaddr=/ip4/198.18.0." + std::to_string(i) + "/tcp/4001/p2p/" + id));
  Dnsmasq server(lines);

  auto hosts = std::filesystem::temp_directory_path() / ("hosts-" + std::to_string(getpid()));
  std::ofstream(hosts) << "127.0.0.2 fromhosts.lab.test\n127.0.0.2 node.lab.test\n";
  test::Runtime rt;
  dns::Resolver resolver(lab_config(hosts));
  auto resolve = [&](std::string_view a) { return rt.run(resolver.resolve(ma(a))); };

  // The boot case goes through every stage: the entry of the other peer is dropped, the first one
  // is kept as it is, and the third leads to sub.lab.test, whose entry names node.lab.test, which
  // becomes 127.0.0.2.
  struct Case {
    std::string addr;
    std::vector<std::string> want;
  } cases[] = {
      {"/dns4/node.lab.test/tcp/1", {"/ip4/127.0.0.2/tcp/1"}},  // the hosts file comes first
      {"/dns4/fromhosts.lab.test/tcp/1/p2p/" + id, {"/ip4/127.0.0.2/tcp/1/p2p/" + id}},
      {"/dns6/six.lab.test/tcp/2", {"/ip6/::1/tcp/2"}},
      {"/dns/both.lab.test/tcp/3", {"/ip4/127.0.0.3/tcp/3", "/ip6/::3/tcp/3"}},
      {"/ip4/10.0.0.1/tcp/4", {"/ip4/10.0.0.1/tcp/4"}},
      {"/dnsaddr/boot.lab.test/p2p/" + id,
       {"/ip4/198.18.0.11/tcp/4001/p2p/" + id, "/ip4/127.0.0.2/tcp/4002/p2p/" + id}},
      {"/dnsaddr/d2.lab.test", {"/ip4/198.18.0.99/tcp/1"}},
  };
  for (const auto& c : cases) {
    auto r = resolve(c.addr);
    ASSERT_TRUE(r) << c.addr << ": " << r.error();
    EXPECT_EQ(texts(*r), c.want) << c.addr;
  }
  auto big = resolve("/dnsaddr/big.lab.test/p2p/" + id);
  ASSERT_TRUE(big) << big.error();
  // All twenty records end in the queried peer id, so the suffix filter drops none and a smaller
  // count means a truncated answer was used.
  EXPECT_EQ(big->size(), 20u);

  // In turn: an unknown name, a name with only an IPv4 address asked for IPv6, the chain that is
  // too long, a name that refers to itself, and a peer id that no entry carries. Finding no
  // address is an error, not an empty list.
  for (std::string bad : std::vector<std::string>{"/dns4/missing.lab.test/tcp/1", "/dns6/node.lab.test/tcp/1", "/dnsaddr/d0.lab.test",
                          "/dnsaddr/loop.lab.test", "/dnsaddr/boot.lab.test/p2p/" +
                              PeerId::from_public_key(Ed25519KeyPair::generate().public_key()).to_string()})
    EXPECT_FALSE(resolve(bad)) << bad;
  std::filesystem::remove(hosts);
}

TEST(DnsResolver, SilentUpstreamTimesOutAndCancelStopsALookup) {
  if (rerun_in_private_namespace()) return;
  test::Runtime rt;
  auto cfg = lab_config();
  cfg.upstream = {{"127.0.0.1", 5399}};
  // A server that takes the queries and never answers.
  asio::io_context io;
  // The socket has to be bound even though nobody reads it: on a closed port the kernel would
  // reject the query, and the lookup could end in a refusal instead of a timeout.
  asio::ip::udp::socket silent(io, {asio::ip::make_address("127.0.0.1"), 5399});
  cfg.timeout = 300ms;
  dns::Resolver resolver(cfg);
  auto t0 = std::chrono::steady_clock::now();
  auto r = rt.run(resolver.resolve(ma("/dns4/node.lab.test/tcp/1")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, Errc::Timeout);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);

  cfg.timeout = 10s;
  // A second resolver carries the ten-second timeout, far beyond the limit checked below, so only
  // the cancel can end this lookup in time.
  dns::Resolver slow(cfg);
  auto cancel = CancelToken::make();
  // The cancel comes from another thread because rt.run blocks this one until the lookup ends.
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    cancel->cancel();
  });
  t0 = std::chrono::steady_clock::now();
  auto c = rt.run(slow.resolve(ma("/dns4/node.lab.test/tcp/1"), cancel));
  // Joined before the assertions: a failing ASSERT returns at once, and destroying a thread that
  // is still joinable terminates the process.
  canceller.join();
  ASSERT_FALSE(c);
  // A cancelled lookup has its own code, which tells it apart from the Timeout of the first half.
  EXPECT_EQ(c.error().code, Errc::ConnectionClosed);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
}

TEST(DnsTransport, DialsTheDnsaddrEntryOfTheExpectedPeer) {
  if (!std::filesystem::exists("/usr/sbin/dnsmasq")) GTEST_SKIP() << "dnsmasq-base is not installed";
  if (rerun_in_private_namespace()) return;
  test::Runtime rt;
  auto target = Host::create(rt.ex(), Ed25519KeyPair::generate());
  auto bound = target->listen(ma("/ip4/127.0.0.1/tcp/0"));
  ASSERT_TRUE(bound);
  auto decoy = PeerId::from_public_key(Ed25519KeyPair::generate().public_key()).to_string();
  auto id = target->peer_id().to_string();
  // The bound address ends in its port, the one the system chose for port 0, so the text after the
  // last slash is enough.
  auto port = bound->to_string().substr(bound->to_string().rfind('/') + 1);
  // The decoy shares the name but points to port 1 under another id. The target's entry is itself
  // a DNS name, so the first dial below needs a TXT lookup followed by an address lookup.
  Dnsmasq server({"host-record=peer.lab.test,127.0.0.1",
                  txt_record("_dnsaddr.boot.lab.test", "dnsaddr=/ip4/127.0.0.1/tcp/1/p2p/" + decoy),
                  txt_record("_dnsaddr.boot.lab.test", "dnsaddr=/dns4/peer.lab.test/tcp/" + port + "/p2p/" + id)});

  HostConfig cfg;
  cfg.transports = {dns::transport(lab_config())};
  auto dialer = Host::create(rt.ex(), Ed25519KeyPair::generate(), cfg);
  // An address without a name must still pass through to the transport that the DNS one wraps.
  EXPECT_TRUE(dialer->can_listen(ma("/ip4/127.0.0.1/tcp/0")));
  for (std::string a : {"/dnsaddr/boot.lab.test/p2p/" + id, "/dns4/peer.lab.test/tcp/" + port + "/p2p/" + id}) {
    auto conn = rt.run(dialer->dial(ma(a)));
    ASSERT_TRUE(conn) << a << ": " << conn.error();
    EXPECT_EQ((*conn)->remote_peer(), target->peer_id());
    // Let the connection's identify exchange end and close it, so nothing is in flight at teardown.
    (void)rt.run((*conn)->identify_info());
    (*conn)->close();
    rt.run((*conn)->wait_closed());
  }
  // The stack's default transports know no DNS: such an address is not even attempted.
  auto plain = Host::create(rt.ex(), Ed25519KeyPair::generate());
  EXPECT_FALSE(plain->can_dial(ma("/dns4/peer.lab.test/tcp/" + port)));
  auto refused = rt.run(plain->dial(ma("/dns4/peer.lab.test/tcp/" + port + "/p2p/" + id)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, Errc::Unsupported);
}

// A swarm dialling a peer by id under a dnsaddr name that stands for several live peers (as the
// bootstrap service's does) reaches that peer, whichever entry the answer lists first.
TEST(DnsTransport, ASwarmDialOfOneNameForManyPeersReachesTheDialledOne) {
  if (!std::filesystem::exists("/usr/sbin/dnsmasq")) GTEST_SKIP() << "dnsmasq-base is not installed";
  if (rerun_in_private_namespace()) return;
  test::Runtime rt;
  std::vector<std::shared_ptr<Host>> peers;
  std::vector<std::string> records;
  for (int i = 0; i < 3; ++i) {
    peers.push_back(Host::create(rt.ex(), Ed25519KeyPair::generate()));
    auto bound = peers.back()->listen(ma("/ip4/127.0.0.1/tcp/0"));
    ASSERT_TRUE(bound);
    // The peer id appended to each record is the only thing that lets the resolver tell the three
    // entries apart.
    records.push_back(txt_record("_dnsaddr.many.lab.test", "dnsaddr=" + bound->with_peer_id(peers.back()->peer_id()).to_string()));
  }
  Dnsmasq server(records);
  swarm::SwarmConfig cfg;
  cfg.host.transports = {dns::transport(lab_config())};
  test::Node<swarm::Composed<IdentifyBehaviour>> node(rt, swarm::Composed<IdentifyBehaviour>(std::make_unique<IdentifyBehaviour>()),
                                                      std::move(cfg));
  for (const auto& peer : peers) {
    swarm::DialOpts opts;
    opts.peer = peer->peer_id();
    // The address names no peer, so the choice of entry has to come from opts.peer.
    opts.addresses = {ma("/dnsaddr/many.lab.test")};
    // The result of the dial call is not looked at here; a dial that fails shows up as the missing
    // event below.
    node.on([&] { return node.swarm->dial(opts); });
    auto up = node.wait<swarm::ConnectionEstablished>({}, 10s);
    ASSERT_TRUE(up) << "no connection to " << peer->peer_id();
    // Earlier connections stay open while the loop runs, so this also checks that the event
    // belongs to the peer just dialled.
    EXPECT_EQ(up->peer, peer->peer_id());
  }
}

// Wrapping TCP and QUIC, a DNS name resolves to either kind of address; listens go to QUIC too.
TEST(DnsTransport, ResolvesToQuicAddressesWhenItWrapsQuic) {
  if (!std::filesystem::exists("/usr/sbin/dnsmasq")) GTEST_SKIP() << "dnsmasq-base is not installed";
  if (rerun_in_private_namespace()) return;
  test::Runtime rt;
  HostConfig target_cfg;
  target_cfg.transports = {quic::transport()};
  auto target = Host::create(rt.ex(), Ed25519KeyPair::generate(), target_cfg);
  auto bound = target->listen(ma("/ip4/127.0.0.1/udp/0/quic-v1"));
  ASSERT_TRUE(bound) << bound.error();
  const auto text = bound->to_string();  // /ip4/127.0.0.1/udp/<port>/quic-v1
  const auto udp = text.find("/udp/");
  const auto port = text.substr(udp + 5, text.find('/', udp + 5) - (udp + 5));
  Dnsmasq server({"host-record=peer.lab.test,127.0.0.1"});

  HostConfig cfg;
  // The wrapped transports are named explicitly, since QUIC has to be among them for the listen
  // and dial checks below.
  cfg.transports = {dns::transport(lab_config(), {tcp::transport(), quic::transport()})};
  auto dialer = Host::create(rt.ex(), Ed25519KeyPair::generate(), cfg);
  EXPECT_TRUE(dialer->can_listen(ma("/ip4/127.0.0.1/udp/0/quic-v1")));
  EXPECT_TRUE(dialer->can_dial(ma("/dns4/peer.lab.test/udp/" + port + "/quic-v1")));
  auto conn = rt.run(dialer->dial(ma("/dns4/peer.lab.test/udp/" + port + "/quic-v1/p2p/" + target->peer_id().to_string())));
  ASSERT_TRUE(conn) << conn.error();
  EXPECT_EQ((*conn)->remote_peer(), target->peer_id());
  (void)rt.run((*conn)->identify_info());
  (*conn)->close();
  rt.run((*conn)->wait_closed());
}

}  // namespace
