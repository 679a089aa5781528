// The plaintexts of "/file-push/0.0.2": FileChunk (request) and FileResponse (response), in their
// compact binary form. Fields are concatenated in declaration order with no header or tags:
// unsigned integers and lengths as a variable-length integer (one byte up to 250; 0xfb, 0xfc or
// 0xfd then 2, 4 or 8 bytes little-endian), booleans as 0x00 or 0x01, texts and byte vectors as
// their length then their bytes.
//
// The decoder checks every length against the bytes that remain before it allocates, refuses
// the integer prefixes 0xfe and 0xff, boolean bytes other than 0 and 1, and texts that are not
// UTF-8. It accepts integers in a longer form than needed and ignores bytes after the last field.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "library/p2p_node/wire/cbor.hpp"

namespace dropnote {

// The largest amount of file data one chunk carries.
inline constexpr std::size_t kFileChunkSize = 524288;

struct FileChunk {
  std::string dropnote_id;  // the dropnote on the receiving node
  std::string file_name;
  std::string transfer_uuid;
  bool last = false;  // the final chunk, which carries no data
  std::vector<std::uint8_t> data;
  std::uint64_t file_size = 0;
  std::string sender_contact_id;
  bool operator==(const FileChunk&) const = default;
};

struct FileResponse {
  bool accepted = false;
  bool operator==(const FileResponse&) const = default;
};

// Appends the variable-length form of v.
void encode_varint(std::uint64_t v, std::vector<std::uint8_t>& out);

// Appends the chunk's encoding to out.
void encode_file_chunk(const FileChunk& chunk, std::vector<std::uint8_t>& out);
std::vector<std::uint8_t> encode_file_chunk(const FileChunk& chunk);
std::vector<std::uint8_t> encode_file_response(const FileResponse& response);

WireResult<FileChunk> decode_file_chunk(std::span<const std::uint8_t> in);
// The same, reusing the input's buffer for the chunk's data: no copy of a large chunk.
WireResult<FileChunk> decode_file_chunk(std::vector<std::uint8_t>&& in);
WireResult<FileResponse> decode_file_response(std::span<const std::uint8_t> in);

void debug_write(std::string& out, const FileChunk& v);
void debug_write(std::string& out, const FileResponse& v);

}  // namespace dropnote
