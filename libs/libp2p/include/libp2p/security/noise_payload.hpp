// The libp2p Noise handshake payload: identity key (PublicKey protobuf), its signature of the
// static key, and extensions (field 4) with the stream muxers (field 2).
#pragma once

#include <string>
#include <vector>

#include "libp2p/core/codec.hpp"

namespace libp2p::noise {

struct HandshakePayload {
  Bytes identity_key;  // PublicKey protobuf
  Bytes identity_sig;
  std::vector<std::string> stream_muxers;
};
Bytes encode_payload(const HandshakePayload& p);
Result<HandshakePayload> decode_payload(BytesView in);

}  // namespace libp2p::noise
