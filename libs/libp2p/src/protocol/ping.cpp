/*
 * Echoes fixed-size ping payloads until the stream fails or ends, and measures one round trip from
 * the sending side.
 */
#include "libp2p/protocol/ping.hpp"

#include <sodium.h>

#include <array>

namespace libp2p::ping {

Task<void> serve(ByteStream& s) {
  std::array<uint8_t, kPayloadSize> buf;
  for (;;) {
    if (!co_await read_exact(s, buf)) break;
    if (!co_await s.write(buf)) break;
  }
  co_await s.close_write();
}

Task<Result<std::chrono::nanoseconds>> once(ByteStream& s) {
  std::array<uint8_t, kPayloadSize> out, in;
  // Random bytes tie the echo to this ping, since a stale or made-up reply would not match.
  randombytes_buf(out.data(), out.size());
  // The steady clock keeps wall clock adjustments out of the result.
  auto start = std::chrono::steady_clock::now();
  if (auto w = co_await s.write(out); !w) co_return libp2p::unexpected(w.error());
  if (auto r = co_await read_exact(s, in); !r) co_return libp2p::unexpected(r.error());
  if (in != out) co_return fail(Errc::ProtocolViolation, "ping payload differs");
  co_return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
}

}  // namespace libp2p::ping
