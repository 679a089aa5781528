// Yamux frame header: version (0), type, flags, stream id and length, 12 bytes big-endian.
#pragma once

#include <ostream>

#include "libp2p/core/codec.hpp"

namespace libp2p::yamux {

constexpr uint32_t kInitialWindow = 256 * 1024;
constexpr size_t kHeaderSize = 12;

enum class FrameType : uint8_t { Data = 0, WindowUpdate = 1, Ping = 2, GoAway = 3 };
enum Flags : uint16_t { kSyn = 1, kAck = 2, kFin = 4, kRst = 8 };
enum GoAwayCode : uint32_t { kNormal = 0, kProtocolError = 1, kInternalError = 2 };

struct Header {
  FrameType type = FrameType::Data;
  uint16_t flags = 0;
  uint32_t stream_id = 0;
  uint32_t length = 0;
};
Result<Header> parse_header(BytesView in);  // exactly 12 bytes; version must be 0
void append_header(Bytes& out, const Header& h);
std::ostream& operator<<(std::ostream& os, const Header& h);

}  // namespace libp2p::yamux
