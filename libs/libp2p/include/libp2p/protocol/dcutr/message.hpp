// DCUtR's HolePunch message on "/libp2p/dcutr": CONNECT (with the sender's observed and listen
// addresses) and SYNC, varint-length-prefixed on a stream of a relayed connection. Decoding is
// bounded (kMaxMessageBytes, kMaxAddrs addresses; addresses that do not parse are dropped) and
// refuses a message without a type or with an unknown one.
#pragma once

#include <cstdint>
#include <vector>

#include "libp2p/core/error.hpp"
#include "libp2p/core/multiaddr.hpp"

namespace libp2p::dcutr {

inline constexpr const char* kProtocol = "/libp2p/dcutr";
inline constexpr size_t kMaxMessageBytes = 4096;
inline constexpr size_t kMaxAddrs = 32;

struct HolePunch {
  enum class Type : uint32_t { Connect = 100, Sync = 300 };
  Type type = Type::Connect;
  std::vector<Multiaddr> obs_addrs;
  bool operator==(const HolePunch&) const = default;
};

Bytes encode(const HolePunch& m);
Result<HolePunch> decode(BytesView in);

}  // namespace libp2p::dcutr
