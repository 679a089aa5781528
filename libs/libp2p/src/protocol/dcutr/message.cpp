/*
 * Turns hole-punch messages into protobuf bytes and back, with the type in field 1 and one field 2
 * per observed address; decoding checks the size first and insists on a known type.
 */
#include "libp2p/protocol/dcutr/message.hpp"

namespace libp2p::dcutr {

Bytes encode(const HolePunch& m) {
  pb::Writer w;
  w.varint_field(1, static_cast<uint32_t>(m.type));
  for (const auto& a : m.obs_addrs) w.bytes_field(2, a.to_bytes());
  return w.take();
}

Result<HolePunch> decode(BytesView in) {
  if (in.size() > kMaxMessageBytes) return fail(Errc::Oversized, "dcutr message");
  HolePunch m;
  bool has_type = false;
  pb::Reader r(in);
  for (;;) {
    auto f = r.next();
    if (!f) return libp2p::unexpected(f.error());
    if (!*f) break;
    const auto& field = **f;
    if (field.number == 1) {
      if (field.wire_type != 0 || (field.varint != 100 && field.varint != 300))
        return fail(Errc::Malformed, "dcutr message type");
      m.type = static_cast<HolePunch::Type>(field.varint);
      has_type = true;
    } else if (field.number == 2) {
      if (field.wire_type != 2) return fail(Errc::Malformed, "dcutr address");
      // Addresses past the cap are dropped rather than refused, and one that does not parse takes
      // up no room, so neither costs the peer its message.
      if (m.obs_addrs.size() >= kMaxAddrs) continue;
      if (auto a = Multiaddr::from_bytes(field.bytes)) m.obs_addrs.push_back(std::move(*a));
    }
  }
  if (!has_type) return fail(Errc::Malformed, "dcutr message without a type");
  return m;
}

}  // namespace libp2p::dcutr
