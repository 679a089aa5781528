// A strict check of a Protocol Buffers encoding against a message descriptor.
//
// protobuf-cpp's parser accepts a known field sent with the wrong wire type (it treats it as an
// unknown field), so a request could silently lose a field. Every request passes this check
// before the parser sees it. The check guarantees, for the message and every nested message:
// each key has a field number of 1 to 2^29-1 and a wire type of 0 to 5; a known field has the
// wire type of its declared type (or LEN for a packed repeated scalar); varints end within ten
// bytes; lengths and fixed-width values stay inside their enclosing message; string fields hold
// valid UTF-8; groups of unknown fields are closed by their own end tag; nesting is bounded.
// Unknown fields that pass are left for the parser to keep or discard.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/descriptor.h>

namespace dropnote::api_server {

// Messages and groups nest at most this deep, counting the outermost message as 1.
inline constexpr int kMaxDecodeNesting = 100;

struct DecodeFault {
  // The enclosing fields, innermost first, as "Message.field".
  std::vector<std::string> path;
  std::string description;

  // "failed to decode Protobuf message: " then each step and ": ", then the description.
  std::string display() const;
};

std::expected<void, DecodeFault> check_encoding(std::string_view bytes, const google::protobuf::Descriptor& type);

}  // namespace dropnote::api_server
