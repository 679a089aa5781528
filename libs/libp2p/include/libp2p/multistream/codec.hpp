// multistream-select 1.0 message codec: uvarint length, text, "\n".
#pragma once

#include <string>

#include "libp2p/core/codec.hpp"

namespace libp2p::multistream {

constexpr std::string_view kHeader = "/multistream/1.0.0";
constexpr std::string_view kNa = "na";
constexpr size_t kMaxMessage = 1024;   // protocol ids are short; anything longer is refused
constexpr size_t kMaxProposals = 64;   // per negotiation, as listener

Bytes encode(std::string_view msg);
// Checks one message body (without its length prefix): ends with "\n", no other newline.
Result<std::string> decode_body(BytesView body);

}  // namespace libp2p::multistream
