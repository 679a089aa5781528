/*
 * Converts between the big-endian bytes of a yamux frame header and the Header struct.
 * parse_header checks version, type, flags and stream id as it reads; append_header writes the
 * same layout unchecked.
 */
#include "libp2p/muxer/yamux/frame.hpp"

namespace libp2p::yamux {

Result<Header> parse_header(BytesView in) {
  if (in.size() != kHeaderSize) return fail(Errc::Truncated, "yamux header");
  if (in[0] != 0) return fail(Errc::Malformed, "yamux version " + std::to_string(in[0]));
  if (in[1] > 3) return fail(Errc::Malformed, "yamux frame type " + std::to_string(in[1]));
  Header h;
  h.type = static_cast<FrameType>(in[1]);
  h.flags = static_cast<uint16_t>((in[2] << 8) | in[3]);
  // The casts to uint32_t matter: a plain uint8_t promotes to int, where a top byte of 128 or more
  // would reach the sign bit. Bytes 0, 0, 1, 2 give stream 258.
  h.stream_id = (uint32_t{in[4]} << 24) | (uint32_t{in[5]} << 16) | (uint32_t{in[6]} << 8) | in[7];
  h.length = (uint32_t{in[8]} << 24) | (uint32_t{in[9]} << 16) | (uint32_t{in[10]} << 8) | in[11];
  if (h.flags & ~uint16_t{kSyn | kAck | kFin | kRst}) return fail(Errc::Malformed, "yamux flags");
  bool session_frame = h.type == FrameType::Ping || h.type == FrameType::GoAway;
  // Stream id 0 belongs to Ping and GoAway alone. A Ping on stream 3 gives true != false and a
  // Data frame on stream 0 gives false != true, so both are refused.
  if (session_frame != (h.stream_id == 0)) return fail(Errc::Malformed, "yamux stream id 0 misuse");
  return h;
}

void append_header(Bytes& out, const Header& h) {
  uint8_t b[kHeaderSize] = {0,
                            static_cast<uint8_t>(h.type),
                            static_cast<uint8_t>(h.flags >> 8),
                            static_cast<uint8_t>(h.flags),
                            static_cast<uint8_t>(h.stream_id >> 24),
                            static_cast<uint8_t>(h.stream_id >> 16),
                            static_cast<uint8_t>(h.stream_id >> 8),
                            static_cast<uint8_t>(h.stream_id),
                            static_cast<uint8_t>(h.length >> 24),
                            static_cast<uint8_t>(h.length >> 16),
                            static_cast<uint8_t>(h.length >> 8),
                            static_cast<uint8_t>(h.length)};
  out.insert(out.end(), b, b + kHeaderSize);
}

std::ostream& operator<<(std::ostream& os, const Header& h) {
  static constexpr const char* kTypes[] = {"Data", "WindowUpdate", "Ping", "GoAway"};
  // The mask keeps the index inside the four names even if a type was set outside that range.
  return os << "Header { type: " << kTypes[static_cast<int>(h.type) & 3] << ", flags: " << h.flags
            << ", stream_id: " << h.stream_id << ", length: " << h.length << " }";
}

}  // namespace libp2p::yamux
