/*
 * Walks an encoded message once, front to back, building no values, and stops at the first fault.
 * check_encoding starts a Checker on the outermost message; its loop reads one key at a time and
 * hands the value to known_field when the descriptor declares the number, or to skip when it does
 * not. The readers share the cursor pos_ and take the end of the enclosing message as a limit, so
 * nested messages are checked in place. An empty optional means that the bytes up to pos_ passed.
 */
#include "core/api_server/strict_decoder.hpp"

#include <cstdint>
#include <optional>

#include <fmt/format.h>

#include "library/text/utf8.hpp"

namespace dropnote::api_server {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;

// The values are the low three bits of a key. Those bits can also hold 6 and 7, which message()
// rejects by comparing with kI32, so kI32 has to stay the largest.
enum WireType : std::uint32_t { kVarint = 0, kI64 = 1, kLen = 2, kStartGroup = 3, kEndGroup = 4, kI32 = 5 };

constexpr std::uint32_t kMaxFieldNumber = (1u << 29) - 1;

const char* wire_type_name(std::uint32_t wire_type) {
  switch (wire_type) {
    case kVarint: return "VARINT";
    case kI64: return "I64";
    case kLen: return "LEN";
    case kStartGroup: return "SGROUP";
    case kEndGroup: return "EGROUP";
    case kI32: return "I32";
    default: return "?";
  }
}

// For a group this is the start tag; the matching end tag is consumed by message().
std::uint32_t declared_wire_type(const FieldDescriptor& field) {
  switch (field.type()) {
    case FieldDescriptor::TYPE_DOUBLE:
    case FieldDescriptor::TYPE_FIXED64:
    case FieldDescriptor::TYPE_SFIXED64: return kI64;
    case FieldDescriptor::TYPE_FLOAT:
    case FieldDescriptor::TYPE_FIXED32:
    case FieldDescriptor::TYPE_SFIXED32: return kI32;
    case FieldDescriptor::TYPE_STRING:
    case FieldDescriptor::TYPE_BYTES:
    case FieldDescriptor::TYPE_MESSAGE: return kLen;
    case FieldDescriptor::TYPE_GROUP: return kStartGroup;
    default: return kVarint;  // integers, bool, enum
  }
}

// Holds a view, not a copy, so the bytes must outlive the checker. The cursor only moves forward
// and no reader lets it pass its limit; the subtractions `end - pos_` rely on that.
class Checker {
 public:
  explicit Checker(std::string_view bytes) : data_(bytes) {}

  // Checks data_[pos_, end) as one message of `type`; `group` is the field number whose end tag
  // closes it when it is a group (0 for a length-delimited message).
  std::optional<DecodeFault> message(std::size_t end, const Descriptor* type, int depth, std::uint32_t group) {
    // Tested before any byte is read, which bounds the recursion: level 100 is still checked,
    // level 101 fails.
    if (depth > kMaxDecodeNesting) return fault("nesting deeper than the limit of {}", kMaxDecodeNesting);
    while (pos_ < end) {
      std::uint64_t key;
      if (auto f = varint(end, key)) return f;
      // The key is read as 64 bits so that a larger one is refused here and not cut down by the
      // casts below.
      if (key > 0xFFFFFFFFu) return fault("invalid key {:#x}", key);
      // Key 0x12 (18) gives wire type 18 & 7 = 2 and field number 18 >> 3 = 2.
      const auto wire_type = static_cast<std::uint32_t>(key & 7);
      const auto number = static_cast<std::uint32_t>(key >> 3);
      if (number == 0) return fault("invalid field number 0");
      if (number > kMaxFieldNumber) return fault("invalid field number {}", number);
      if (wire_type > kI32) return fault("invalid wire type {}", wire_type);
      if (wire_type == kEndGroup) {
        // A length-delimited message has group 0, and number is not 0 here, so an end tag can
        // close only a group.
        if (group == number) return std::nullopt;
        return fault("end-group tag of field {} without its start", number);
      }
      // Inside an unknown group there is no descriptor, so its whole content is skipped by wire
      // type alone.
      const FieldDescriptor* field = type ? type->FindFieldByNumber(static_cast<int>(number)) : nullptr;
      auto f = field ? known_field(end, *field, wire_type, depth) : skip(end, wire_type, number, depth);
      if (f) return f;
    }
    // For a group, `end` is the end of the enclosing message, so running out of bytes means its
    // end tag never came.
    if (group != 0) return fault("group of field {} not closed", group);
    return std::nullopt;
  }

 private:
  // The path starts empty; known_field adds the steps while the fault travels outwards.
  template <class... A> static DecodeFault fault(fmt::format_string<A...> f, A&&... args) {
    return DecodeFault{{}, fmt::format(f, std::forward<A>(args)...)};
  }

  std::optional<DecodeFault> varint(std::size_t end, std::uint64_t& value) {
    value = 0;
    for (int i = 0; i < 10; ++i) {
      if (pos_ >= end) return fault("message ends inside a varint");
      const auto byte = static_cast<unsigned char>(data_[pos_++]);
      // The tenth byte may only hold the 64th bit.
      if (i == 9 && byte > 1) return fault("varint longer than 64 bits");
      // Seven bits a byte, lowest first: AC 02 gives 0x2C + (2 << 7) = 44 + 256 = 300.
      value |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
      if (!(byte & 0x80)) return std::nullopt;
    }
    return fault("varint longer than 64 bits");
  }

  std::optional<DecodeFault> fixed(std::size_t end, std::size_t width) {
    if (end - pos_ < width) return fault("message ends inside a fixed {}-byte value", width);
    pos_ += width;
    return std::nullopt;
  }

  // The length of a LEN value, checked against the bytes left; pos_ ends at the value's start.
  std::optional<DecodeFault> length(std::size_t end, std::size_t& value_end) {
    std::uint64_t len;
    if (auto f = varint(end, len)) return f;
    // Compared with the bytes left before anything is added, so a length near 2^64 cannot wrap the
    // sum below.
    if (len > end - pos_) return fault("length {} runs past the end of the message ({} bytes left)", len, end - pos_);
    value_end = pos_ + static_cast<std::size_t>(len);
    return std::nullopt;
  }

  // Moves past one value whose key has already been read. It serves unknown fields and also known
  // scalars and bytes, whose content needs no further check.
  std::optional<DecodeFault> skip(std::size_t end, std::uint32_t wire_type, std::uint32_t number, int depth) {
    switch (wire_type) {
      case kVarint: {
        std::uint64_t ignored;
        return varint(end, ignored);
      }
      case kI64: return fixed(end, 8);
      case kI32: return fixed(end, 4);
      case kLen: {
        std::size_t value_end;
        if (auto f = length(end, value_end)) return f;
        pos_ = value_end;
        return std::nullopt;
      }
      // Only a start tag gets here: message() handles end tags itself and refuses wire types above
      // 5. The group's own number is passed on as the one that must close it.
      default: return message(end, nullptr, depth + 1, number);  // start of a group
    }
  }

  std::optional<DecodeFault> known_field(std::size_t end, const FieldDescriptor& field, std::uint32_t wire_type,
                                         int depth) {
    auto f = field_value(end, field, wire_type, depth);
    // Added after the inner check returns, hence innermost first: a fault in Inner.b, reached
    // through Outer.a, has the path "Inner.b", "Outer.a".
    if (f) f->path.push_back(fmt::format("{}.{}", field.containing_type()->name(), field.name()));
    return f;
  }

  std::optional<DecodeFault> field_value(std::size_t end, const FieldDescriptor& field, std::uint32_t wire_type,
                                         int depth) {
    const auto expected = declared_wire_type(field);
    if (wire_type != expected) {
      // A repeated scalar may come packed or one element per key, whatever its declaration
      // prefers; the second form has the expected wire type and passes below.
      if (wire_type == kLen && field.is_packable()) return packed(end, expected);
      return fault("invalid wire type {} (expected {})", wire_type_name(wire_type), wire_type_name(expected));
    }
    switch (field.type()) {
      case FieldDescriptor::TYPE_MESSAGE: {
        std::size_t value_end;
        if (auto f = length(end, value_end)) return f;
        // The nested message gets its own end as the limit, so it cannot read into its parent's
        // bytes, and on success pos_ is exactly value_end.
        if (auto f = message(value_end, field.message_type(), depth + 1, 0)) return f;
        return std::nullopt;
      }
      case FieldDescriptor::TYPE_STRING: {
        std::size_t value_end;
        if (auto f = length(end, value_end)) return f;
        const auto text = data_.substr(pos_, value_end - pos_);
        pos_ = value_end;
        if (!is_valid_utf8(text)) return fault("string is not valid UTF-8");
        return std::nullopt;
      }
      case FieldDescriptor::TYPE_GROUP: return message(end, field.message_type(), depth + 1, field.number());
      default: return skip(end, wire_type, field.number(), depth);
    }
  }

  // A packed run of scalars of one wire type.
  std::optional<DecodeFault> packed(std::size_t end, std::uint32_t element_wire_type) {
    std::size_t value_end;
    if (auto f = length(end, value_end)) return f;
    if (element_wire_type == kVarint) {
      // Limited by the end of the run, so an element that crosses it is a fault even if more bytes
      // follow. An empty run passes.
      while (pos_ < value_end) {
        std::uint64_t ignored;
        if (auto f = varint(value_end, ignored)) return f;
      }
      return std::nullopt;
    }
    const std::size_t width = element_wire_type == kI64 ? 8 : 4;
    // Twelve bytes are three I32 values, but for I64 12 % 8 = 4, a fault.
    if ((value_end - pos_) % width != 0) return fault("packed field of {} bytes is not a whole number of {}-byte values", value_end - pos_, width);
    pos_ = value_end;
    return std::nullopt;
  }

  std::string_view data_;
  std::size_t pos_ = 0;
};

}  // namespace

std::string DecodeFault::display() const {
  std::string text = "failed to decode Protobuf message: ";
  for (const auto& step : path) {
    text += step;
    text += ": ";
  }
  text += description;
  return text;
}

std::expected<void, DecodeFault> check_encoding(std::string_view bytes, const google::protobuf::Descriptor& type) {
  Checker checker(bytes);
  // Depth starts at 1 and group 0 marks a message without an end tag. Empty input passes, since
  // the loop has nothing to read.
  if (auto f = checker.message(bytes.size(), &type, 1, 0)) return std::unexpected(std::move(*f));
  return {};
}

}  // namespace dropnote::api_server
