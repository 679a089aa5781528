// CBOR (RFC 8949) for the node's two request-response protocols: a writer that always emits the
// shortest head and definite lengths, and a strict reader of one data item.
//
// The reader guarantees, for any input:
//   - it never reads past the end of its input and never throws; every failure is a
//     WireDecodeError value naming what was wrong and where;
//   - every length and element count is checked against the bytes that remain before anything
//     is allocated for it (each element takes at least one byte, so a count larger than the rest
//     of the input cannot be satisfied);
//   - skipping an unknown value descends at most kMaxSkipDepth levels of arrays, maps and tags;
//   - texts are valid UTF-8 (each chunk of an indefinite text on its own, RFC 8949 3.2.3).
//
// This file and the message codecs on top of it use neither Asio nor the runtime: the fuzz
// targets build them alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "library/text/utf8.hpp"

namespace dropnote {

// What the transport reads at most of one message; a longer message is cut there and fails.
inline constexpr std::size_t kRequestSizeLimit = 1048576;
inline constexpr std::size_t kResponseSizeLimit = 10485760;
// Nesting levels the reader descends into while skipping the value of an unknown key.
inline constexpr std::size_t kMaxSkipDepth = 32;

enum class MessageDirection { Request, Response };
constexpr std::size_t size_limit(MessageDirection d) {
  return d == MessageDirection::Request ? kRequestSizeLimit : kResponseSizeLimit;
}

class WireDecodeError {
 public:
  enum class Kind {
    UnexpectedEnd,     // the input ended inside a data item or field
    TrailingData,      // bytes after the one data item
    TooLarge,          // the input is longer than the direction's limit
    InvalidHead,       // a head that RFC 8949 does not allow (reserved value, misplaced break)
    WrongType,         // a well-formed item of another kind than the field needs
    WrongLength,       // a fixed-size value with the wrong number of bytes or elements
    InvalidUtf8,
    InvalidValue,      // a byte with no meaning at that place (boolean, integer prefix)
    TooDeep,           // a skipped value nested deeper than kMaxSkipDepth
    DuplicateField,
    MissingField,
    UnknownVariant,
  };
  WireDecodeError(Kind kind, std::size_t offset, std::string detail)
      : kind_(kind), offset_(offset), detail_(std::move(detail)) {}

  Kind kind() const { return kind_; }
  // Position in the input where the fault was found.
  std::size_t offset() const { return offset_; }
  const std::string& detail() const { return detail_; }
  std::string display() const;
  bool operator==(const WireDecodeError&) const = default;

 private:
  Kind kind_;
  std::size_t offset_;
  std::string detail_;
};

std::string_view kind_name(WireDecodeError::Kind k);
void debug_write(std::string& out, const WireDecodeError& e);

template <class T> using WireResult = std::expected<T, WireDecodeError>;

// The processor-specific paths of the byte-array codec, from none to all. Tests cap them to
// check each against the portable code; the node never calls it. The codec still takes only
// what the processor has.
enum class WireSimd { portable, ssse3, avx512 };
void set_wire_simd_for_testing(WireSimd most);

// Decodes up to n byte values (each 0x00-0x17, or 0x18 then the value) from p into out, as far as
// [p, end) holds whole elements, and advances p past them. `invalid`: p stops at an element that
// is no byte value; otherwise p stops at the end or before an element that is there only in part.
struct ByteValuesDecoded {
  std::size_t count = 0;
  bool invalid = false;
  const std::uint8_t* stop = nullptr;  // where p stopped
};
ByteValuesDecoded decode_available_byte_values(const std::uint8_t*& p, const std::uint8_t* end, std::uint8_t* out,
                                               std::size_t n);

// Appends to a buffer; never fails. Byte arrays are written 8 bytes at a time where the
// processor allows it.
class CborWriter {
 public:
  explicit CborWriter(std::vector<std::uint8_t>& out) : out_(out) {}

  void uint(std::uint64_t v) { head(0, v); }
  void boolean(bool v) { out_.push_back(v ? 0xf5 : 0xf4); }
  void text(std::string_view v);
  void byte_string(std::span<const std::uint8_t> v);
  // Bytes as an array of unsigned integers, one or two octets each.
  void byte_array(std::span<const std::uint8_t> v);
  void array(std::uint64_t count) { head(4, count); }
  void map(std::uint64_t count) { head(5, count); }

  // Upper bound of what byte_array writes for n bytes.
  static constexpr std::size_t max_byte_array_size(std::size_t n) { return 9 + 2 * n; }

 private:
  void head(std::uint8_t major, std::uint64_t v);
  std::vector<std::uint8_t>& out_;
};

// Reads one data item from a buffer, piece by piece, as the message codecs direct.
class CborReader {
 public:
  explicit CborReader(std::span<const std::uint8_t> in) : p_(in.data()), begin_(in.data()), end_(in.data() + in.size()) {}

  std::size_t offset() const { return static_cast<std::size_t>(p_ - begin_); }
  // Succeeds only when the whole input has been read.
  WireResult<void> finish() const;

  // An unsigned integer in any width.
  WireResult<std::uint64_t> read_uint();
  WireResult<bool> read_bool();
  // A text string, definite or made of definite chunks.
  WireResult<std::string> read_text();
  // A byte string (definite, or indefinite made of chunks) of exactly out.size() bytes.
  WireResult<void> read_byte_string_exact(std::span<std::uint8_t> out);
  // A definite array of exactly out.size() byte values.
  WireResult<void> read_byte_array_exact(std::span<std::uint8_t> out);
  // An array of byte values of any length, definite or indefinite.
  WireResult<std::vector<std::uint8_t>> read_byte_array();
  // Exactly the empty definite array 0x80.
  WireResult<void> read_empty_array();

  // A map or array: its element count, or none when indefinite.
  struct Container {
    std::optional<std::uint64_t> remaining;
  };
  WireResult<Container> begin_map();
  WireResult<Container> begin_array();
  // An array's head alone, its count unchecked against the input: for a reader whose elements
  // arrive later.
  WireResult<Container> read_array_head();
  // Whether the container has another element (for a map: another key); consumes the break of
  // an indefinite container.
  WireResult<bool> next(Container& c);
  // A map key, which must be a text.
  WireResult<std::string> read_key() { return read_text_as("map key"); }

  // An enumeration value: a text (variant without content) or a one-entry map head 0xa1
  // followed by the variant name; the content, if any, is read next by the caller.
  struct Variant {
    std::string name;
    bool has_content = false;
    std::size_t offset = 0;
  };
  WireResult<Variant> read_variant();

  // Skips one well-formed data item of any kind.
  WireResult<void> skip();

  WireDecodeError error(WireDecodeError::Kind k, std::string detail) const { return {k, offset(), std::move(detail)}; }

 private:
  struct Head {
    std::uint8_t major;
    std::uint8_t info;        // the additional information, 0..31
    std::uint64_t argument;   // the value, length or count; 0 when indefinite
    bool indefinite;
  };
  WireResult<Head> read_head();
  WireResult<Head> read_head_of(std::uint8_t major, const char* what);
  WireResult<std::string> read_text_as(const char* what);
  WireResult<void> skip_at(std::size_t depth);
  WireResult<void> skip_string(const Head& h);
  std::size_t remaining() const { return static_cast<std::size_t>(end_ - p_); }

  const std::uint8_t* p_;
  const std::uint8_t* begin_;
  const std::uint8_t* end_;
};

// Reads a record: a map whose text keys are field names, in any order. For each known key
// read_field(index) reads its value; unknown keys are skipped with their values; a field given
// twice or never fails.
template <std::size_t N, class ReadField>
WireResult<void> read_record(CborReader& r, const std::string_view (&fields)[N], ReadField&& read_field) {
  static_assert(N <= 32);
  auto map = r.begin_map();
  if (!map) return std::unexpected(map.error());
  std::uint32_t seen = 0;
  for (;;) {
    auto more = r.next(*map);
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    const std::size_t key_offset = r.offset();
    auto key = r.read_key();
    if (!key) return std::unexpected(key.error());
    std::size_t i = 0;
    while (i < N && fields[i] != *key) ++i;
    if (i == N) {
      auto skipped = r.skip();
      if (!skipped) return skipped;
      continue;
    }
    if (seen & (std::uint32_t{1} << i))
      return std::unexpected(WireDecodeError(WireDecodeError::Kind::DuplicateField, key_offset, std::string(fields[i])));
    seen |= std::uint32_t{1} << i;
    auto value = read_field(i);
    if (!value) return value;
  }
  for (std::size_t i = 0; i < N; ++i)
    if (!(seen & (std::uint32_t{1} << i)))
      return std::unexpected(r.error(WireDecodeError::Kind::MissingField, std::string(fields[i])));
  return {};
}

}  // namespace dropnote
