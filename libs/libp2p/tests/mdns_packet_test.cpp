// The mDNS message codec: peer queries and responses round-trip, compressed names from other
// implementations parse, and malformed datagrams are refused with the right error.
#include <gtest/gtest.h>

#include "libp2p/discovery/mdns_packet.hpp"

using namespace libp2p;
using namespace libp2p::mdns;
using namespace std::chrono_literals;

namespace {

PeerId peer(uint8_t seed) {
  std::array<uint8_t, 32> s{};
  s.fill(seed);
  return PeerId::from_public_key(Ed25519KeyPair::from_seed(s).public_key());
}

// Hand-written packets: a 12-byte header, then raw bytes.
Bytes header(uint16_t flags, uint16_t qd, uint16_t an, uint16_t ns, uint16_t ar) {
  return {0, 0, uint8_t(flags >> 8), uint8_t(flags), uint8_t(qd >> 8), uint8_t(qd), uint8_t(an >> 8), uint8_t(an),
          uint8_t(ns >> 8), uint8_t(ns), uint8_t(ar >> 8), uint8_t(ar)};
}
void append(Bytes& b, std::initializer_list<int> v) { for (int x : v) b.push_back(uint8_t(x)); }
void append(Bytes& b, std::string_view s) { b.insert(b.end(), s.begin(), s.end()); }
// "_p2p._udp.local" uncompressed, 17 bytes.
void service_name(Bytes& b) {
  append(b, {4}); append(b, "_p2p"); append(b, {4}); append(b, "_udp"); append(b, {5}); append(b, "local"); append(b, {0});
}

}  // namespace

TEST(MdnsPacket, PeerQueryIsRecognisedAndOthersAreNot) {
  auto q = build(peer_query());
  ASSERT_TRUE(q);
  auto parsed = parse(*q);
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(asks_for_peers(*parsed));

  struct Case { const char* name; uint16_t type, qclass; uint16_t flags; bool asks; };
  const Case cases[] = {
      {"_p2p._udp.local", dns::kTypePtr, dns::kClassIn, 0, true},
      {"_P2P._UDP.Local", dns::kTypePtr, dns::kClassIn, 0, true},   // names compare without case
      {"_p2p._udp.local", dns::kTypeAny, dns::kClassAny, 0, true},
      {"_p2p._udp.local", dns::kTypeTxt, dns::kClassIn, 0, false},
      {"_p2p._udp.local", dns::kTypePtr, 3, 0, false},              // class CH
      {"_p2p._tcp.local", dns::kTypePtr, dns::kClassIn, 0, false},
      {"_p2p._udp.local.x", dns::kTypePtr, dns::kClassIn, 0, false},
      {"_p2p._udp.local", dns::kTypePtr, dns::kClassIn, dns::kFlagResponse, false},  // a response
  };
  for (const auto& c : cases) {
    Message m;
    m.flags = c.flags;
    m.questions.push_back({Name::from_dotted(c.name), c.type, c.qclass, true});
    auto again = parse(*build(m));
    ASSERT_TRUE(again) << c.name;
    EXPECT_TRUE(again->questions[0].unicast_response);
    EXPECT_EQ(asks_for_peers(*again), c.asks) << c.name << " type " << c.type;
  }
}

TEST(MdnsPacket, ResponsesCarryEveryUsableAddressAcrossPackets) {
  const PeerId me = peer(1), other = peer(2);
  std::vector<Multiaddr> addrs;
  for (int i = 0; i < 40; ++i)
    addrs.push_back(*Multiaddr::from_string("/ip4/10.0.0." + std::to_string(i) + "/tcp/4001"));
  addrs.push_back(Multiaddr::from_string("/ip4/10.0.1.1/tcp/1")->with_peer_id(me));     // already has our id
  addrs.push_back(Multiaddr::from_string("/ip4/10.0.1.2/tcp/1")->with_peer_id(other));  // someone else's: left out
  std::string long_dns = "/dns4/" + std::string(250, 'a') + "/tcp/1";                  // TXT string too long: left out
  auto long_addr = Multiaddr::from_string(long_dns);
  ASSERT_TRUE(long_addr);
  addrs.push_back(*long_addr);

  const std::string name = random_peer_name();
  ASSERT_EQ(name.size(), 32u);
  EXPECT_EQ(name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789"), std::string::npos);
  EXPECT_NE(name, random_peer_name());

  auto packets = peer_responses(name, me, addrs, 360s, 1400);
  ASSERT_GT(packets.size(), 1u);
  std::vector<Multiaddr> seen;
  for (const auto& p : packets) {
    EXPECT_LE(p.size(), 1400u);
    auto m = parse(p);
    ASSERT_TRUE(m);
    EXPECT_TRUE(m->is_response());
    ASSERT_EQ(m->answers.size(), 1u);
    EXPECT_EQ(m->answers[0].type, dns::kTypePtr);
    EXPECT_EQ(m->answers[0].ptr.to_string(), name + "._p2p._udp.local");
    auto anns = announcements(*m);
    ASSERT_EQ(anns.size(), 1u);
    EXPECT_EQ(anns[0].peer, me);
    EXPECT_EQ(anns[0].ttl, 360s);
    seen.insert(seen.end(), anns[0].addresses.begin(), anns[0].addresses.end());
  }
  ASSERT_EQ(seen.size(), 41u);
  for (int i = 0; i < 40; ++i) EXPECT_EQ(seen[i], addrs[i].with_peer_id(me));
  EXPECT_EQ(seen[40], addrs[40]);
}

// A response as other implementations write it: names compressed against earlier ones, the TXT
// record in the answers, several strings in one record, keys in other cases, and strings that
// are not usable addresses.
TEST(MdnsPacket, CompressedResponseFromAnotherImplementation) {
  const PeerId p = peer(3), q = peer(4);
  const std::string a1 = "dnsaddr=/ip4/192.168.1.5/tcp/4001/p2p/" + p.to_string();
  const std::string a2 = "DNSADDR=/ip4/192.168.1.5/udp/4001/quic-v1/p2p/" + p.to_string();
  const std::string a3 = "dnsaddr=/ip4/192.168.1.6/tcp/1/p2p/" + q.to_string();
  const std::vector<std::string> junk = {"dnsaddr=/ip4/1.2.3.4/tcp/1",           // no peer id
                                         "dnsaddr=/ip4/300.1.1.1/tcp/1/p2p/x",   // not a multiaddr
                                         "dnsaddr=/p2p/" + p.to_string() + "/tcp/1",  // peer id not last
                                         "other=1", "dnsaddr="};
  Bytes b = header(0x8400, 0, 2, 0, 1);
  // answer 1 at offset 12: _p2p._udp.local PTR peer1._p2p._udp.local (target compressed to offset 12)
  service_name(b);
  append(b, {0, 12, 0, 1, 0, 0, 0, 120, 0, 8});
  const size_t target = b.size();
  append(b, {5}); append(b, "peer1"); append(b, {0xC0, 12});
  // answer 2: TXT under a pointer to "peer1._p2p._udp.local", TTL 100, with the good strings and junk
  std::vector<std::string> strings = {a1, a2};
  strings.insert(strings.end(), junk.begin(), junk.end());
  Bytes rdata;
  for (auto& s : strings) { rdata.push_back(uint8_t(s.size())); append(rdata, s); }
  append(b, {0xC0, int(target), 0, 16, 0x80, 1, 0, 0, 0, 100, int(rdata.size() >> 8), int(rdata.size() & 0xff)});
  b.insert(b.end(), rdata.begin(), rdata.end());
  // additional: a second peer under another instance name ("x" + pointer), TTL 0 (goodbye)
  append(b, {1}); append(b, "x"); append(b, {0xC0, 12, 0, 16, 0, 1, 0, 0, 0, 0, 0, int(a3.size() + 1), int(a3.size())});
  append(b, a3);

  auto m = parse(b);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->answers[0].ptr.to_string(), "peer1._p2p._udp.local");
  EXPECT_TRUE(m->answers[1].cache_flush);
  EXPECT_EQ(m->answers[1].rclass, dns::kClassIn);
  auto anns = announcements(*m);
  ASSERT_EQ(anns.size(), 2u);
  const auto& ap = anns[0].peer == p ? anns[0] : anns[1];
  const auto& aq = anns[0].peer == p ? anns[1] : anns[0];
  EXPECT_EQ(ap.ttl, 100s);
  ASSERT_EQ(ap.addresses.size(), 2u);
  EXPECT_EQ(ap.addresses[0].to_string(), a1.substr(8));
  EXPECT_EQ(ap.addresses[1].to_string(), a2.substr(8));
  EXPECT_EQ(aq.ttl, 0s);
  ASSERT_EQ(aq.addresses.size(), 1u);

  // TXT records outside "<label>._p2p._udp.local" announce nothing.
  Message foreign = *m;
  for (auto* s : {&foreign.answers, &foreign.additionals})
    for (auto& r : *s) r.name = Name::from_dotted(r.name.labels.size() > 3 ? "a.b._p2p._udp.local" : "_p2p._udp.local");
  EXPECT_TRUE(announcements(foreign).empty());
}

TEST(MdnsPacket, MalformedDatagramsAreRefused) {
  struct Case { const char* what; Bytes packet; Errc err; };
  std::vector<Case> cases;
  auto q = [](std::initializer_list<int> name_bytes, uint16_t qd = 1) {
    Bytes b = header(0, qd, 0, 0, 0);
    append(b, name_bytes);
    append(b, {0, 12, 0, 1});
    return b;
  };
  cases.push_back({"empty", {}, Errc::Truncated});
  cases.push_back({"short header", Bytes(11, 0), Errc::Truncated});
  cases.push_back({"question count beyond the data", q({0}, 2), Errc::Truncated});
  cases.push_back({"label past the end", [] { Bytes b = header(0, 1, 0, 0, 0); append(b, {10, 'a', 'b'}); return b; }(), Errc::Truncated});
  cases.push_back({"pointer to itself", q({0xC0, 12}), Errc::Malformed});
  cases.push_back({"pointer forwards", q({0xC0, 14, 0}), Errc::Malformed});
  cases.push_back({"pointer past the end", [] { Bytes b = header(0, 1, 0, 0, 0); append(b, {0xC0}); return b; }(), Errc::Truncated});
  cases.push_back({"reserved label type 0x40", q({0x41, 'a', 0}), Errc::Malformed});
  cases.push_back({"reserved label type 0x80", q({0x81, 'a', 0}), Errc::Malformed});
  {
    // Two names pointing at each other: the second points back at the first, which points
    // forward at the second; the forward pointer is refused, so no loop is ever followed.
    Bytes b = header(0, 2, 0, 0, 0);
    append(b, {0xC0, 18, 0, 12, 0, 1});
    append(b, {0xC0, 12, 0, 12, 0, 1});
    cases.push_back({"pointer loop", b, Errc::Malformed});
  }
  {
    // 33 backward pointers in a chain: each name is one label and a pointer to the previous.
    Bytes b = header(0, 34, 0, 0, 0);
    size_t prev = b.size();
    append(b, {1, 'a', 0, 0, 12, 0, 1});
    for (int i = 0; i < 33; ++i) {
      size_t here = b.size();
      append(b, {0xC0 | int(prev >> 8), int(prev & 0xff), 0, 12, 0, 1});
      prev = here;
    }
    cases.push_back({"too many pointers", b, Errc::Malformed});
  }
  {
    // A name that grows past 255 bytes through pointers to 60-byte labels.
    Bytes b = header(0, 5, 0, 0, 0);
    size_t prev = 0;
    for (int i = 0; i < 5; ++i) {
      size_t here = b.size();
      b.push_back(60);
      b.insert(b.end(), 60, 'x');
      if (i == 0) b.push_back(0); else append(b, {0xC0 | int(prev >> 8), int(prev & 0xff)});
      append(b, {0, 12, 0, 1});
      prev = here;
    }
    cases.push_back({"name over 255 bytes", b, Errc::Oversized});
  }
  {
    Bytes b = header(0x8400, 0, 1, 0, 0);
    service_name(b);
    append(b, {0, 16, 0, 1, 0, 0, 0, 10, 0, 4, 5, 'a', 'b', 'c', 'd'});
    cases.push_back({"TXT string past its record", b, Errc::Malformed});
  }
  {
    Bytes b = header(0x8400, 0, 1, 0, 0);
    service_name(b);
    append(b, {0, 12, 0, 1, 0, 0, 0, 10, 0, 4, 1, 'a', 0, 0});
    cases.push_back({"PTR name shorter than its record", b, Errc::Malformed});
  }
  {
    Bytes b = header(0x8400, 0, 1, 0, 0);
    service_name(b);
    append(b, {0, 12, 0, 1, 0, 0, 0, 10, 0, 2, 1, 'a', 0});
    cases.push_back({"PTR name longer than its record", b, Errc::Malformed});
  }
  {
    Bytes b = header(0x8400, 0, 1, 0, 0);
    service_name(b);
    append(b, {0, 1, 0, 1, 0, 0, 0, 10, 0, 200, 1, 2, 3, 4});
    cases.push_back({"record data past the end", b, Errc::Truncated});
  }
  {
    Bytes b = header(0x8400, 0, 1, 0, 0);
    service_name(b);
    append(b, {0, 1, 0, 1, 0, 0});
    cases.push_back({"record header past the end", b, Errc::Truncated});
  }
  cases.push_back({"counts over the limit", header(0, 200, 200, 200, 200), Errc::Oversized});
  cases.push_back({"packet over 9000 bytes", Bytes(9001, 0), Errc::Oversized});

  for (const auto& c : cases) {
    auto m = parse(c.packet);
    ASSERT_FALSE(m) << c.what;
    EXPECT_EQ(m.error().code, c.err) << c.what << ": " << m.error().message();
  }

  // The same kinds of values the builder refuses to write.
  Message m;
  m.questions.push_back({Name{{std::string(64, 'a')}}});
  EXPECT_EQ(build(m).error().code, Errc::Oversized);
  m.questions[0].name = Name{{"a", "", "b"}};
  EXPECT_EQ(build(m).error().code, Errc::InvalidArgument);
  m.questions.clear();
  Record txt;
  txt.type = dns::kTypeTxt;
  txt.txt.push_back(std::string(256, 't'));
  m.answers.push_back(txt);
  EXPECT_EQ(build(m).error().code, Errc::Oversized);
  EXPECT_TRUE(peer_responses(std::string(64, 'n'), peer(1), {*Multiaddr::from_string("/ip4/1.2.3.4/tcp/1")}, 1s).empty());
}
