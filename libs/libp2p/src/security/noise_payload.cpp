/*
 * Converts the identity payload of a Noise handshake to protobuf bytes and back. Both directions
 * share the field numbers: 1 for the key, 2 for the signature, 4 for a nested message whose field
 * 2 repeats per muxer name.
 */
#include "libp2p/security/noise_payload.hpp"

namespace libp2p::noise {

Bytes encode_payload(const HandshakePayload& p) {
  pb::Writer w;
  w.bytes_field(1, p.identity_key);
  w.bytes_field(2, p.identity_sig);
  if (!p.stream_muxers.empty()) {
    pb::Writer ext;
    for (auto& m : p.stream_muxers) ext.string_field(2, m);
    w.bytes_field(4, ext.bytes());
  }
  return w.take();
}

Result<HandshakePayload> decode_payload(BytesView in) {
  constexpr size_t kMaxMuxers = 16;
  HandshakePayload p;
  pb::Reader r(in);
  for (;;) {
    auto f = r.next();
    if (!f) return libp2p::unexpected(f.error());
    if (!*f) break;
    auto& fld = **f;
    if (fld.number == 1 && fld.wire_type == 2) p.identity_key.assign(fld.bytes.begin(), fld.bytes.end());
    else if (fld.number == 2 && fld.wire_type == 2) p.identity_sig.assign(fld.bytes.begin(), fld.bytes.end());
    else if (fld.number == 4 && fld.wire_type == 2) {
      pb::Reader er(fld.bytes);
      for (;;) {
        auto e = er.next();
        if (!e) return libp2p::unexpected(e.error());
        if (!*e) break;
        if ((*e)->number == 2 && (*e)->wire_type == 2) {
          // Tested before the append, so a 16th name passes and a 17th fails the payload; names
          // from repeated extension fields add up.
          if (p.stream_muxers.size() >= kMaxMuxers) return fail(Errc::Oversized, "stream muxer list");
          p.stream_muxers.emplace_back((*e)->bytes.begin(), (*e)->bytes.end());
        }
      }
    } else if (fld.wire_type != 0 && fld.wire_type != 2) {
      // Unknown fields of wire type 0 or 2 are skipped for compatibility; other wire types end the
      // decode.
      return fail(Errc::Malformed, "noise payload field");
    }
  }
  // Checks presence alone; the signature is not verified here.
  if (p.identity_key.empty() || p.identity_sig.empty()) return fail(Errc::HandshakeFailed, "payload lacks identity");
  return p;
}

}  // namespace libp2p::noise
