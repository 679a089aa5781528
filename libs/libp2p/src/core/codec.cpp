/*
 * Converts between raw bytes and varints, protobuf fields, base58btc, base32 and hex, and splits
 * comma-separated lists. The varint decoder moves the caller's view past what it read, and the
 * protobuf Reader builds on that to walk a message field by field. Fields and list items are views
 * into the input, so the input must outlive them. Decoders report bad input as an error result.
 */
#include "libp2p/core/codec.hpp"

#include <algorithm>
#include <array>

namespace libp2p {

namespace varint {

// Writes 7 bits per byte, lowest group first, with the top bit set on every byte but the last: 300
// becomes 0xac 0x02.
void append(Bytes& out, uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<uint8_t>(value));
}

Bytes encode(uint64_t value) {
  Bytes b;
  append(b, value);
  return b;
}

// Moves the view on only on success; after an error it still points at the start of the varint.
Result<uint64_t> decode(BytesView& in) {
  uint64_t value = 0;
  for (size_t i = 0; i < kMaxBytes; ++i) {
    if (i >= in.size()) return fail(Errc::Truncated, "varint");
    uint8_t b = in[i];
    value |= static_cast<uint64_t>(b & 0x7f) << (7 * i);
    if ((b & 0x80) == 0) {
      // A final zero byte adds nothing: 0x80 0x00 would be a second spelling of 0. Refusing it
      // leaves one encoding per value.
      if (b == 0 && i > 0) return fail(Errc::Malformed, "varint not minimally encoded");
      in = in.subspan(i + 1);
      return value;
    }
  }
  return fail(Errc::Malformed, "varint longer than 9 bytes");
}

}  // namespace varint

namespace pb {

void Writer::varint_field(uint32_t field, uint64_t v) {
  varint::append(out_, (static_cast<uint64_t>(field) << 3) | 0);
  varint::append(out_, v);
}

void Writer::bytes_field(uint32_t field, BytesView v) {
  // The key is the field number shifted by 3 plus the wire type, so field 1 with type 2 gives
  // 0x0a.
  varint::append(out_, (static_cast<uint64_t>(field) << 3) | 2);
  varint::append(out_, v.size());
  out_.insert(out_.end(), v.begin(), v.end());
}

void Writer::fixed64_field(uint32_t field, uint64_t v) {
  varint::append(out_, (static_cast<uint64_t>(field) << 3) | 1);
  // Written lowest byte first, whatever the byte order of the host.
  for (int i = 0; i < 8; ++i) out_.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// An empty optional means a clean end of input, which differs from an error. Part of a field may
// already be consumed when an error is returned, so reading can't resume after one.
Result<std::optional<Field>> Reader::next() {
  if (in_.empty()) return std::optional<Field>{};
  auto key = varint::decode(in_);
  if (!key) return libp2p::unexpected(key.error());
  Field f;
  f.wire_type = static_cast<uint32_t>(*key & 7);
  uint64_t number = *key >> 3;
  // Protobuf field numbers end at 2^29 - 1; the check also makes the cast to 32 bits lossless.
  if (number == 0 || number > 0x1fffffff) return fail(Errc::Malformed, "protobuf field number");
  f.number = static_cast<uint32_t>(number);
  switch (f.wire_type) {
    case 0: {
      auto v = varint::decode(in_);
      if (!v) return libp2p::unexpected(v.error());
      f.varint = *v;
      break;
    }
    case 1:
      if (in_.size() < 8) return fail(Errc::Truncated, "protobuf fixed64");
      f.bytes = in_.first(8);
      in_ = in_.subspan(8);
      break;
    case 5:
      if (in_.size() < 4) return fail(Errc::Truncated, "protobuf fixed32");
      f.bytes = in_.first(4);
      in_ = in_.subspan(4);
      break;
    case 2: {
      auto len = varint::decode(in_);
      if (!len) return libp2p::unexpected(len.error());
      // Compared as 64 bits before the cast to size_t, so a huge length can't be cut down to a
      // small one.
      if (*len > in_.size()) return fail(Errc::Truncated, "protobuf length-delimited field");
      f.bytes = in_.first(static_cast<size_t>(*len));
      in_ = in_.subspan(static_cast<size_t>(*len));
      break;
    }
    default:
      return fail(Errc::Malformed, "protobuf wire type " + std::to_string(f.wire_type));
  }
  return std::optional<Field>{f};
}

}  // namespace pb

static constexpr char kB58[] = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

// Trims spaces, but not tabs, and drops blank items: " a, ,b" gives "a" and "b".
std::vector<std::string_view> comma_separated_items(std::string_view text) {
  std::vector<std::string_view> items;
  while (!text.empty()) {
    auto comma = text.find(',');
    auto item = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (!item.empty()) items.push_back(item);
  }
  return items;
}

// Treats the input as one big number and converts it to base 58. Leading zero bytes would vanish
// in that number, so each is written as a '1': the bytes 0x00 0x3a give "121", where "21" stands
// for 58.
std::string base58btc_encode(BytesView in) {
  size_t zeros = 0;
  while (zeros < in.size() && in[zeros] == 0) ++zeros;
  std::vector<uint8_t> digits;  // base58 digits, little-endian
  // One byte needs about 1.37 base58 digits, so 138/100 leaves enough room.
  digits.reserve(in.size() * 138 / 100 + 1);
  for (size_t i = zeros; i < in.size(); ++i) {
    uint32_t carry = in[i];
    for (auto& d : digits) {
      // Multiplies the number so far by 256 and adds the next byte, passing the carry upwards.
      carry += static_cast<uint32_t>(d) << 8;
      d = static_cast<uint8_t>(carry % 58);
      carry /= 58;
    }
    while (carry) {
      digits.push_back(static_cast<uint8_t>(carry % 58));
      carry /= 58;
    }
  }
  std::string s(zeros, '1');
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) s.push_back(kB58[*it]);
  return s;
}

Result<Bytes> base58btc_decode(std::string_view in) {
  constexpr size_t kMaxLen = 1024;  // far beyond any peer id or key we read
  // Each character walks over all bytes so far, so the work grows with the square of the length.
  if (in.size() > kMaxLen) return fail(Errc::Oversized, "base58 text");
  size_t zeros = 0;
  while (zeros < in.size() && in[zeros] == '1') ++zeros;
  std::vector<uint8_t> bytes;  // little-endian
  for (size_t i = zeros; i < in.size(); ++i) {
    const char* p = std::find(kB58, kB58 + 58, in[i]);
    if (p == kB58 + 58 || in[i] == '\0') return fail(Errc::Malformed, "base58 character");
    uint32_t carry = static_cast<uint32_t>(p - kB58);
    for (auto& b : bytes) {
      carry += static_cast<uint32_t>(b) * 58;
      b = static_cast<uint8_t>(carry & 0xff);
      carry >>= 8;
    }
    while (carry) {
      bytes.push_back(static_cast<uint8_t>(carry & 0xff));
      carry >>= 8;
    }
  }
  Bytes out(zeros, 0);
  out.insert(out.end(), bytes.rbegin(), bytes.rend());
  return out;
}

static constexpr char kB32[] = "abcdefghijklmnopqrstuvwxyz234567";

// Writes lower case without '=' padding. The byte 0x66 gives 01100 and 110; the second is filled
// with zeros to 11000, so the text is "my".
std::string base32_encode(BytesView in) {
  std::string s;
  uint32_t buffer = 0;
  int bits = 0;
  for (uint8_t b : in) {
    buffer = (buffer << 8) | b;
    bits += 8;
    while (bits >= 5) {
      s.push_back(kB32[(buffer >> (bits - 5)) & 31]);
      bits -= 5;
    }
  }
  if (bits > 0) s.push_back(kB32[(buffer << (5 - bits)) & 31]);
  return s;
}

// Takes both letter cases but no '=' padding.
Result<Bytes> base32_decode(std::string_view in) {
  Bytes out;
  uint32_t buffer = 0;
  int bits = 0;
  for (char c : in) {
    int v;
    if (c >= 'a' && c <= 'z') v = c - 'a';
    else if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= '2' && c <= '7') v = c - '2' + 26;
    else return fail(Errc::Malformed, "base32 character");
    buffer = (buffer << 5) | static_cast<uint32_t>(v);
    bits += 5;
    if (bits >= 8) {
      out.push_back(static_cast<uint8_t>(buffer >> (bits - 8)));
      bits -= 8;
    }
    // Drops the bits already written out, so that the final check sees only the leftover ones.
    buffer &= (1u << bits) - 1;
  }
  // Five or more leftover bits mean a character that added no byte, and nonzero ones would let
  // several texts decode to the same bytes.
  if (bits >= 5 || buffer != 0) return fail(Errc::Malformed, "base32 trailing bits");
  return out;
}

std::string hex(BytesView in) {
  static constexpr char d[] = "0123456789abcdef";
  std::string s;
  for (uint8_t b : in) {
    s.push_back(d[b >> 4]);
    s.push_back(d[b & 15]);
  }
  return s;
}

}  // namespace libp2p
