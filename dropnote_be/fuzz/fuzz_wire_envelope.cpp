// The Encrypted envelope decoder, in both directions' limits; the vector paths of the byte-array
// codec must agree with the portable ones.
#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz_support.hpp"
#include "library/p2p_node/wire/envelope.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  for (auto direction : {dropnote::MessageDirection::Request, dropnote::MessageDirection::Response}) {
    auto decoded = dropnote::decode_encrypted(in, direction);
    dropnote::set_wire_simd_for_testing(dropnote::WireSimd::portable);
    auto portable = dropnote::decode_encrypted(in, direction);
    dropnote::set_wire_simd_for_testing(dropnote::WireSimd::avx512);
    FUZZ_CHECK(decoded.has_value() == portable.has_value());
    if (!decoded) {
      FUZZ_CHECK(decoded.error() == portable.error());
      continue;
    }
    FUZZ_CHECK(*decoded == *portable);
    const auto wire = dropnote::encode_encrypted(*decoded);
    dropnote::set_wire_simd_for_testing(dropnote::WireSimd::portable);
    const auto portable_wire = dropnote::encode_encrypted(*decoded);
    dropnote::set_wire_simd_for_testing(dropnote::WireSimd::avx512);
    FUZZ_CHECK(wire == portable_wire);
    const auto again = dropnote::decode_encrypted(wire, dropnote::MessageDirection::Response);
    FUZZ_CHECK(again && *again == *decoded);
  }
  return 0;
}
