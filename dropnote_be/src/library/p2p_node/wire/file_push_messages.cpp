/*
 * Converts file chunks and their one-byte answers to and from a compact byte form. Encoding
 * appends fields to the caller's vector; decoding moves one cursor, BinaryReader, over the input
 * in the same order. Nothing in the bytes names a field, so encode_file_chunk and
 * decode_chunk_fields must change together. Both decode_file_chunk overloads start from
 * decode_chunk_fields, which reports where the data lies, and differ in how they then fill
 * chunk.data. The first failed read ends the decode with a WireDecodeError.
 */
#include "library/p2p_node/wire/file_push_messages.hpp"

#include "library/expected/try.hpp"

#include <cstring>

namespace dropnote {

namespace {

using Kind = WireDecodeError::Kind;

// Borrows the input, which must outlive the reader and the spans it returns. pos_ never passes the
// end, so in_.size() - pos_ cannot wrap.
class BinaryReader {
 public:
  explicit BinaryReader(std::span<const std::uint8_t> in) : in_(in) {}
  std::size_t offset() const { return pos_; }

  WireResult<std::uint64_t> varint(const char* field) {
    if (pos_ == in_.size()) return ended(field);
    const std::uint8_t prefix = in_[pos_];
    if (prefix <= 250) {
      ++pos_;
      return prefix;
    }
    if (prefix >= 0xfe) return std::unexpected(WireDecodeError(Kind::InvalidValue, pos_, std::string("integer prefix of ") + field));
    const std::size_t width = prefix == 0xfb ? 2 : prefix == 0xfc ? 4 : 8;
    // Keeps pos_ on the prefix when the integer is cut short, so the error offset names where it
    // began.
    if (in_.size() - pos_ - 1 < width) return ended(field);
    std::uint64_t v = 0;
    // The lowest byte comes first: fb 2c 01 gives 0x2c + 0x01 * 256 = 300 and advances three
    // bytes. Widening before the shift is needed because shifts reach 56.
    for (std::size_t i = 0; i < width; ++i) v |= std::uint64_t{in_[pos_ + 1 + i]} << (8 * i);
    pos_ += 1 + width;
    return v;
  }

  WireResult<bool> boolean(const char* field) {
    if (pos_ == in_.size()) return ended(field);
    const std::uint8_t b = in_[pos_];
    if (b > 1) return std::unexpected(WireDecodeError(Kind::InvalidValue, pos_, std::string("boolean ") + field));
    ++pos_;
    return b == 1;
  }

  // The span of a length-prefixed field, checked against what remains.
  WireResult<std::span<const std::uint8_t>> sized(const char* field) {
    DROPNOTE_TRY_ASSIGN(auto len, varint(field));
    // Compares in 64 bits before narrowing; testing pos_ + len instead could wrap for a huge
    // length.
    if (len > in_.size() - pos_) return ended(field);
    auto s = in_.subspan(pos_, static_cast<std::size_t>(len));
    pos_ += s.size();
    return s;
  }

  WireResult<std::string> text(const char* field) {
    // Kept because sized moves pos_: a UTF-8 error then points at the length prefix instead of
    // past the text.
    const std::size_t at = pos_;
    DROPNOTE_TRY_ASSIGN(auto s, sized(field));
    if (!is_valid_utf8(s)) return std::unexpected(WireDecodeError(Kind::InvalidUtf8, at, field));
    return std::string(reinterpret_cast<const char*>(s.data()), s.size());
  }

 private:
  std::unexpected<WireDecodeError> ended(const char* field) const {
    return std::unexpected(WireDecodeError(Kind::UnexpectedEnd, pos_, field));
  }
  std::span<const std::uint8_t> in_;
  std::size_t pos_ = 0;
};

void append_text(std::string_view s, std::vector<std::uint8_t>& out) {
  encode_varint(s.size(), out);
  out.insert(out.end(), s.begin(), s.end());
}

// Decodes a chunk; the data field is returned as its place in the input.
struct DecodedChunk {
  FileChunk chunk;
  std::size_t data_offset = 0;
  std::size_t data_size = 0;
};

WireResult<DecodedChunk> decode_chunk_fields(std::span<const std::uint8_t> in) {
  BinaryReader r(in);
  DecodedChunk out;
  DROPNOTE_TRY_ASSIGN(auto dropnote_id, r.text("dropnote_id"));
  out.chunk.dropnote_id = std::move(dropnote_id);
  DROPNOTE_TRY_ASSIGN(auto file_name, r.text("file_name"));
  out.chunk.file_name = std::move(file_name);
  DROPNOTE_TRY_ASSIGN(auto uuid, r.text("transfer_uuid"));
  out.chunk.transfer_uuid = std::move(uuid);
  DROPNOTE_TRY_ASSIGN(auto last, r.boolean("last"));
  out.chunk.last = last;
  DROPNOTE_TRY_ASSIGN(auto data, r.sized("data"));
  // data is a subspan of in, so the pointer difference is its index there, also when it is empty.
  out.data_offset = static_cast<std::size_t>(data.data() - in.data());
  out.data_size = data.size();
  DROPNOTE_TRY_ASSIGN(auto size, r.varint("file_size"));
  out.chunk.file_size = size;
  DROPNOTE_TRY_ASSIGN(auto sender, r.text("sender_contact_id"));
  out.chunk.sender_contact_id = std::move(sender);
  return out;
}

}  // namespace

void encode_varint(std::uint64_t v, std::vector<std::uint8_t>& out) {
  if (v <= 250) {
    out.push_back(static_cast<std::uint8_t>(v));
    return;
  }
  // Picks the narrowest width that holds v: 251 becomes fb fb 00, and 65536 becomes fc 00 00 01
  // 00.
  const std::size_t width = v <= 0xffff ? 2 : v <= 0xffffffff ? 4 : 8;
  out.push_back(width == 2 ? 0xfb : width == 4 ? 0xfc : 0xfd);
  for (std::size_t i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void encode_file_chunk(const FileChunk& chunk, std::vector<std::uint8_t>& out) {
  out.reserve(out.size() + 5 * 9 + 1 + chunk.dropnote_id.size() + chunk.file_name.size() + chunk.transfer_uuid.size() +
              chunk.data.size() + chunk.sender_contact_id.size());
  append_text(chunk.dropnote_id, out);
  append_text(chunk.file_name, out);
  append_text(chunk.transfer_uuid, out);
  out.push_back(chunk.last ? 1 : 0);
  encode_varint(chunk.data.size(), out);
  out.insert(out.end(), chunk.data.begin(), chunk.data.end());
  encode_varint(chunk.file_size, out);
  append_text(chunk.sender_contact_id, out);
}

std::vector<std::uint8_t> encode_file_chunk(const FileChunk& chunk) {
  std::vector<std::uint8_t> out;
  encode_file_chunk(chunk, out);
  return out;
}

std::vector<std::uint8_t> encode_file_response(const FileResponse& response) {
  return {static_cast<std::uint8_t>(response.accepted ? 1 : 0)};
}

WireResult<FileChunk> decode_file_chunk(std::span<const std::uint8_t> in) {
  DROPNOTE_TRY_ASSIGN(auto decoded, decode_chunk_fields(in));
  auto data = in.subspan(decoded.data_offset, decoded.data_size);
  decoded.chunk.data.assign(data.begin(), data.end());
  return std::move(decoded.chunk);
}

WireResult<FileChunk> decode_file_chunk(std::vector<std::uint8_t>&& in) {
  // Every field is read before the buffer changes, and the texts are already separate strings, so
  // overwriting the front loses nothing. A failed decode returns with the input intact.
  DROPNOTE_TRY_ASSIGN(auto decoded, decode_chunk_fields(in));
  // Move the data to the front of the buffer and keep the buffer.
  if (decoded.data_size) std::memmove(in.data(), in.data() + decoded.data_offset, decoded.data_size);
  // Only ever shrinks, since the data lay inside the buffer, so the vector does not reallocate.
  in.resize(decoded.data_size);
  decoded.chunk.data = std::move(in);
  return std::move(decoded.chunk);
}

WireResult<FileResponse> decode_file_response(std::span<const std::uint8_t> in) {
  BinaryReader r(in);
  DROPNOTE_TRY_ASSIGN(auto accepted, r.boolean("accepted"));
  return FileResponse{accepted};
}

}  // namespace dropnote
