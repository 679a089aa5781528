// The Encrypted envelope decoder, in both directions' limits; the vector paths of the byte-array
// codec must agree with the portable ones, and the decoder that takes the input in parts with
// the one that takes it whole.
#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <span>

#include "fuzz_support.hpp"
#include "library/p2p_node/wire/envelope.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  for (auto direction : {dropnote::MessageDirection::Request, dropnote::MessageDirection::Response}) {
    auto decoded = dropnote::decode_encrypted(in, direction);
    dropnote::EnvelopeDecoder parts(direction);
    // The split depends on the input's size alone, so a failing input fails again with the same
    // pieces.
    std::uint32_t seed = static_cast<std::uint32_t>(size) * 2654435761u;
    for (std::size_t at = 0; at < size;) {
      seed = seed * 1103515245u + 12345u;
      // Each piece has 1 to size / 3 + 1 bytes, cut to what is left: 1 to 4 for an input of 10.
      // The minimum of 1 makes the loop end.
      const std::size_t n = std::min<std::size_t>(size - at, 1 + (seed >> 16) % (size / 3 + 1));
      parts.append(in.subspan(at, n));
      at += n;
    }
    auto assembled = parts.finish();
    FUZZ_CHECK(decoded.has_value() == assembled.has_value());
    if (decoded) FUZZ_CHECK(*decoded == *assembled);
    else FUZZ_CHECK(decoded.error().kind() == assembled.error().kind());
    dropnote::set_wire_simd_for_testing(dropnote::WireSimd::portable);
    auto portable = dropnote::decode_encrypted(in, direction);
    // Put back before the checks, since a rejected input continues with the next direction, whose
    // first decode is meant to take the vector path.
    dropnote::set_wire_simd_for_testing(dropnote::WireSimd::avx512);
    FUZZ_CHECK(decoded.has_value() == portable.has_value());
    if (!decoded) {
      // The two paths must agree on the whole error; the decoder in parts is held only to the same
      // kind.
      FUZZ_CHECK(decoded.error() == portable.error());
      continue;
    }
    FUZZ_CHECK(*decoded == *portable);
    const auto wire = dropnote::encode_encrypted(*decoded);
    dropnote::set_wire_simd_for_testing(dropnote::WireSimd::portable);
    const auto portable_wire = dropnote::encode_encrypted(*decoded);
    dropnote::set_wire_simd_for_testing(dropnote::WireSimd::avx512);
    FUZZ_CHECK(wire == portable_wire);
    // Decoded with the Response limits in both rounds, so a message accepted as a Request must
    // pass those too.
    const auto again = dropnote::decode_encrypted(wire, dropnote::MessageDirection::Response);
    FUZZ_CHECK(again && *again == *decoded);
  }
  return 0;
}
