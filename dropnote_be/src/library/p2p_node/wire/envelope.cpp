#include "library/p2p_node/wire/envelope.hpp"

#include "library/expected/try.hpp"

#include <string_view>

namespace dropnote {

namespace {
constexpr std::string_view kFields[] = {"nonce", "message", "_type"};
}

void encode_encrypted(const Encrypted& envelope, std::vector<std::uint8_t>& out) {
  out.reserve(out.size() + 32 + CborWriter::max_byte_array_size(envelope.message.size()));
  CborWriter w(out);
  w.map(3);
  w.text(kFields[0]);
  w.uint(envelope.nonce);
  w.text(kFields[1]);
  w.byte_array(envelope.message);
  w.text(kFields[2]);
  w.array(0);
}

std::vector<std::uint8_t> encode_encrypted(const Encrypted& envelope) {
  std::vector<std::uint8_t> out;
  encode_encrypted(envelope, out);
  return out;
}

WireResult<Encrypted> decode_encrypted(std::span<const std::uint8_t> in, MessageDirection direction) {
  if (in.size() > size_limit(direction))
    return std::unexpected(WireDecodeError(WireDecodeError::Kind::TooLarge, size_limit(direction),
                                           std::to_string(in.size()) + " bytes"));
  CborReader r(in);
  Encrypted out;
  auto record = read_record(r, kFields, [&](std::size_t field) -> WireResult<void> {
    switch (field) {
      case 0: {
        DROPNOTE_TRY_ASSIGN(auto v, r.read_uint());
        out.nonce = v;
        return {};
      }
      case 1: {
        DROPNOTE_TRY_ASSIGN(auto v, r.read_byte_array());
        out.message = std::move(v);
        return {};
      }
      default:
        return r.read_empty_array();
    }
  });
  if (!record) return std::unexpected(record.error());
  if (auto end = r.finish(); !end) return std::unexpected(end.error());
  return out;
}

}  // namespace dropnote
