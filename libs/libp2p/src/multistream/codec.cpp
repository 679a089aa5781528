/*
 * Frames multistream messages as a varint length, the text and a closing newline, and checks that
 * newline when unpacking a body.
 */
#include "libp2p/multistream/codec.hpp"

namespace libp2p::multistream {

Bytes encode(std::string_view msg) {
  // The length counts the newline, so a two-byte msg gets length 3.
  Bytes out = varint::encode(msg.size() + 1);
  out.insert(out.end(), msg.begin(), msg.end());
  out.push_back('\n');
  return out;
}

Result<std::string> decode_body(BytesView body) {
  if (body.empty() || body.back() != '\n') return fail(Errc::Malformed, "multistream message without newline");
  std::string s(body.begin(), body.end() - 1);
  if (s.find('\n') != std::string::npos) return fail(Errc::Malformed, "multistream message with inner newline");
  return s;
}

}  // namespace libp2p::multistream
