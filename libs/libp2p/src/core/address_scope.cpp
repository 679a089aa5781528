#include "libp2p/core/address_scope.hpp"

#include "libp2p/core/codec.hpp"

#include <arpa/inet.h>

#include <charconv>
#include <string>

namespace libp2p {

namespace {

IpRange range4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, unsigned bits) {
  IpRange r;
  r.prefix = {a, b, c, d};
  r.bits = bits;
  return r;
}

// Takes only the leading bytes; the rest of prefix keeps its initial value. The list must fit in
// prefix, as the loop does not check it.
IpRange range6(std::initializer_list<uint8_t> bytes, unsigned bits) {
  IpRange r;
  r.v6 = true;
  size_t i = 0;
  for (auto b : bytes) r.prefix[i++] = b;
  r.bits = bits;
  return r;
}

// Special-purpose ranges (IANA registries) that the public internet does not route to a host.
const std::vector<IpRange>& reserved() {
  // Built once, on first use. The order does not matter, since a match in any range gives the same
  // answer.
  static const std::vector<IpRange> ranges = {
      range4(0, 0, 0, 0, 8),       range4(10, 0, 0, 0, 8),      range4(100, 64, 0, 0, 10),
      range4(127, 0, 0, 0, 8),     range4(169, 254, 0, 0, 16),  range4(172, 16, 0, 0, 12),
      range4(192, 0, 0, 0, 24),    range4(192, 0, 2, 0, 24),    range4(192, 88, 99, 0, 24),
      range4(192, 168, 0, 0, 16),  range4(198, 18, 0, 0, 15),   range4(198, 51, 100, 0, 24),
      range4(203, 0, 113, 0, 24),  range4(224, 0, 0, 0, 4),     range4(240, 0, 0, 0, 4),
      range6({}, 127),                         // :: and ::1
      range6({0x00, 0x64, 0xff, 0x9b, 0, 1}, 48),              // local-use NAT64
      range6({0x01, 0x00}, 64),                                // discard-only
      range6({0x20, 0x01, 0x00, 0x02, 0x00, 0x00}, 48),        // benchmarking
      range6({0x20, 0x01, 0x0d, 0xb8}, 32),                    // documentation
      range6({0xfc}, 7),                                       // unique local
      range6({0xfe, 0x80}, 10),                                // link-local
      range6({0xfe, 0xc0}, 10),                                // site-local (deprecated)
      range6({0xff}, 8),                                       // multicast
  };
  return ranges;
}

// The ::ffff:0:0/96 block, in which the last 4 of the 16 bytes are an IPv4 address.
const IpRange& ipv4_mapped() {
  static const IpRange r = range6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff}, 96);
  return r;
}

}  // namespace

bool IpRange::contains(bool is_v6, std::span<const uint8_t> ip) const {
  if (is_v6 != v6 || ip.size() != (v6 ? 16u : 4u) || bits > ip.size() * 8) return false;
  unsigned full = bits / 8, rest = bits % 8;
  for (unsigned i = 0; i < full; ++i)
    if (ip[i] != prefix[i]) return false;
  // Must come before the masked compare: for an IPv4 /32, full is 4 and ip[4] would be past the
  // end.
  if (rest == 0) return true;
  const uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (ip[full] & mask) == (prefix[full] & mask);
}

Result<IpRange> parse_ip_range(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return fail(Errc::InvalidArgument, "IP range without /bits: " + std::string(text));
  // inet_pton needs a NUL-terminated string, which a string_view does not promise.
  std::string ip(text.substr(0, slash));
  auto bits_text = text.substr(slash + 1);
  unsigned bits = 0;
  auto [end, ec] = std::from_chars(bits_text.data(), bits_text.data() + bits_text.size(), bits);
  // from_chars stops at the first character it can't use, so "8x" would pass as 8 without the
  // check on end.
  if (ec != std::errc{} || end != bits_text.data() + bits_text.size())
    return fail(Errc::InvalidArgument, "bad prefix length in IP range: " + std::string(text));
  IpRange r;
  if (::inet_pton(AF_INET, ip.c_str(), r.prefix.data()) == 1) {
    if (bits > 32) return fail(Errc::InvalidArgument, "prefix too long in IP range: " + std::string(text));
  } else if (::inet_pton(AF_INET6, ip.c_str(), r.prefix.data()) == 1) {
    r.v6 = true;
    if (bits > 128) return fail(Errc::InvalidArgument, "prefix too long in IP range: " + std::string(text));
  } else {
    return fail(Errc::InvalidArgument, "bad IP in IP range: " + std::string(text));
  }
  r.bits = bits;
  return r;
}

// One bad item fails the whole list, while empty text gives an empty list.
Result<std::vector<IpRange>> parse_ip_ranges(std::string_view text) {
  std::vector<IpRange> out;
  for (auto item : comma_separated_items(text)) {
    auto r = parse_ip_range(item);
    if (!r) return unexpected(r.error());
    out.push_back(*r);
  }
  return out;
}

// DNS names count as public without being resolved. An address with neither a name nor an IP is
// not public.
bool is_public_address(const Multiaddr& addr, std::span<const IpRange> also_public) {
  for (const auto& c : addr.components()) {
    if (c.code == proto::kDns || c.code == proto::kDns4 || c.code == proto::kDns6 || c.code == proto::kDnsaddr)
      return true;
    if (c.code != proto::kIp4 && c.code != proto::kIp6) continue;
    bool v6 = c.code == proto::kIp6;
    std::span<const uint8_t> ip(c.value);
    if (v6 && ip.size() == 16 && ipv4_mapped().contains(true, ip)) {  // judged as the IPv4 address it holds
      v6 = false;
      ip = ip.subspan(12);
    }
    for (const auto& r : also_public)
      if (r.contains(v6, ip)) return true;
    for (const auto& r : reserved())
      if (r.contains(v6, ip)) return false;
    return true;
  }
  return false;
}

// The first IP component decides and names are skipped, so a DNS name alone never counts as
// loopback. An IPv4-mapped 127.x.x.x does.
bool is_loopback_address(const Multiaddr& addr) {
  static const IpRange v4 = range4(127, 0, 0, 0, 8), v6 = range6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 128);
  for (const auto& c : addr.components()) {
    if (c.code != proto::kIp4 && c.code != proto::kIp6) continue;
    std::span<const uint8_t> ip(c.value);
    if (c.code == proto::kIp4) return v4.contains(false, ip);
    if (ip.size() == 16 && ipv4_mapped().contains(true, ip)) return v4.contains(false, ip.subspan(12));
    return v6.contains(true, ip);
  }
  return false;
}

// A loopback remote gets everything, a private one everything but loopback, and a public one only
// our public addresses. With one loopback, one 192.168.x.x and one public address, those remotes
// get three, two and one of them.
std::vector<Multiaddr> addresses_usable_from(const Multiaddr& remote, const std::vector<Multiaddr>& ours,
                                             std::span<const IpRange> also_public) {
  if (is_loopback_address(remote)) return ours;
  const bool from_internet = is_public_address(remote, also_public);
  std::vector<Multiaddr> out;
  for (const auto& a : ours) {
    if (is_loopback_address(a)) continue;
    if (from_internet && !is_public_address(a, also_public)) continue;
    out.push_back(a);
  }
  return out;
}

}  // namespace libp2p
