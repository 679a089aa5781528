// The Encrypted envelope decoder, in both directions' limits.
#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz_support.hpp"
#include "library/p2p_node/wire/envelope.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  for (auto direction : {dropnote::MessageDirection::Request, dropnote::MessageDirection::Response}) {
    auto decoded = dropnote::decode_encrypted(in, direction);
    if (!decoded) continue;
    const auto again = dropnote::decode_encrypted(dropnote::encode_encrypted(*decoded), dropnote::MessageDirection::Response);
    FUZZ_CHECK(again && *again == *decoded);
  }
  return 0;
}
