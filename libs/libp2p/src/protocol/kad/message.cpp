/*
 * Converts Kademlia messages to and from protobuf bytes and prints them as text. encode builds
 * each record and peer as its own byte string and nests it in the outer message; decode walks the
 * outer fields in a loop and hands nested bytes to decode_record and decode_peer. Broken protobuf
 * at either level fails the whole message, while unknown fields, peers without a usable id and
 * entries past the limits are dropped quietly. Field numbers are written out on both sides, so an
 * encoder and its decoder must change together.
 */
#include "libp2p/protocol/kad/message.hpp"

namespace libp2p::kad {

namespace {

void print_bytes(std::ostream& os, const Bytes& b) { os << "0x" << hex(b); }

template <class T>
void print_list(std::ostream& os, const std::vector<T>& v) {
  os << "[";
  // The separator goes before each element but the first, so two elements print as "[a, b]" and an
  // empty list as "[]".
  for (size_t i = 0; i < v.size(); ++i) os << (i ? ", " : "") << v[i];
  os << "]";
}

// Addresses go out as repeated field 2, one entry each and in order. NotConnected is expressed by
// leaving field 3 out. No limit is applied here; decode_peer trims on the receiving side.
Bytes encode_peer(const KadPeer& p) {
  pb::Writer w;
  w.bytes_field(1, p.id.bytes());
  for (const auto& a : p.addrs) w.bytes_field(2, a.to_bytes());
  if (p.connection != ConnectionType::NotConnected) w.varint_field(3, static_cast<uint64_t>(p.connection));
  return w.take();
}

// A peer that cannot be used (no valid id) is std::nullopt; malformed protobuf is an error.
Result<std::optional<KadPeer>> decode_peer(BytesView in) {
  pb::Reader r(in);
  std::optional<PeerId> id;
  KadPeer p;
  for (;;) {
    auto f = r.next();
    if (!f) return libp2p::unexpected(f.error());
    if (!*f) break;
    const auto& fld = **f;
    if (fld.number == 1 && fld.wire_type == 2) {
      auto pid = PeerId::from_bytes(fld.bytes);
      // An id that does not parse is not an error: an earlier valid id stays, and with none the
      // peer is dropped after the loop. With several valid ids the last one wins.
      if (pid) id = std::move(*pid);
    } else if (fld.number == 2 && fld.wire_type == 2) {
      // Surplus addresses are skipped before being parsed, which bounds the memory one peer entry
      // can take without rejecting the peer.
      if (p.addrs.size() >= kMaxAddrsPerPeer) continue;
      // An address this build cannot parse is skipped, so a peer stays usable through its other
      // addresses.
      if (auto a = Multiaddr::from_bytes(fld.bytes)) p.addrs.push_back(std::move(*a));
    } else if (fld.number == 3 && fld.wire_type == 0) {
      // The range check comes before the cast: a value such as 4 leaves the connection as it was
      // instead of making an enum value without a name.
      if (fld.varint <= 3) p.connection = static_cast<ConnectionType>(fld.varint);
    }
  }
  if (!id) return std::optional<KadPeer>{};
  p.id = std::move(*id);
  return std::optional<KadPeer>(std::move(p));
}

Bytes encode_record(const Record& rec) {
  pb::Writer w;
  w.bytes_field(1, rec.key);
  w.bytes_field(2, rec.value);
  if (!rec.time_received.empty()) w.string_field(5, rec.time_received);
  return w.take();
}

// Only malformed protobuf fails. Fields with another wire type or number are passed over, a
// missing field leaves its member empty, and a repeated field overwrites the earlier one because
// assign replaces the contents.
Result<Record> decode_record(BytesView in) {
  pb::Reader r(in);
  Record rec;
  for (;;) {
    auto f = r.next();
    if (!f) return libp2p::unexpected(f.error());
    if (!*f) break;
    const auto& fld = **f;
    if (fld.wire_type != 2) continue;
    if (fld.number == 1) rec.key.assign(fld.bytes.begin(), fld.bytes.end());
    else if (fld.number == 2) rec.value.assign(fld.bytes.begin(), fld.bytes.end());
    else if (fld.number == 5) rec.time_received.assign(fld.bytes.begin(), fld.bytes.end());
  }
  return rec;
}

}  // namespace

std::ostream& operator<<(std::ostream& os, MessageType t) {
  switch (t) {
    case MessageType::PutValue: return os << "PutValue";
    case MessageType::GetValue: return os << "GetValue";
    case MessageType::AddProvider: return os << "AddProvider";
    case MessageType::GetProviders: return os << "GetProviders";
    case MessageType::FindNode: return os << "FindNode";
    case MessageType::Ping: return os << "Ping";
  }
  // Reached only by a value outside the named ones; with no default in the switch, the compiler
  // can warn when an enumerator is added and not handled.
  return os << "Unknown";
}

std::ostream& operator<<(std::ostream& os, ConnectionType t) {
  switch (t) {
    case ConnectionType::NotConnected: return os << "NotConnected";
    case ConnectionType::Connected: return os << "Connected";
    case ConnectionType::CanConnect: return os << "CanConnect";
    case ConnectionType::CannotConnect: return os << "CannotConnect";
  }
  return os << "Unknown";
}

std::ostream& operator<<(std::ostream& os, const KadPeer& p) {
  os << "KadPeer { id: " << p.id << ", addrs: ";
  print_list(os, p.addrs);
  return os << ", connection: " << p.connection << " }";
}

std::ostream& operator<<(std::ostream& os, const Record& r) {
  os << "Record { key: ";
  print_bytes(os, r.key);
  os << ", value: ";
  print_bytes(os, r.value);
  os << ", time_received: ";
  write_quoted(os, r.time_received);
  return os << " }";
}

std::ostream& operator<<(std::ostream& os, const Message& m) {
  os << "Message { type: " << m.type << ", key: ";
  print_bytes(os, m.key);
  os << ", record: ";
  if (m.record) os << "Some(" << *m.record << ")";
  else os << "None";
  os << ", closer_peers: ";
  print_list(os, m.closer_peers);
  os << ", provider_peers: ";
  print_list(os, m.provider_peers);
  return os << " }";
}

// The type is written even when it is zero, unlike the empty key and the absent record, which are
// left out. Peer lists are written in full, so a list longer than kMaxPeersPerList is cut by
// decode at the other end.
Bytes encode(const Message& m) {
  pb::Writer w;
  w.varint_field(1, static_cast<uint64_t>(m.type));
  if (!m.key.empty()) w.bytes_field(2, m.key);
  if (m.record) w.bytes_field(3, encode_record(*m.record));
  for (const auto& p : m.closer_peers) w.bytes_field(8, encode_peer(p));
  for (const auto& p : m.provider_peers) w.bytes_field(9, encode_peer(p));
  return w.take();
}

Result<Message> decode(BytesView in) {
  // Checked before parsing, so an oversized input costs no allocation.
  if (in.size() > kMaxMessageBytes) return fail(Errc::Oversized, "kad message");
  pb::Reader r(in);
  Message m;
  bool typed = false;
  for (;;) {
    auto f = r.next();
    if (!f) return libp2p::unexpected(f.error());
    if (!*f) break;
    const auto& fld = **f;
    switch (fld.number) {
      case 1:
        // Unlike a peer's connection value, an unknown type is fatal: 6 gives Malformed, because
        // the message could not be acted on.
        if (fld.wire_type != 0 || fld.varint > 5) return fail(Errc::Malformed, "kad message type");
        m.type = static_cast<MessageType>(fld.varint);
        typed = true;
        break;
      case 2:
        if (fld.wire_type != 2) return fail(Errc::Malformed, "kad key");
        m.key.assign(fld.bytes.begin(), fld.bytes.end());
        break;
      case 3: {
        if (fld.wire_type != 2) return fail(Errc::Malformed, "kad record");
        auto rec = decode_record(fld.bytes);
        if (!rec) return libp2p::unexpected(rec.error());
        m.record = std::move(*rec);
        break;
      }
      case 8:
      case 9: {
        if (fld.wire_type != 2) return fail(Errc::Malformed, "kad peer");
        // Fields 8 and 9 have the same layout and differ only in the list they fill; each list has
        // its own limit.
        auto& list = fld.number == 8 ? m.closer_peers : m.provider_peers;
        auto p = decode_peer(fld.bytes);
        if (!p) return libp2p::unexpected(p.error());
        // The peer is decoded before the limit is looked at, so malformed bytes fail the message
        // even when the list is already full. An empty optional means no valid id and is skipped.
        if (*p && list.size() < kMaxPeersPerList) list.push_back(std::move(**p));
        break;
      }
      default:
        break;  // clusterLevelRaw and unknown fields
    }
  }
  // proto3 leaves a zero type out: PUT_VALUE is then implied.
  if (!typed) m.type = MessageType::PutValue;
  return m;
}

}  // namespace libp2p::kad
