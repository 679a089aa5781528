/*
 * Converts the AutoNAT messages to and from protobuf bytes; the length prefix on the stream is
 * left to the callers. The four messages of a dial request exchange travel inside a wrapper whose
 * field number tells the kind, while the dial-back and its response are encoded bare. Decoders
 * walk the fields through each_field, skip unknown field numbers and reject a known field with the
 * wrong wire type. Range checks that depend on the request, such as address indexes, are left to
 * the caller.
 */
#include "libp2p/protocol/autonat/message.hpp"

namespace libp2p::autonat {

namespace {

// Assembles the value little-endian, as protobuf stores it: bytes 1, 2 and then zeros give 1 + 2 *
// 256 = 513. A view shorter than eight bytes leaves the upper bytes zero.
uint64_t fixed64(BytesView b) {
  uint64_t v = 0;
  for (size_t i = 0; i < 8 && i < b.size(); ++i) v |= static_cast<uint64_t>(b[i]) << (8 * i);
  return v;
}

// Reads every field of `in` through `on` (number, field); malformed protobuf is an error.
template <class F>
Result<void> each_field(BytesView in, F&& on) {
  // The bound applies before any parsing, to nested messages as well as to the outer one.
  if (in.size() > kMaxMessageBytes) return fail(Errc::Oversized, "autonat message");
  return pb::for_each_field(in, std::forward<F>(on));
}

Result<void> wrong(const char* what) { return fail(Errc::Malformed, std::string("autonat ") + what); }

Result<DialRequest> decode_dial_request(BytesView in) {
  DialRequest m;
  auto ok = each_field(in, [&](const pb::Field& f) -> Result<void> {
    if (f.number == 1) {
      if (f.wire_type != 2) return wrong("address");
      // Addresses beyond the bound are ignored rather than refused, so the list cannot grow past
      // it.
      if (m.addrs.size() >= kMaxDialRequestAddrs) return {};
      if (auto a = Multiaddr::from_bytes(f.bytes)) m.addrs.push_back(std::move(*a));
    } else if (f.number == 2) {
      if (f.wire_type != 1) return wrong("nonce");
      m.nonce = fixed64(f.bytes);
    }
    return {};
  });
  if (!ok) return libp2p::unexpected(ok.error());
  return m;
}

Result<DialResponse> decode_dial_response(BytesView in) {
  DialResponse m;
  auto ok = each_field(in, [&](const pb::Field& f) -> Result<void> {
    if (f.number < 1 || f.number > 3) return {};
    // A larger value is refused because the cast would cut it down: 4294967297 would turn into 1
    // and pass for a valid index or status.
    if (f.wire_type != 0 || f.varint > 0xffffffffu) return wrong("dial response field");
    auto v = static_cast<uint32_t>(f.varint);
    // The number is not checked against the enum. Unnamed values survive decoding, so code that
    // switches on a status needs a default case.
    if (f.number == 1) m.status = static_cast<ResponseStatus>(v);
    else if (f.number == 2) m.addr_idx = v;
    else m.dial_status = static_cast<DialStatus>(v);
    return {};
  });
  if (!ok) return libp2p::unexpected(ok.error());
  return m;
}

Result<DialDataRequest> decode_dial_data_request(BytesView in) {
  DialDataRequest m;
  auto ok = each_field(in, [&](const pb::Field& f) -> Result<void> {
    if (f.number != 1 && f.number != 2) return {};
    if (f.wire_type != 0) return wrong("dial data request field");
    if (f.number == 1) {
      if (f.varint > 0xffffffffu) return wrong("address index");
      m.addr_idx = static_cast<uint32_t>(f.varint);
    } else {
      // Takes the full 64-bit range; the client compares it with its own data limit before sending
      // anything.
      m.num_bytes = f.varint;
    }
    return {};
  });
  if (!ok) return libp2p::unexpected(ok.error());
  return m;
}

Result<DialDataResponse> decode_dial_data_response(BytesView in) {
  DialDataResponse m;
  auto ok = each_field(in, [&](const pb::Field& f) -> Result<void> {
    if (f.number != 1) return {};
    if (f.wire_type != 2) return wrong("dial data");
    // Copies out of the input view, so the message does not depend on the buffer it was read from.
    // A repeated field replaces the earlier data.
    m.data.assign(f.bytes.begin(), f.bytes.end());
    return {};
  });
  if (!ok) return libp2p::unexpected(ok.error());
  return m;
}

}  // namespace

std::ostream& operator<<(std::ostream& os, DialStatus s) {
  switch (s) {
    case DialStatus::Unused: return os << "Unused";
    case DialStatus::DialError: return os << "DialError";
    case DialStatus::DialBackError: return os << "DialBackError";
    case DialStatus::Ok: return os << "Ok";
  }
  // Reached for numbers without a name, which the decoder lets through; a value of 7 prints as
  // Unknown(7).
  return os << "Unknown(" << static_cast<uint32_t>(s) << ")";
}

std::ostream& operator<<(std::ostream& os, ResponseStatus s) {
  switch (s) {
    case ResponseStatus::InternalError: return os << "InternalError";
    case ResponseStatus::RequestRejected: return os << "RequestRejected";
    case ResponseStatus::DialRefused: return os << "DialRefused";
    case ResponseStatus::Ok: return os << "Ok";
  }
  return os << "Unknown(" << static_cast<uint32_t>(s) << ")";
}

Bytes encode(const Message& m) {
  pb::Writer inner;
  // The position in the variant decides the wrapper's field number, so the first alternative is
  // written as field 1. Reordering the variant would change the wire format and break the match
  // with the cases in decode_message.
  uint32_t field = static_cast<uint32_t>(m.index()) + 1;
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, DialRequest>) {
          // A repeated field: one record per address, in list order, which is the order the
          // server's address index counts in.
          for (const auto& a : v.addrs) inner.bytes_field(1, a.to_bytes());
          inner.fixed64_field(2, v.nonce);
        } else if constexpr (std::is_same_v<T, DialResponse>) {
          inner.varint_field(1, static_cast<uint32_t>(v.status));
          inner.varint_field(2, v.addr_idx);
          inner.varint_field(3, static_cast<uint32_t>(v.dial_status));
        } else if constexpr (std::is_same_v<T, DialDataRequest>) {
          inner.varint_field(1, v.addr_idx);
          inner.varint_field(2, v.num_bytes);
        } else {
          inner.bytes_field(1, v.data);
        }
      },
      m);
  pb::Writer w;
  // The inner message must be complete before it is wrapped, because it is written as one
  // length-delimited field.
  w.bytes_field(field, inner.bytes());
  return w.take();
}

Result<Message> decode_message(BytesView in) {
  std::optional<Message> out;
  auto ok = each_field(in, [&](const pb::Field& f) -> Result<void> {
    // Other field numbers are skipped, so a message made up only of those ends in the error for a
    // missing kind.
    if (f.number < 1 || f.number > 4) return {};
    if (f.wire_type != 2) return wrong("message kind");
    // In a oneof the last kind present wins.
    switch (f.number) {
      case 1: {
        auto v = decode_dial_request(f.bytes);
        if (!v) return libp2p::unexpected(v.error());
        out = std::move(*v);
        break;
      }
      case 2: {
        auto v = decode_dial_response(f.bytes);
        if (!v) return libp2p::unexpected(v.error());
        out = *v;
        break;
      }
      case 3: {
        auto v = decode_dial_data_request(f.bytes);
        if (!v) return libp2p::unexpected(v.error());
        out = *v;
        break;
      }
      default: {
        auto v = decode_dial_data_response(f.bytes);
        if (!v) return libp2p::unexpected(v.error());
        out = std::move(*v);
        break;
      }
    }
    return {};
  });
  if (!ok) return libp2p::unexpected(ok.error());
  if (!out) return fail(Errc::Malformed, "autonat message without a kind");
  return std::move(*out);
}

// Written without the kind wrapper, so it must be read with decode_dial_back, not decode_message.
Bytes encode(const DialBack& m) {
  pb::Writer w;
  w.fixed64_field(1, m.nonce);
  return w.take();
}

Result<DialBack> decode_dial_back(BytesView in) {
  DialBack m;
  auto ok = each_field(in, [&](const pb::Field& f) -> Result<void> {
    if (f.number != 1) return {};
    if (f.wire_type != 1) return wrong("dial-back nonce");
    m.nonce = fixed64(f.bytes);
    return {};
  });
  if (!ok) return libp2p::unexpected(ok.error());
  return m;
}

Bytes encode(const DialBackResponse&) {
  pb::Writer w;
  // Zero is the one status that decode_dial_back_response accepts.
  w.varint_field(1, 0);
  return w.take();
}

Result<DialBackResponse> decode_dial_back_response(BytesView in) {
  // Starts as true so that a missing status counts as success: protobuf encoders may leave out a
  // zero value, and an empty body is then a valid response.
  bool ok_status = true;
  auto ok = each_field(in, [&](const pb::Field& f) -> Result<void> {
    if (f.number != 1) return {};
    if (f.wire_type != 0) return wrong("dial-back status");
    // If the field occurs more than once the last value decides, and it is judged only after the
    // whole input has parsed.
    ok_status = f.varint == 0;
    return {};
  });
  if (!ok) return libp2p::unexpected(ok.error());
  if (!ok_status) return fail(Errc::Malformed, "autonat dial-back status");
  return DialBackResponse{};
}

}  // namespace libp2p::autonat
