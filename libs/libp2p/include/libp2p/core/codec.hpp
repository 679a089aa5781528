// Byte codecs shared by every layer: unsigned varints (multiformats unsigned-varint, minimal
// encoding, at most 9 bytes), a minimal Protocol Buffers reader/writer, base58btc and base32.
// Decoders refuse truncated, over-long and non-minimal input rather than guessing.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "libp2p/core/error.hpp"

namespace libp2p {

using Bytes = std::vector<uint8_t>;
using BytesView = std::span<const uint8_t>;

inline BytesView as_bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

namespace varint {
constexpr size_t kMaxBytes = 9;  // 63 bits, as the unsigned-varint spec allows
void append(Bytes& out, uint64_t value);
Bytes encode(uint64_t value);
// Decodes from the front of `in`; on success advances `in` past the varint.
Result<uint64_t> decode(BytesView& in);
}  // namespace varint

// Protocol Buffers wire format, just what our messages need: varint (0) and length-delimited (2)
// fields; fixed 32/64 fields of unknown numbers are skipped. Groups are refused.
namespace pb {

class Writer {
 public:
  void varint_field(uint32_t field, uint64_t v);
  void bytes_field(uint32_t field, BytesView v);
  void fixed64_field(uint32_t field, uint64_t v);
  void string_field(uint32_t field, std::string_view v) { bytes_field(field, as_bytes(v)); }
  const Bytes& bytes() const { return out_; }
  Bytes take() { return std::move(out_); }

 private:
  Bytes out_;
};

struct Field {
  uint32_t number = 0;
  uint32_t wire_type = 0;
  uint64_t varint = 0;   // wire type 0
  BytesView bytes;       // wire type 2; the little-endian value of wire types 1 and 5
};

class Reader {
 public:
  explicit Reader(BytesView in) : in_(in) {}
  // Next field, std::nullopt at the end of input, or an error for malformed input.
  Result<std::optional<Field>> next();

 private:
  BytesView in_;
};

// Passes every field of `in` to `on` (which answers Result<void>) in order; malformed input or
// the first error `on` answers ends the walk with that error.
template <class F>
Result<void> for_each_field(BytesView in, F&& on) {
  Reader r(in);
  for (;;) {
    auto f = r.next();
    if (!f) return libp2p::unexpected(f.error());
    if (!*f) return {};
    if (auto ok = on(**f); !ok) return ok;
  }
}

}  // namespace pb

// The items of a comma-separated setting, without the spaces around them; empty items are left out.
std::vector<std::string_view> comma_separated_items(std::string_view text);

std::string base58btc_encode(BytesView in);
Result<Bytes> base58btc_decode(std::string_view in);
// RFC 4648 base32, lower case, no padding (multibase 'b').
std::string base32_encode(BytesView in);
Result<Bytes> base32_decode(std::string_view in);

std::string hex(BytesView in);

}  // namespace libp2p
