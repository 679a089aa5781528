// The AuthWireRequest decoder.
#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz_support.hpp"
#include "library/p2p_node/wire/session_messages.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto decoded = dropnote::decode_auth_wire_request(std::span<const std::uint8_t>(data, size));
  if (!decoded) return 0;
  // Only the decoded values are compared, not the bytes, so an input may be encoded differently
  // from what the encoder writes and still pass.
  const auto again = dropnote::decode_auth_wire_request(dropnote::encode_auth_wire_request(*decoded));
  FUZZ_CHECK(again && *again == *decoded);
  return 0;
}
