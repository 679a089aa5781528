/*
 * Converts identify messages between IdentifyInfo and protobuf bytes, prints them, and folds a
 * pushed update into what is already held. Decoding sets has_listen_addrs and has_protocols when
 * their fields appear, and merge relies on those flags to tell a list that was sent from one that
 * was left out. Encoding writes no flags, so an empty list is simply absent on the wire and leaves
 * the receiver's old list in place after a merge.
 */
#include "libp2p/protocol/identify.hpp"

namespace libp2p::identify {

namespace {
void print_text(std::ostream& os, const std::optional<std::string>& v) {
  if (!v) {
    os << "None";
    return;
  }
  os << "Some(";
  write_quoted(os, *v);
  os << ")";
}
}  // namespace

std::ostream& operator<<(std::ostream& os, const IdentifyInfo& info) {
  os << "IdentifyInfo { protocol_version: ";
  print_text(os, info.protocol_version);
  os << ", agent_version: ";
  print_text(os, info.agent_version);
  os << ", public_key: ";
  if (info.public_key) os << "Some(" << *info.public_key << ")";
  else os << "None";
  os << ", listen_addrs: [";
  for (size_t i = 0; i < info.listen_addrs.size(); ++i) os << (i ? ", " : "") << info.listen_addrs[i];
  os << "], protocols: [";
  for (size_t i = 0; i < info.protocols.size(); ++i) {
    if (i) os << ", ";
    write_quoted(os, info.protocols[i]);
  }
  os << "], observed_addr: ";
  if (info.observed_addr) os << "Some(" << *info.observed_addr << ")";
  else os << "None";
  return os << ", has_listen_addrs: " << (info.has_listen_addrs ? "true" : "false")
            << ", has_protocols: " << (info.has_protocols ? "true" : "false") << " }";
}

Bytes encode(const IdentifyInfo& info) {
  pb::Writer w;
  if (info.public_key) w.bytes_field(1, info.public_key->to_protobuf());
  for (auto& a : info.listen_addrs) w.bytes_field(2, a.to_bytes());
  for (auto& p : info.protocols) w.string_field(3, p);
  if (info.observed_addr) w.bytes_field(4, info.observed_addr->to_bytes());
  if (info.protocol_version) w.string_field(5, *info.protocol_version);
  if (info.agent_version) w.string_field(6, *info.agent_version);
  return w.take();
}

Result<IdentifyInfo> decode(BytesView in) {
  if (in.size() > kMaxMessage) return fail(Errc::Oversized, "identify message");
  IdentifyInfo info;
  pb::Reader r(in);
  for (;;) {
    auto f = r.next();
    if (!f) return libp2p::unexpected(f.error());
    if (!*f) break;
    auto& fld = **f;
    // The fields read here are length-delimited (wire type 2). Another wire type is an error for
    // numbers up to 8, while higher numbers are skipped, so that later additions to the message do
    // not break decoding.
    if (fld.wire_type != 2) {
      if (fld.number <= 8) return fail(Errc::Malformed, "identify field of the wrong wire type");
      continue;
    }
    std::string text(fld.bytes.begin(), fld.bytes.end());
    switch (fld.number) {
      case 1: {
        auto k = PublicKey::from_protobuf(fld.bytes);
        if (!k) return fail(Errc::Malformed, "identify public key: " + k.error().message());
        info.public_key = *k;
        break;
      }
      case 2: {
        // Set before parsing, so the field counts as sent even if its address is unreadable and
        // skipped. The cap counts stored addresses only.
        info.has_listen_addrs = true;
        if (info.listen_addrs.size() >= kMaxListenAddrs) return fail(Errc::Oversized, "identify listen addresses");
        if (auto a = Multiaddr::from_bytes(fld.bytes)) info.listen_addrs.push_back(std::move(*a));
        break;
      }
      case 3:
        info.has_protocols = true;
        if (info.protocols.size() >= kMaxProtocols) return fail(Errc::Oversized, "identify protocols");
        info.protocols.push_back(std::move(text));
        break;
      case 4:
        // A later readable value replaces an earlier one; an unreadable one leaves it as it was.
        if (auto a = Multiaddr::from_bytes(fld.bytes)) info.observed_addr = std::move(*a);
        break;
      case 5: info.protocol_version = std::move(text); break;
      case 6: info.agent_version = std::move(text); break;
      default: break;  // signedPeerRecord (8) and future fields
    }
  }
  return info;
}

// Lists are replaced whole, not joined: a base with addresses A and B merged with a push of C ends
// with C alone. Single values absent from the push keep their old content.
void merge(IdentifyInfo& base, const IdentifyInfo& push) {
  if (push.protocol_version) base.protocol_version = push.protocol_version;
  if (push.agent_version) base.agent_version = push.agent_version;
  if (push.public_key) base.public_key = push.public_key;
  if (push.has_listen_addrs) {
    base.listen_addrs = push.listen_addrs;
    base.has_listen_addrs = true;
  }
  if (push.has_protocols) {
    base.protocols = push.protocols;
    base.has_protocols = true;
  }
  if (push.observed_addr) base.observed_addr = push.observed_addr;
}

}  // namespace libp2p::identify
