// The decoder of the answer to a session request: {"Ok": AuthWireResponse} or {"Err": AuthWireError}.
#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz_support.hpp"
#include "library/p2p_node/wire/session_messages.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto decoded = dropnote::decode_auth_wire_result(std::span<const std::uint8_t>(data, size));
  if (!decoded) return 0;
  const auto again = dropnote::decode_auth_wire_result(dropnote::encode_auth_wire_result(*decoded));
  FUZZ_CHECK(again && *again == *decoded);
  return 0;
}
