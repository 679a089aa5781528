/*
 * Converts the relay's hop and stop messages between protobuf bytes and structs, and prints
 * statuses and limits as text. Both decoders run through one template, decode_message, which is
 * given the field numbers that differ between the two kinds and hands nested messages to decoders
 * of their own. Field numbers without a branch are ignored, while a known field with the wrong
 * wire type fails the whole message. The encoders write the same numbers by hand, so a changed
 * number must be changed on both sides.
 */
#include "libp2p/protocol/relay/message.hpp"

namespace libp2p::relay {

namespace {

// The size check comes before parsing and applies again to each nested message, since the nested
// decoders also read through this function.
template <class F>
Result<void> each_field(BytesView in, F&& on) {
  if (in.size() > kMaxMessageBytes) return fail(Errc::Oversized, "relay message");
  return pb::for_each_field(in, std::forward<F>(on));
}

// Yields the error as an unexpected value, which converts to whatever Result the caller returns;
// wrong("voucher") reads "relay voucher".
libp2p::unexpected<Error> wrong(const char* what) { return fail(Errc::Malformed, std::string("relay ") + what); }

// The id is required and must parse, but addresses are best effort: one that does not parse is
// skipped, and those after the first kMaxAddrs are ignored without an error.
Result<Peer> decode_peer(BytesView in) {
  std::optional<PeerId> id;
  std::vector<Multiaddr> addrs;
  auto ok = each_field(in, [&](const pb::Field& f) -> Result<void> {
    if (f.number == 1) {
      if (f.wire_type != 2) return wrong("peer id");
      auto p = PeerId::from_bytes(f.bytes);
      if (!p) return wrong("peer id");
      // A repeated id field replaces the earlier one, so the last id wins.
      id = std::move(*p);
    } else if (f.number == 2) {
      if (f.wire_type != 2) return wrong("peer address");
      // This comes after the wire type check, so a badly typed address field fails the peer even
      // when the list is already full.
      if (addrs.size() >= kMaxAddrs) return {};
      if (auto a = Multiaddr::from_bytes(f.bytes)) addrs.push_back(std::move(*a));
    }
    return {};
  });
  if (!ok) return libp2p::unexpected(ok.error());
  if (!id) return wrong("peer without an id");
  return Peer{std::move(*id), std::move(addrs)};
}

// No field is required here: a missing expiry leaves the struct's default, and a missing voucher
// leaves the voucher as constructed. Addresses follow the same skip and cap rules as in
// decode_peer.
Result<Reservation> decode_reservation(BytesView in) {
  Reservation m;
  auto ok = each_field(in, [&](const pb::Field& f) -> Result<void> {
    if (f.number == 1) {
      if (f.wire_type != 0) return wrong("reservation expiry");
      m.expire = f.varint;
    } else if (f.number == 2) {
      if (f.wire_type != 2) return wrong("reservation address");
      if (m.addrs.size() >= kMaxAddrs) return {};
      if (auto a = Multiaddr::from_bytes(f.bytes)) m.addrs.push_back(std::move(*a));
    } else if (f.number == 3) {
      if (f.wire_type != 2) return wrong("voucher");
      // The field's bytes are copied so that the voucher does not depend on the input buffer.
      m.voucher = Bytes(f.bytes.begin(), f.bytes.end());
    }
    return {};
  });
  if (!ok) return libp2p::unexpected(ok.error());
  return m;
}

Result<Limit> decode_limit(BytesView in) {
  Limit m;
  auto ok = each_field(in, [&](const pb::Field& f) -> Result<void> {
    // Other field numbers leave before the wire type check, so an unknown field of a different
    // type does not fail the limit.
    if (f.number != 1 && f.number != 2) return {};
    if (f.wire_type != 0) return wrong("limit field");
    if (f.number == 1) {
      // Without this check the cast would wrap: 0x100000000 would become a duration of 0.
      if (f.varint > 0xffffffffu) return wrong("limit duration");
      m.duration = static_cast<uint32_t>(f.varint);
    } else {
      m.data = f.varint;
    }
    return {};
  });
  if (!ok) return libp2p::unexpected(ok.error());
  return m;
}

// The listed codes must match the enumerators of Status. Any other varint, such as 205, decodes to
// Unused rather than failing the message.
Result<Status> decode_status(const pb::Field& f) {
  if (f.wire_type != 0) return libp2p::unexpected(Error{Errc::Malformed, "relay status"});
  switch (f.varint) {
    case 0: case 100: case 200: case 201: case 202: case 203: case 204: case 400: case 401:
      return static_cast<Status>(f.varint);
    default:
      // An unknown code still says "not OK"; keep it apart from every known one.
      return Status::Unused;
  }
}

// The nested message is built in a writer of its own because bytes_field takes the finished bytes.
void write_peer(pb::Writer& w, uint32_t field, const Peer& p) {
  pb::Writer inner;
  inner.bytes_field(1, p.id.bytes());
  for (const auto& a : p.addrs) inner.bytes_field(2, a.to_bytes());
  w.bytes_field(field, inner.bytes());
}

// The conditions test presence, not value, so a duration of 0 is still handed to the writer while
// an absent one is left out.
void write_limit(pb::Writer& w, uint32_t field, const Limit& l) {
  pb::Writer inner;
  if (l.duration) inner.varint_field(1, *l.duration);
  if (l.data) inner.varint_field(2, *l.data);
  w.bytes_field(field, inner.bytes());
}

// Reads the fields shared by both messages; `peer_f`, `limit_f`, `status_f` are their numbers.
template <class M, class TypeCheck>
Result<M> decode_message(BytesView in, uint32_t peer_f, uint32_t limit_f, uint32_t status_f, uint32_t reservation_f,
                         TypeCheck&& type_ok, Reservation* reservation_out, bool* has_reservation) {
  // The reservation goes out through pointers, so M needs no such member; has_reservation must be
  // valid whenever reservation_out is. A repeated nested field replaces the earlier value whole
  // instead of merging with it.
  M m;
  bool has_type = false;
  auto ok = each_field(in, [&](const pb::Field& f) -> Result<void> {
    if (f.number == 1) {
      // type_ok runs before the cast below, so only numbers the message kind accepts become a
      // Type.
      if (f.wire_type != 0 || !type_ok(f.varint)) return wrong("message type");
      m.type = static_cast<typename M::Type>(f.varint);
      has_type = true;
    } else if (f.number == peer_f) {
      if (f.wire_type != 2) return wrong("peer");
      auto p = decode_peer(f.bytes);
      if (!p) return libp2p::unexpected(p.error());
      m.peer = std::move(*p);
    } else if (f.number == limit_f) {
      if (f.wire_type != 2) return wrong("limit");
      auto l = decode_limit(f.bytes);
      if (!l) return libp2p::unexpected(l.error());
      m.limit = *l;
    } else if (f.number == status_f) {
      auto s = decode_status(f);
      if (!s) return libp2p::unexpected(s.error());
      m.status = *s;
    } else if (reservation_out && f.number == reservation_f) {
      if (f.wire_type != 2) return wrong("reservation");
      auto r = decode_reservation(f.bytes);
      if (!r) return libp2p::unexpected(r.error());
      *reservation_out = std::move(*r);
      *has_reservation = true;
    }
    return {};
  });
  if (!ok) return libp2p::unexpected(ok.error());
  // The type is tracked by a flag because the default in m.type cannot show whether the field was
  // there.
  if (!has_type) return wrong("message without a type");
  return m;
}

}  // namespace

std::ostream& operator<<(std::ostream& os, Status s) {
  switch (s) {
    case Status::Unused: return os << "Unused";
    case Status::Ok: return os << "Ok";
    case Status::ReservationRefused: return os << "ReservationRefused";
    case Status::ResourceLimitExceeded: return os << "ResourceLimitExceeded";
    case Status::PermissionDenied: return os << "PermissionDenied";
    case Status::ConnectionFailed: return os << "ConnectionFailed";
    case Status::NoReservation: return os << "NoReservation";
    case Status::MalformedMessage: return os << "MalformedMessage";
    case Status::UnexpectedMessage: return os << "UnexpectedMessage";
  }
  // Reached only by a value that has no enumerator, since each case above returns.
  return os << "Unknown(" << static_cast<uint32_t>(s) << ")";
}

// Prints for example "Limit { duration: Some(120), data: None }".
std::ostream& operator<<(std::ostream& os, const Limit& l) {
  os << "Limit { duration: ";
  if (l.duration) os << "Some(" << *l.duration << ")";
  else os << "None";
  os << ", data: ";
  if (l.data) os << "Some(" << *l.data << ")";
  else os << "None";
  return os << " }";
}

// Absent optional parts are left out. The numbers 2, 3, 4 and 5 for peer, reservation, limit and
// status must agree with the arguments in decode_hop.
Bytes encode(const HopMessage& m) {
  pb::Writer w;
  w.varint_field(1, static_cast<uint32_t>(m.type));
  if (m.peer) write_peer(w, 2, *m.peer);
  if (m.reservation) {
    pb::Writer r;
    r.varint_field(1, m.reservation->expire);
    for (const auto& a : m.reservation->addrs) r.bytes_field(2, a.to_bytes());
    if (m.reservation->voucher) r.bytes_field(3, *m.reservation->voucher);
    w.bytes_field(3, r.bytes());
  }
  if (m.limit) write_limit(w, 4, *m.limit);
  if (m.status) w.varint_field(5, static_cast<uint32_t>(*m.status));
  return w.take();
}

Result<HopMessage> decode_hop(BytesView in) {
  Reservation reservation;
  bool has_reservation = false;
  // The numbers are those of peer, limit, status and reservation, in that order; types 0 to 2 are
  // accepted.
  auto m = decode_message<HopMessage>(
      in, 2, 4, 5, 3, [](uint64_t t) { return t <= 2; }, &reservation, &has_reservation);
  if (m && has_reservation) m->reservation = std::move(reservation);
  return m;
}

// A stop message has no reservation, so limit and status sit at 3 and 4 here, not at 4 and 5 as in
// a hop message.
Bytes encode(const StopMessage& m) {
  pb::Writer w;
  w.varint_field(1, static_cast<uint32_t>(m.type));
  if (m.peer) write_peer(w, 2, *m.peer);
  if (m.limit) write_limit(w, 3, *m.limit);
  if (m.status) w.varint_field(4, static_cast<uint32_t>(*m.status));
  return w.take();
}

Result<StopMessage> decode_stop(BytesView in) {
  // The null reservation pointer switches that branch off, so the 0 passed as its field number is
  // never compared.
  return decode_message<StopMessage>(
      in, 2, 3, 4, 0, [](uint64_t t) { return t <= 1; }, nullptr, nullptr);
}

}  // namespace libp2p::relay
