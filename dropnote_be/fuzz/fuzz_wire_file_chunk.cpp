// The FileChunk decoder, on a borrowed input and on one whose buffer it reuses.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz_support.hpp"
#include "library/p2p_node/wire/file_push_messages.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  auto borrowed = dropnote::decode_file_chunk(in);
  auto owned = dropnote::decode_file_chunk(std::vector<std::uint8_t>(in.begin(), in.end()));
  FUZZ_CHECK(borrowed.has_value() == owned.has_value());
  if (!borrowed) return 0;
  FUZZ_CHECK(*borrowed == *owned);
  const auto again = dropnote::decode_file_chunk(dropnote::encode_file_chunk(*borrowed));
  FUZZ_CHECK(again && *again == *borrowed);
  return 0;
}
