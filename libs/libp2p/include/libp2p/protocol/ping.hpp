// Ping ("/ipfs/ping/1.0.0"): the dialer sends 32 random bytes, the listener echoes them back,
// repeatedly on one stream until the dialer closes.
#pragma once

#include <chrono>

#include "libp2p/core/stream.hpp"

namespace libp2p::ping {

constexpr std::string_view kProtocolId = "/ipfs/ping/1.0.0";
constexpr size_t kPayloadSize = 32;

Task<void> serve(ByteStream& s);
Task<Result<std::chrono::nanoseconds>> once(ByteStream& s);

}  // namespace libp2p::ping
