// DNS messages as multicast DNS carries them (RFC 1035 wire format, RFC 6762 bit meanings), and
// the libp2p peer-discovery records on top: a query for "_p2p._udp.local" PTR, answered with
// PTR "<peer-name>._p2p._udp.local" and TXT strings "dnsaddr=<multiaddr>/p2p/<peer id>".
//
// The parser reads untrusted datagrams. It checks every length against the packet, follows
// compression pointers only backwards (so a pointer chain cannot loop) and at most kMaxPointers
// times per name, and bounds the packet size, the record counts and name lengths. Records of
// types it does not interpret keep their raw data. The builder never compresses names.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "libp2p/core/multiaddr.hpp"

namespace libp2p::mdns {

constexpr std::string_view kServiceName = "_p2p._udp.local";

namespace dns {
constexpr uint16_t kTypeA = 1, kTypePtr = 12, kTypeTxt = 16, kTypeAaaa = 28, kTypeSrv = 33, kTypeAny = 255;
constexpr uint16_t kClassIn = 1, kClassAny = 255;
constexpr uint16_t kFlagResponse = 0x8000, kFlagAuthoritative = 0x0400;
// RFC 6762 allows multicast DNS messages up to 9000 bytes.
constexpr size_t kMaxPacket = 9000;
// The smallest question is 5 bytes and the smallest record 11, so a 9000-byte packet holds at
// most ~1800 entries; this is the most we accept across all four sections.
constexpr size_t kMaxEntries = 512;
constexpr size_t kMaxNameWire = 255;  // RFC 1035 2.3.4, counted as encoded
constexpr size_t kMaxLabel = 63;
constexpr size_t kMaxPointers = 32;   // per name; pointers must also point backwards
constexpr size_t kMaxTxtString = 255;
}  // namespace dns

// A domain name as its labels, e.g. {"_p2p", "_udp", "local"}. Labels are raw bytes; names
// compare case-insensitively in ASCII, as DNS names do.
struct Name {
  std::vector<std::string> labels;

  static Name from_dotted(std::string_view dotted);  // splits on '.', no escapes
  std::string to_string() const;                     // joined by '.'
  bool equals(const Name& other) const;              // ASCII case-insensitive
  bool operator==(const Name&) const = default;      // exact bytes
};

struct Question {
  Name name;
  uint16_t type = dns::kTypePtr;
  uint16_t qclass = dns::kClassIn;
  bool unicast_response = false;  // the QU bit: top bit of the class
  bool operator==(const Question&) const = default;
};

struct Record {
  Name name;
  uint16_t type = 0;
  uint16_t rclass = dns::kClassIn;
  bool cache_flush = false;  // top bit of the class
  uint32_t ttl = 0;
  Name ptr;                       // type PTR: the target name
  std::vector<std::string> txt;   // type TXT: the character strings
  Bytes rdata;                    // any other type: the raw data
  bool operator==(const Record&) const = default;
};

struct Message {
  uint16_t id = 0;
  uint16_t flags = 0;
  std::vector<Question> questions;
  std::vector<Record> answers, authorities, additionals;

  bool is_response() const { return (flags & dns::kFlagResponse) != 0; }
  bool operator==(const Message&) const = default;
};

Result<Message> parse(BytesView packet);
// Oversized when the message would exceed kMaxPacket or a label, name or TXT string its limit.
Result<Bytes> build(const Message& message);

// --- libp2p peer discovery on top of the messages ---

// The query for all peers: one question "_p2p._udp.local" PTR IN, asking for a unicast answer
// (the QU bit) when `unicast_response` is set.
Message peer_query(bool unicast_response = false);
// True when a query (QR = 0) asks for "_p2p._udp.local" PTR (or ANY) in class IN (or ANY).
bool asks_for_peers(const Message& message);

// The response announcing `peer` under `peer_name` (a label, see random_peer_name) with one TXT
// record per address, each "dnsaddr=<addr>/p2p/<peer>" (the /p2p part is added when missing;
// addresses that carry another peer id or make a TXT string too long are left out). The
// addresses are spread over as many packets as needed to keep each within `max_packet`
// bytes; every packet repeats the PTR answer.
std::vector<Bytes> peer_responses(std::string_view peer_name, const PeerId& peer,
                                  const std::vector<Multiaddr>& addresses, std::chrono::seconds ttl,
                                  size_t max_packet = 1400);

// A peer announced in a response, with the addresses of its valid "dnsaddr=" TXT strings and the
// lifetime the record gave them (a TTL of 0 withdraws them, RFC 6762 10.1).
struct Announcement {
  PeerId peer;
  std::vector<Multiaddr> addresses;  // each ends with /p2p/<peer>
  std::chrono::seconds ttl{0};
};
// The peers announced in a response's answer and additional sections: TXT records of names that
// a "_p2p._udp.local" PTR in the message points to. Unparsable addresses are skipped.
std::vector<Announcement> announcements(const Message& message);

// A random label of 32 lower-case letters and digits, as the libp2p mDNS specification asks.
std::string random_peer_name();

}  // namespace libp2p::mdns
