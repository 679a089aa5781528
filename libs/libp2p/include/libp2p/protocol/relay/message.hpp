// Circuit Relay v2 messages: HopMessage on "/libp2p/circuit/relay/0.2.0/hop" (a client reserves a
// slot on a relay, or asks it to connect a circuit to another peer) and StopMessage on
// "/libp2p/circuit/relay/0.2.0/stop" (the relay tells the destination of a circuit who is
// calling). Each is varint-length-prefixed on its stream. Decoding is bounded (kMaxMessageBytes,
// kMaxAddrs addresses; addresses that do not parse are dropped) and refuses a message without a
// type or with a peer id that is not one.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <vector>

#include "libp2p/core/error.hpp"
#include "libp2p/core/multiaddr.hpp"

namespace libp2p::relay {

inline constexpr const char* kHopProtocol = "/libp2p/circuit/relay/0.2.0/hop";
inline constexpr const char* kStopProtocol = "/libp2p/circuit/relay/0.2.0/stop";
inline constexpr size_t kMaxMessageBytes = 4096;
inline constexpr size_t kMaxAddrs = 32;

enum class Status : uint32_t {
  Unused = 0,
  Ok = 100,
  ReservationRefused = 200,
  ResourceLimitExceeded = 201,
  PermissionDenied = 202,
  ConnectionFailed = 203,
  NoReservation = 204,
  MalformedMessage = 400,
  UnexpectedMessage = 401,
};
std::ostream& operator<<(std::ostream& os, Status s);

struct Peer {
  PeerId id;
  std::vector<Multiaddr> addrs;
  bool operator==(const Peer&) const = default;
};

// What a relay allows one circuit; an absent field is no limit.
struct Limit {
  std::optional<uint32_t> duration;  // seconds
  std::optional<uint64_t> data;      // bytes per direction
  bool operator==(const Limit&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Limit& l);  // Limit { duration: Some(120), data: Some(131072) }

struct Reservation {
  uint64_t expire = 0;  // Unix time in seconds
  std::vector<Multiaddr> addrs;
  std::optional<Bytes> voucher;  // a signed envelope; kept as bytes, not checked
  bool operator==(const Reservation&) const = default;
};

struct HopMessage {
  enum class Type : uint32_t { Reserve = 0, Connect = 1, Status = 2 };
  Type type = Type::Reserve;
  std::optional<Peer> peer;
  std::optional<Reservation> reservation;
  std::optional<Limit> limit;
  std::optional<relay::Status> status;
  bool operator==(const HopMessage&) const = default;
};

struct StopMessage {
  enum class Type : uint32_t { Connect = 0, Status = 1 };
  Type type = Type::Connect;
  std::optional<Peer> peer;
  std::optional<Limit> limit;
  std::optional<relay::Status> status;
  bool operator==(const StopMessage&) const = default;
};

Bytes encode(const HopMessage& m);
Result<HopMessage> decode_hop(BytesView in);
Bytes encode(const StopMessage& m);
Result<StopMessage> decode_stop(BytesView in);

}  // namespace libp2p::relay
