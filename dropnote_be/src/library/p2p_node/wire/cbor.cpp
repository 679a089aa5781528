#include "library/p2p_node/wire/cbor.hpp"

#include <algorithm>
#include <cstring>

namespace dropnote {

namespace {

using Kind = WireDecodeError::Kind;

constexpr std::uint8_t kBreak = 0xff;

// Decodes n byte values, each 0x00-0x17 or 0x18 then the value, starting at p. The caller
// guarantees that 2 * n bytes are readable, so no element can run past the end. Returns the end
// of the n elements, or nullptr when one of them has another form.
const std::uint8_t* decode_byte_values_unchecked(const std::uint8_t* p, std::uint8_t* out, std::size_t n) {
  std::uint8_t bad = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t b = p[0];
    const std::uint8_t two = b == 0x18;
    bad |= static_cast<std::uint8_t>(b > 0x18);
    out[i] = two ? p[1] : b;
    p += 1 + two;
  }
  return bad ? nullptr : p;
}

}  // namespace

std::string_view kind_name(WireDecodeError::Kind k) {
  switch (k) {
    case Kind::UnexpectedEnd: return "UnexpectedEnd";
    case Kind::TrailingData: return "TrailingData";
    case Kind::TooLarge: return "TooLarge";
    case Kind::InvalidHead: return "InvalidHead";
    case Kind::WrongType: return "WrongType";
    case Kind::WrongLength: return "WrongLength";
    case Kind::InvalidUtf8: return "InvalidUtf8";
    case Kind::InvalidValue: return "InvalidValue";
    case Kind::TooDeep: return "TooDeep";
    case Kind::DuplicateField: return "DuplicateField";
    case Kind::MissingField: return "MissingField";
    case Kind::UnknownVariant: return "UnknownVariant";
  }
  return "Unknown";
}

std::string WireDecodeError::display() const {
  std::string text;
  switch (kind_) {
    case Kind::UnexpectedEnd: text = "unexpected end of input"; break;
    case Kind::TrailingData: text = "trailing data after the message"; break;
    case Kind::TooLarge: text = "message larger than its size limit"; break;
    case Kind::InvalidHead: text = "malformed data item"; break;
    case Kind::WrongType: text = "wrong type"; break;
    case Kind::WrongLength: text = "wrong length"; break;
    case Kind::InvalidUtf8: text = "invalid UTF-8"; break;
    case Kind::InvalidValue: text = "invalid value"; break;
    case Kind::TooDeep: text = "nesting too deep"; break;
    case Kind::DuplicateField: text = "duplicate field"; break;
    case Kind::MissingField: text = "missing field"; break;
    case Kind::UnknownVariant: text = "unknown variant"; break;
  }
  if (!detail_.empty()) {
    text += ": ";
    text += detail_;
  }
  text += " (at byte ";
  text += std::to_string(offset_);
  text += ')';
  return text;
}

bool is_valid_utf8(std::span<const std::uint8_t> bytes) {
  const std::uint8_t* s = bytes.data();
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  auto cont = [&](std::size_t k) { return (s[k] & 0xc0) == 0x80; };
  while (i < n) {
    // Eight ASCII bytes at a time: names and ids are mostly ASCII.
    if (n - i >= 8) {
      std::uint64_t word;
      std::memcpy(&word, s + i, 8);
      if ((word & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    const std::uint8_t c = s[i];
    if (c < 0x80) {
      ++i;
    } else if (c < 0xc2) {
      return false;  // continuation byte or overlong two-byte form
    } else if (c < 0xe0) {
      if (n - i < 2 || !cont(i + 1)) return false;
      i += 2;
    } else if (c < 0xf0) {
      if (n - i < 3) return false;
      const std::uint8_t lo = c == 0xe0 ? 0xa0 : 0x80;  // overlong
      const std::uint8_t hi = c == 0xed ? 0x9f : 0xbf;  // surrogates
      if (s[i + 1] < lo || s[i + 1] > hi || !cont(i + 2)) return false;
      i += 3;
    } else if (c < 0xf5) {
      if (n - i < 4) return false;
      const std::uint8_t lo = c == 0xf0 ? 0x90 : 0x80;  // overlong
      const std::uint8_t hi = c == 0xf4 ? 0x8f : 0xbf;  // above U+10FFFF
      if (s[i + 1] < lo || s[i + 1] > hi || !cont(i + 2) || !cont(i + 3)) return false;
      i += 4;
    } else {
      return false;
    }
  }
  return true;
}

// ---- writer ----

void CborWriter::head(std::uint8_t major, std::uint64_t v) {
  const std::uint8_t m = static_cast<std::uint8_t>(major << 5);
  if (v < 24) {
    out_.push_back(static_cast<std::uint8_t>(m | v));
  } else if (v <= 0xff) {
    out_.push_back(m | 24);
    out_.push_back(static_cast<std::uint8_t>(v));
  } else if (v <= 0xffff) {
    const std::uint8_t b[] = {static_cast<std::uint8_t>(m | 25), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
    out_.insert(out_.end(), b, b + 3);
  } else if (v <= 0xffffffff) {
    const std::uint8_t b[] = {static_cast<std::uint8_t>(m | 26), static_cast<std::uint8_t>(v >> 24),
                              static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
                              static_cast<std::uint8_t>(v)};
    out_.insert(out_.end(), b, b + 5);
  } else {
    std::uint8_t b[9];
    b[0] = static_cast<std::uint8_t>(m | 27);
    for (int i = 0; i < 8; ++i) b[1 + i] = static_cast<std::uint8_t>(v >> (56 - 8 * i));
    out_.insert(out_.end(), b, b + 9);
  }
}

void CborWriter::text(std::string_view v) {
  head(3, v.size());
  out_.insert(out_.end(), v.begin(), v.end());
}

void CborWriter::byte_string(std::span<const std::uint8_t> v) {
  head(2, v.size());
  out_.insert(out_.end(), v.begin(), v.end());
}

void CborWriter::byte_array(std::span<const std::uint8_t> v) {
  head(4, v.size());
  const std::size_t start = out_.size();
  out_.resize(start + 2 * v.size());
  std::uint8_t* p = out_.data() + start;
  const std::uint8_t* in = v.data();
  for (std::size_t i = 0, n = v.size(); i < n; ++i) {
    const std::uint8_t b = in[i];
    const std::uint8_t two = b >= 24;
    p[0] = two ? std::uint8_t{0x18} : b;
    p[1] = b;
    p += 1 + two;
  }
  out_.resize(static_cast<std::size_t>(p - out_.data()));
}

// ---- reader ----

WireResult<void> CborReader::finish() const {
  if (p_ != end_) return std::unexpected(error(Kind::TrailingData, std::to_string(remaining()) + " bytes"));
  return {};
}

WireResult<CborReader::Head> CborReader::read_head() {
  if (p_ == end_) return std::unexpected(error(Kind::UnexpectedEnd, "expected a data item"));
  const std::size_t at = offset();
  const std::uint8_t ib = *p_;
  Head h{static_cast<std::uint8_t>(ib >> 5), static_cast<std::uint8_t>(ib & 31), 0, false};
  if (h.info < 24) {
    ++p_;
    h.argument = h.info;
    return h;
  }
  if (h.info <= 27) {
    const std::size_t width = std::size_t{1} << (h.info - 24);
    if (remaining() < 1 + width) return std::unexpected(error(Kind::UnexpectedEnd, "head argument"));
    std::uint64_t v = 0;
    for (std::size_t i = 1; i <= width; ++i) v = v << 8 | p_[i];
    p_ += 1 + width;
    h.argument = v;
    // Simple values below 32 have only the one-byte form (RFC 8949 3.3).
    if (h.major == 7 && h.info == 24 && v < 32)
      return std::unexpected(WireDecodeError(Kind::InvalidHead, at, "two-byte simple value below 32"));
    return h;
  }
  if (h.info < 31) return std::unexpected(WireDecodeError(Kind::InvalidHead, at, "reserved additional information"));
  if (h.major == 0 || h.major == 1 || h.major == 6)
    return std::unexpected(WireDecodeError(Kind::InvalidHead, at, "indefinite length on a type that has none"));
  ++p_;
  h.indefinite = true;
  return h;
}

WireResult<CborReader::Head> CborReader::read_head_of(std::uint8_t major, const char* what) {
  const std::size_t at = offset();
  auto h = read_head();
  if (!h) return h;
  if (h->major != major) {
    p_ = begin_ + at;
    return std::unexpected(error(Kind::WrongType, std::string("expected ") + what));
  }
  return h;
}

WireResult<std::uint64_t> CborReader::read_uint() {
  auto h = read_head_of(0, "an unsigned integer");
  if (!h) return std::unexpected(h.error());
  return h->argument;
}

WireResult<bool> CborReader::read_bool() {
  if (p_ == end_) return std::unexpected(error(Kind::UnexpectedEnd, "expected a boolean"));
  if (*p_ == 0xf4 || *p_ == 0xf5) return *p_++ == 0xf5;
  return std::unexpected(error(Kind::WrongType, "expected a boolean"));
}

WireResult<std::string> CborReader::read_text() { return read_text_as("a text"); }

WireResult<std::string> CborReader::read_text_as(const char* what) {
  auto h = read_head_of(3, what);
  if (!h) return std::unexpected(h.error());
  std::string out;
  auto take_chunk = [&](std::uint64_t len) -> WireResult<void> {
    if (len > remaining()) return std::unexpected(error(Kind::UnexpectedEnd, "text runs past the end"));
    const std::span<const std::uint8_t> bytes(p_, static_cast<std::size_t>(len));
    if (!is_valid_utf8(bytes)) return std::unexpected(error(Kind::InvalidUtf8, what));
    out.append(reinterpret_cast<const char*>(p_), bytes.size());
    p_ += bytes.size();
    return {};
  };
  if (!h->indefinite) {
    auto r = take_chunk(h->argument);
    if (!r) return std::unexpected(r.error());
    return out;
  }
  for (;;) {
    if (p_ == end_) return std::unexpected(error(Kind::UnexpectedEnd, "indefinite text without its break"));
    if (*p_ == kBreak) {
      ++p_;
      return out;
    }
    const std::size_t at = offset();
    auto c = read_head();
    if (!c) return std::unexpected(c.error());
    if (c->major != 3 || c->indefinite)
      return std::unexpected(WireDecodeError(Kind::InvalidHead, at, "chunk of an indefinite text is not a definite text"));
    auto r = take_chunk(c->argument);
    if (!r) return std::unexpected(r.error());
  }
}

WireResult<void> CborReader::read_byte_string_exact(std::span<std::uint8_t> out) {
  const std::size_t at = offset();
  auto h = read_head_of(2, "a byte string");
  if (!h) return std::unexpected(h.error());
  const std::string expected = std::to_string(out.size()) + " bytes";
  if (!h->indefinite) {
    if (h->argument != out.size())
      return std::unexpected(WireDecodeError(Kind::WrongLength, at, "expected " + expected + ", got " + std::to_string(h->argument)));
    if (h->argument > remaining()) return std::unexpected(error(Kind::UnexpectedEnd, "byte string runs past the end"));
    std::memcpy(out.data(), p_, out.size());
    p_ += out.size();
    return {};
  }
  std::size_t total = 0;
  for (;;) {
    if (p_ == end_) return std::unexpected(error(Kind::UnexpectedEnd, "indefinite byte string without its break"));
    if (*p_ == kBreak) {
      ++p_;
      break;
    }
    const std::size_t chunk_at = offset();
    auto c = read_head();
    if (!c) return std::unexpected(c.error());
    if (c->major != 2 || c->indefinite)
      return std::unexpected(WireDecodeError(Kind::InvalidHead, chunk_at, "chunk of an indefinite byte string is not a definite byte string"));
    if (c->argument > out.size() - total)
      return std::unexpected(WireDecodeError(Kind::WrongLength, at, "more than " + expected));
    if (c->argument > remaining()) return std::unexpected(error(Kind::UnexpectedEnd, "byte string runs past the end"));
    if (c->argument) std::memcpy(out.data() + total, p_, static_cast<std::size_t>(c->argument));
    p_ += c->argument;
    total += static_cast<std::size_t>(c->argument);
  }
  if (total != out.size())
    return std::unexpected(WireDecodeError(Kind::WrongLength, at, "expected " + expected + ", got " + std::to_string(total)));
  return {};
}

namespace {

// Decodes n byte values starting at *pp into out, advancing *pp; on failure returns the offset
// of the bad element relative to base.
struct ByteValueFault {
  const std::uint8_t* at;
  bool ended;
};

std::optional<ByteValueFault> decode_byte_values(const std::uint8_t*& p, const std::uint8_t* end, std::uint8_t* out, std::size_t n) {
  std::size_t i = 0;
  while (i < n) {
    // Every element takes at most two bytes: this many are safe without bounds checks.
    const std::size_t block = std::min(n - i, static_cast<std::size_t>(end - p) / 2);
    if (block > 0) {
      const std::uint8_t* next = decode_byte_values_unchecked(p, out + i, block);
      if (next) {
        p = next;
        i += block;
        continue;
      }
      // Find the offending element again, one by one.
      for (std::size_t k = 0; k < block; ++k, ++i) {
        if (*p < 0x18) {
          out[i] = *p++;
        } else if (*p == 0x18) {
          out[i] = p[1];
          p += 2;
        } else {
          return ByteValueFault{p, false};
        }
      }
      continue;  // unreachable in practice: the block had a bad element
    }
    if (p == end) return ByteValueFault{p, true};
    if (*p < 0x18) {
      out[i++] = *p++;
    } else if (*p == 0x18) {
      if (end - p < 2) return ByteValueFault{p, true};
      out[i++] = p[1];
      p += 2;
    } else {
      return ByteValueFault{p, false};
    }
  }
  return std::nullopt;
}

}  // namespace

WireResult<void> CborReader::read_byte_array_exact(std::span<std::uint8_t> out) {
  const std::size_t at = offset();
  auto h = read_head_of(4, "an array of byte values");
  if (!h) return std::unexpected(h.error());
  if (h->indefinite) return std::unexpected(WireDecodeError(Kind::WrongType, at, "expected a definite array of byte values"));
  if (h->argument != out.size())
    return std::unexpected(WireDecodeError(Kind::WrongLength, at, "expected " + std::to_string(out.size()) + " byte values, got " +
                                                                      std::to_string(h->argument)));
  if (out.size() > remaining()) return std::unexpected(error(Kind::UnexpectedEnd, "array runs past the end"));
  if (auto fault = decode_byte_values(p_, end_, out.data(), out.size())) {
    p_ = fault->at;
    if (fault->ended) return std::unexpected(error(Kind::UnexpectedEnd, "array runs past the end"));
    return std::unexpected(error(Kind::WrongType, "byte value must be an unsigned integer of one or two octets"));
  }
  return {};
}

WireResult<std::vector<std::uint8_t>> CborReader::read_byte_array() {
  auto h = read_head_of(4, "an array of byte values");
  if (!h) return std::unexpected(h.error());
  std::vector<std::uint8_t> out;
  if (!h->indefinite) {
    if (h->argument > remaining()) return std::unexpected(error(Kind::UnexpectedEnd, "array runs past the end"));
    out.resize(static_cast<std::size_t>(h->argument));
    if (auto fault = decode_byte_values(p_, end_, out.data(), out.size())) {
      p_ = fault->at;
      if (fault->ended) return std::unexpected(error(Kind::UnexpectedEnd, "array runs past the end"));
      return std::unexpected(error(Kind::WrongType, "byte value must be an unsigned integer of one or two octets"));
    }
    return out;
  }
  // Indefinite: count and check the elements up to the break, then allocate once.
  std::size_t count = 0;
  const std::uint8_t* q = p_;
  while (q != end_ && *q != kBreak) {
    if (*q < 0x18) {
      ++q;
    } else if (*q == 0x18) {
      if (end_ - q < 2) break;
      q += 2;
    } else {
      p_ = q;
      return std::unexpected(error(Kind::WrongType, "byte value must be an unsigned integer of one or two octets"));
    }
    ++count;
  }
  if (q == end_ || *q != kBreak) {
    p_ = q;
    return std::unexpected(error(Kind::UnexpectedEnd, "indefinite array without its break"));
  }
  out.resize(count);
  decode_byte_values(p_, end_, out.data(), count);
  ++p_;  // the break
  return out;
}

WireResult<void> CborReader::read_empty_array() {
  if (p_ == end_) return std::unexpected(error(Kind::UnexpectedEnd, "expected an empty array"));
  if (*p_ != 0x80) return std::unexpected(error(Kind::WrongType, "expected the empty array 0x80"));
  ++p_;
  return {};
}

WireResult<CborReader::Container> CborReader::begin_map() {
  auto h = read_head_of(5, "a map");
  if (!h) return std::unexpected(h.error());
  if (h->indefinite) return Container{std::nullopt};
  // A key and a value take at least one byte each.
  if (h->argument > remaining() / 2) return std::unexpected(error(Kind::UnexpectedEnd, "map has more entries than bytes left"));
  return Container{h->argument};
}

WireResult<CborReader::Container> CborReader::begin_array() {
  auto h = read_head_of(4, "an array");
  if (!h) return std::unexpected(h.error());
  if (h->indefinite) return Container{std::nullopt};
  if (h->argument > remaining()) return std::unexpected(error(Kind::UnexpectedEnd, "array has more elements than bytes left"));
  return Container{h->argument};
}

WireResult<bool> CborReader::next(Container& c) {
  if (c.remaining) {
    if (*c.remaining == 0) return false;
    --*c.remaining;
    return true;
  }
  if (p_ == end_) return std::unexpected(error(Kind::UnexpectedEnd, "indefinite container without its break"));
  if (*p_ == kBreak) {
    ++p_;
    return false;
  }
  return true;
}

WireResult<CborReader::Variant> CborReader::read_variant() {
  const std::size_t at = offset();
  if (p_ == end_) return std::unexpected(error(Kind::UnexpectedEnd, "expected an enumeration value"));
  if ((*p_ >> 5) == 3) {
    auto name = read_text_as("a variant name");
    if (!name) return std::unexpected(name.error());
    return Variant{std::move(*name), false, at};
  }
  if (*p_ == 0xa1) {
    ++p_;
    auto name = read_text_as("a variant name");
    if (!name) return std::unexpected(name.error());
    return Variant{std::move(*name), true, at};
  }
  return std::unexpected(error(Kind::WrongType, "expected an enumeration value: a text or a map of one entry"));
}

WireResult<void> CborReader::skip() { return skip_at(0); }

WireResult<void> CborReader::skip_string(const Head& h) {
  auto take = [&](std::uint64_t len) -> WireResult<void> {
    if (len > remaining()) return std::unexpected(error(Kind::UnexpectedEnd, "string runs past the end"));
    if (h.major == 3 && !is_valid_utf8(std::span<const std::uint8_t>(p_, static_cast<std::size_t>(len))))
      return std::unexpected(error(Kind::InvalidUtf8, "skipped text"));
    p_ += len;
    return {};
  };
  if (!h.indefinite) return take(h.argument);
  for (;;) {
    if (p_ == end_) return std::unexpected(error(Kind::UnexpectedEnd, "indefinite string without its break"));
    if (*p_ == kBreak) {
      ++p_;
      return {};
    }
    const std::size_t at = offset();
    auto c = read_head();
    if (!c) return std::unexpected(c.error());
    if (c->major != h.major || c->indefinite)
      return std::unexpected(WireDecodeError(Kind::InvalidHead, at, "chunk of an indefinite string has another type"));
    auto r = take(c->argument);
    if (!r) return r;
  }
}

WireResult<void> CborReader::skip_at(std::size_t depth) {
  const std::size_t at = offset();
  auto h = read_head();
  if (!h) return std::unexpected(h.error());
  switch (h->major) {
    case 0:
    case 1:
      return {};
    case 2:
    case 3:
      return skip_string(*h);
    case 4:
    case 5: {
      if (depth >= kMaxSkipDepth) return std::unexpected(WireDecodeError(Kind::TooDeep, at, "skipped value"));
      const std::uint64_t per_entry = h->major == 5 ? 2 : 1;
      if (!h->indefinite) {
        if (h->argument > remaining() / per_entry)
          return std::unexpected(WireDecodeError(Kind::UnexpectedEnd, at, "container has more elements than bytes left"));
        for (std::uint64_t i = 0; i < h->argument * per_entry; ++i) {
          auto r = skip_at(depth + 1);
          if (!r) return r;
        }
        return {};
      }
      for (;;) {
        if (p_ == end_) return std::unexpected(error(Kind::UnexpectedEnd, "indefinite container without its break"));
        if (*p_ == kBreak) {
          ++p_;
          return {};
        }
        for (std::uint64_t k = 0; k < per_entry; ++k) {
          auto r = skip_at(depth + 1);
          if (!r) return r;
        }
      }
    }
    case 6: {
      if (depth >= kMaxSkipDepth) return std::unexpected(WireDecodeError(Kind::TooDeep, at, "skipped value"));
      return skip_at(depth + 1);
    }
    default:  // 7: simple values and floats; their bytes are the head's argument
      if (h->indefinite) return std::unexpected(WireDecodeError(Kind::InvalidHead, at, "break outside an indefinite item"));
      return {};
  }
}

}  // namespace dropnote
