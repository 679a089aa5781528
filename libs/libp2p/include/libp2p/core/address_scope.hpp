// Whether an address can be reached from the public internet, by its IP: loopback, private,
// link-local, shared, documentation, benchmarking, multicast and other reserved ranges are not.
// A DNS name counts as public (what it resolves to is not known here). `also_public` names
// ranges that count as public all the same (a test lab's "wan" lies in a reserved range).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "libp2p/core/multiaddr.hpp"

namespace libp2p {

struct IpRange {
  bool v6 = false;
  std::array<uint8_t, 16> prefix{};  // IPv4 in the first four bytes
  unsigned bits = 0;
  bool contains(bool is_v6, std::span<const uint8_t> ip) const;
  bool operator==(const IpRange&) const = default;
};

// "a.b.c.d/n" or "x:y::/n".
Result<IpRange> parse_ip_range(std::string_view text);
// Comma-separated ranges.
Result<std::vector<IpRange>> parse_ip_ranges(std::string_view text);

// The first ip4/ip6/dns component decides; an address without one is not public.
bool is_public_address(const Multiaddr& addr, std::span<const IpRange> also_public = {});
// 127.0.0.0/8 or ::1 (also as an IPv4-mapped address).
bool is_loopback_address(const Multiaddr& addr);

// Which of our addresses a peer connected from `remote` can use: all of them for a peer on
// loopback; all but loopback ones for a peer on a private network (the LAN); only public ones
// (relayed ones among them, by their relay's address) for a peer on the internet.
std::vector<Multiaddr> addresses_usable_from(const Multiaddr& remote, const std::vector<Multiaddr>& ours,
                                             std::span<const IpRange> also_public = {});

}  // namespace libp2p
