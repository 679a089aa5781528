// The FileResponse decoder.
#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz_support.hpp"
#include "library/p2p_node/wire/file_push_messages.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto decoded = dropnote::decode_file_response(std::span<const std::uint8_t>(data, size));
  if (!decoded) return 0;
  // Ties the flag to the first byte: an accepted input must start with exactly 1 or 0, so one
  // starting with 2 must be rejected. The size test guards the read.
  FUZZ_CHECK(size >= 1 && data[0] == (decoded->accepted ? 1 : 0));
  const auto again = dropnote::decode_file_response(dropnote::encode_file_response(*decoded));
  FUZZ_CHECK(again && *again == *decoded);
  return 0;
}
