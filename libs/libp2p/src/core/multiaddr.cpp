/*
 * Parses multiaddrs from text or bytes into a list of components and writes them back in either
 * form. One protocol table drives both directions: it gives each protocol's name, value size and
 * the Kind that selects the value conversion. Components hold their values as raw bytes, and text
 * is made only on printing. Both parsers check values and total size on the way in, and the
 * writers rely on that without checking again.
 */
#include "libp2p/core/multiaddr.hpp"

#include <arpa/inet.h>

#include <charconv>

namespace libp2p {

namespace {

// Selects how a value is converted between text and bytes; None marks protocols that have no
// value.
enum class Kind { Ip4, Ip6, Port, U64, Text, PeerIdValue, Multibase, None };

// A size of 0 means the name stands alone in the text, with no value after it.
struct ProtocolInfo {
  uint32_t code;
  const char* name;
  int size;  // bits; -1 = varint-length-prefixed
  Kind kind;
};

// by_code returns the first match, so "p2p" must stay ahead of "ipfs", which shares its code. A
// new entry needs a Kind that fits its size, because value_to_text reads fixed-size values without
// checking their length.
constexpr ProtocolInfo kProtocols[] = {
    {proto::kIp4, "ip4", 32, Kind::Ip4},
    {proto::kTcp, "tcp", 16, Kind::Port},
    {proto::kUdp, "udp", 16, Kind::Port},
    {proto::kDccp, "dccp", 16, Kind::Port},
    {proto::kIp6, "ip6", 128, Kind::Ip6},
    {proto::kIp6Zone, "ip6zone", -1, Kind::Text},
    {proto::kDns, "dns", -1, Kind::Text},
    {proto::kDns4, "dns4", -1, Kind::Text},
    {proto::kDns6, "dns6", -1, Kind::Text},
    {proto::kDnsaddr, "dnsaddr", -1, Kind::Text},
    {proto::kSctp, "sctp", 16, Kind::Port},
    {proto::kP2p, "p2p", -1, Kind::PeerIdValue},
    {proto::kP2p, "ipfs", -1, Kind::PeerIdValue},  // input alias only; printed as p2p
    {proto::kTls, "tls", 0, Kind::None},
    {proto::kSni, "sni", -1, Kind::Text},
    {proto::kNoise, "noise", 0, Kind::None},
    {proto::kQuic, "quic", 0, Kind::None},
    {proto::kQuicV1, "quic-v1", 0, Kind::None},
    {proto::kWebtransport, "webtransport", 0, Kind::None},
    {proto::kCerthash, "certhash", -1, Kind::Multibase},
    {proto::kHttp, "http", 0, Kind::None},
    {proto::kWs, "ws", 0, Kind::None},
    {proto::kWss, "wss", 0, Kind::None},
    {proto::kP2pCircuit, "p2p-circuit", 0, Kind::None},
    {proto::kWebrtcDirect, "webrtc-direct", 0, Kind::None},
    {proto::kWebrtc, "webrtc", 0, Kind::None},
    {proto::kMemory, "memory", 64, Kind::U64},  // in-process transport (tests)
};

// Takes the full 64 bits, so an oversized code read from bytes isn't cut down to a known one. Null
// means unknown.
const ProtocolInfo* by_code(uint64_t code) {
  for (auto& p : kProtocols)
    if (p.code == code) return &p;
  return nullptr;
}

const ProtocolInfo* by_name(std::string_view name) {
  for (auto& p : kProtocols)
    if (name == p.name) return &p;
  return nullptr;
}

// Checks a value read from bytes, so that every parsed address prints and round-trips.
Result<void> check_value(const ProtocolInfo& p, BytesView v) {
  switch (p.kind) {
    // A '/' in the value would be read as the start of another component once the address is
    // printed and parsed again.
    case Kind::Text:
      if (v.empty()) return fail(Errc::Malformed, std::string("empty ") + p.name);
      for (uint8_t c : v)
        if (c == '/' || c == 0) return fail(Errc::Malformed, std::string(p.name) + " contains '/' or NUL");
      return {};
    case Kind::PeerIdValue: {
      auto id = PeerId::from_bytes(v);
      if (!id) return libp2p::unexpected(id.error());
      return {};
    }
    case Kind::Multibase:
      if (v.empty()) return fail(Errc::Malformed, "empty certhash");
      return {};
    // Fixed-size values need no check, as from_bytes has already cut them to the table's length.
    default:
      return {};
  }
}

// Gives the same bytes that from_bytes would store, with numbers in big-endian order.
Result<Bytes> value_from_text(const ProtocolInfo& p, std::string_view s) {
  switch (p.kind) {
    case Kind::Ip4: {
      in_addr a;
      std::string z(s);
      if (inet_pton(AF_INET, z.c_str(), &a) != 1) return fail(Errc::Malformed, "ip4 address");
      // inet_pton already writes network byte order, so the bytes are copied as they are.
      auto* b = reinterpret_cast<const uint8_t*>(&a);
      return Bytes(b, b + 4);
    }
    case Kind::Ip6: {
      in6_addr a;
      std::string z(s);
      if (inet_pton(AF_INET6, z.c_str(), &a) != 1) return fail(Errc::Malformed, "ip6 address");
      auto* b = reinterpret_cast<const uint8_t*>(&a);
      return Bytes(b, b + 16);
    }
    case Kind::Port: {
      unsigned port = 0;
      auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), port);
      // The whole text must be digits, so "80x" and an empty port are refused. Port 4001 becomes
      // 0x0f 0xa1.
      if (ec != std::errc() || ptr != s.data() + s.size() || s.empty() || port > 65535)
        return fail(Errc::Malformed, std::string(p.name) + " port");
      return Bytes{static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)};
    }
    case Kind::U64: {
      uint64_t n = 0;
      auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
      if (ec != std::errc() || ptr != s.data() + s.size() || s.empty()) return fail(Errc::Malformed, p.name);
      Bytes v(8);
      // Fills from the last byte back, taking the lowest 8 bits each time, which gives big-endian
      // order.
      for (int i = 7; i >= 0; --i, n >>= 8) v[static_cast<size_t>(i)] = static_cast<uint8_t>(n);
      return v;
    }
    case Kind::Text: {
      Bytes v(s.begin(), s.end());
      if (auto ok = check_value(p, v); !ok) return libp2p::unexpected(ok.error());
      return v;
    }
    case Kind::PeerIdValue: {
      auto id = PeerId::from_string(s);
      if (!id) return libp2p::unexpected(id.error());
      return id->bytes();
    }
    case Kind::Multibase: {
      // Needs the multibase prefix letter and at least one character after it.
      if (s.size() < 2) return fail(Errc::Malformed, "certhash");
      // 'b' marks base32 and 'z' base58btc. Printing uses 'b' for both, so the text may change on
      // a round trip while the bytes stay the same.
      Result<Bytes> raw = s[0] == 'b' ? base32_decode(s.substr(1))
                          : s[0] == 'z' ? base58btc_decode(s.substr(1))
                                        : fail(Errc::Unsupported, "certhash multibase");
      return raw;
    }
    case Kind::None:
      return Bytes{};
  }
  return fail(Errc::Malformed);
}

// Expects a value that passed one of the parsers: a port is read as v[0] and v[1] with no length
// check.
std::string value_to_text(const ProtocolInfo& p, const Bytes& v) {
  char buf[INET6_ADDRSTRLEN];
  switch (p.kind) {
    case Kind::Ip4: inet_ntop(AF_INET, v.data(), buf, sizeof buf); return buf;
    case Kind::Ip6: inet_ntop(AF_INET6, v.data(), buf, sizeof buf); return buf;
    case Kind::Port: return std::to_string((v[0] << 8) | v[1]);
    case Kind::U64: {
      uint64_t n = 0;
      for (uint8_t b : v) n = (n << 8) | b;
      return std::to_string(n);
    }
    case Kind::Text: return std::string(v.begin(), v.end());
    case Kind::PeerIdValue: return base58btc_encode(v);
    case Kind::Multibase: return "b" + base32_encode(v);
    case Kind::None: return {};
  }
  return {};
}

}  // namespace

// Reads a name, looks it up, and takes the next part as its value if the protocol has one. A
// single trailing '/' is accepted, but an empty name, as in "//", is an unknown protocol.
Result<Multiaddr> Multiaddr::from_string(std::string_view text) {
  // A rough bound that stops very long text before any parsing; the exact limit is tested on the
  // encoded bytes at the end.
  if (text.size() > 4 * kMaxBytes) return fail(Errc::Oversized, "multiaddr text");
  if (text.empty() || text[0] != '/') return fail(Errc::Malformed, "multiaddr must start with '/'");
  Multiaddr ma;
  size_t pos = 1;
  while (pos < text.size()) {
    size_t end = text.find('/', pos);
    std::string_view name = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    const ProtocolInfo* p = by_name(name);
    if (!p) return fail(Errc::Unsupported, "multiaddr protocol '" + std::string(name) + "'");
    // Moves past the '/', or to the end of the text when there is none, which ends the loop.
    pos = end == std::string_view::npos ? text.size() : end + 1;
    MultiaddrComponent c{p->code, {}};
    if (p->size != 0) {
      if (end == std::string_view::npos || pos > text.size())
        return fail(Errc::Malformed, std::string(p->name) + " needs a value");
      size_t vend = p->code == proto::kUnix ? text.size() : text.find('/', pos);
      std::string_view value = text.substr(pos, vend == std::string_view::npos ? std::string_view::npos : vend - pos);
      auto v = value_from_text(*p, value);
      if (!v) return libp2p::unexpected(v.error());
      c.value = std::move(*v);
      pos = vend == std::string_view::npos ? text.size() : vend + 1;
    }
    ma.components_.push_back(std::move(c));
  }
  // Reached with a lone "/", which skips the loop.
  if (ma.components_.empty()) return fail(Errc::Malformed, "empty multiaddr");
  // The same limit that from_bytes applies, so an address accepted as text isn't too long to be
  // read back from its bytes.
  if (ma.to_bytes().size() > kMaxBytes) return fail(Errc::Oversized, "multiaddr");
  return ma;
}

// Reads a code, then a value whose length comes from the table or from a varint, until nothing is
// left. Any leftover or cut-off part fails the whole address.
Result<Multiaddr> Multiaddr::from_bytes(BytesView in) {
  if (in.size() > kMaxBytes) return fail(Errc::Oversized, "multiaddr");
  if (in.empty()) return fail(Errc::Malformed, "empty multiaddr");
  Multiaddr ma;
  while (!in.empty()) {
    auto code = varint::decode(in);
    if (!code) return libp2p::unexpected(code.error());
    const ProtocolInfo* p = by_code(*code);
    if (!p) return fail(Errc::Unsupported, "multiaddr code " + std::to_string(*code));
    size_t len;
    if (p->size >= 0) {
      // Table sizes are in bits, so ip4's 32 gives 4 bytes, and protocols without a value give 0.
      len = static_cast<size_t>(p->size / 8);
    } else {
      auto l = varint::decode(in);
      if (!l) return libp2p::unexpected(l.error());
      // Tested before the cast to size_t, so a large 64-bit length can't wrap to a small one.
      if (*l > in.size()) return fail(Errc::Truncated, "multiaddr value");
      len = static_cast<size_t>(*l);
    }
    if (len > in.size()) return fail(Errc::Truncated, "multiaddr value");
    BytesView v = in.first(len);
    if (auto ok = check_value(*p, v); !ok) return libp2p::unexpected(ok.error());
    ma.components_.push_back({p->code, Bytes(v.begin(), v.end())});
    in = in.subspan(len);
  }
  return ma;
}

std::string Multiaddr::to_string() const {
  std::string s;
  for (auto& c : components_) {
    // Used without a null test: the parsers and with_peer_id add only codes that are in the table.
    const ProtocolInfo* p = by_code(c.code);
    s += '/';
    s += p->name;
    if (p->size != 0) {
      s += '/';
      s += value_to_text(*p, c.value);
    }
  }
  return s;
}

Bytes Multiaddr::to_bytes() const {
  Bytes out;
  for (auto& c : components_) {
    varint::append(out, c.code);
    // Only variable-size values carry a length; for the others from_bytes knows it from the table.
    if (by_code(c.code)->size < 0) varint::append(out, c.value.size());
    out.insert(out.end(), c.value.begin(), c.value.end());
  }
  return out;
}

// Replaces a trailing peer id instead of adding a second one, and leaves this address unchanged.
Multiaddr Multiaddr::with_peer_id(const PeerId& id) const {
  Multiaddr m = without_peer_id();
  m.components_.push_back({proto::kP2p, id.bytes()});
  return m;
}

// Looks at the last component only. A relay's id ahead of p2p-circuit is part of the route and
// stays.
Multiaddr Multiaddr::without_peer_id() const {
  Multiaddr m = *this;
  if (!m.components_.empty() && m.components_.back().code == proto::kP2p) m.components_.pop_back();
  return m;
}

// Searches from the end, so in a relayed address the target's id wins over the relay's. Unlike
// without_peer_id it also finds an id that isn't last: with "/p2p/R/p2p-circuit" at the end, the
// result is R.
std::optional<PeerId> Multiaddr::peer_id() const {
  for (auto it = components_.rbegin(); it != components_.rend(); ++it) {
    if (it->code == proto::kP2p) {
      auto id = PeerId::from_bytes(it->value);
      if (id) return *id;
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::ostream& operator<<(std::ostream& os, const Multiaddr& a) { return os << a.to_string(); }

}  // namespace libp2p
