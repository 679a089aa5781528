// AutoNAT v2 messages: on "/libp2p/autonat/2/dial-request" a Message holding one of DialRequest,
// DialResponse, DialDataRequest or DialDataResponse; on "/libp2p/autonat/2/dial-back" a DialBack
// answered by a DialBackResponse. Each is varint-length-prefixed on its stream. Decoding is
// bounded (kMaxMessageBytes, kMaxDialRequestAddrs addresses; addresses that do not parse are
// dropped) and refuses a Message without a known kind.
#pragma once

#include <cstdint>
#include <ostream>
#include <variant>
#include <vector>

#include "libp2p/core/error.hpp"
#include "libp2p/core/multiaddr.hpp"

namespace libp2p::autonat {

inline constexpr const char* kDialRequestProtocol = "/libp2p/autonat/2/dial-request";
inline constexpr const char* kDialBackProtocol = "/libp2p/autonat/2/dial-back";
inline constexpr size_t kMaxMessageBytes = 8192;
inline constexpr size_t kMaxDialRequestAddrs = 10;   // what a client asks to test at once
inline constexpr size_t kMaxDialDataChunk = 4096;    // data bytes per DialDataResponse
inline constexpr uint64_t kMaxDialDataBytes = 100000; // the most a server may ask us to send

enum class DialStatus : uint32_t { Unused = 0, DialError = 100, DialBackError = 101, Ok = 200 };
enum class ResponseStatus : uint32_t { InternalError = 0, RequestRejected = 100, DialRefused = 101, Ok = 200 };

struct DialRequest {
  std::vector<Multiaddr> addrs;
  uint64_t nonce = 0;
  bool operator==(const DialRequest&) const = default;
};
struct DialResponse {
  ResponseStatus status = ResponseStatus::InternalError;
  uint32_t addr_idx = 0;
  DialStatus dial_status = DialStatus::Unused;
  bool operator==(const DialResponse&) const = default;
};
struct DialDataRequest {
  uint32_t addr_idx = 0;
  uint64_t num_bytes = 0;
  bool operator==(const DialDataRequest&) const = default;
};
struct DialDataResponse {
  Bytes data;
  bool operator==(const DialDataResponse&) const = default;
};
using Message = std::variant<DialRequest, DialResponse, DialDataRequest, DialDataResponse>;

struct DialBack {
  uint64_t nonce = 0;
  bool operator==(const DialBack&) const = default;
};
struct DialBackResponse {  // its only status is OK (0)
  bool operator==(const DialBackResponse&) const = default;
};

std::ostream& operator<<(std::ostream& os, DialStatus s);
std::ostream& operator<<(std::ostream& os, ResponseStatus s);

Bytes encode(const Message& m);
Result<Message> decode_message(BytesView in);
Bytes encode(const DialBack& m);
Result<DialBack> decode_dial_back(BytesView in);
Bytes encode(const DialBackResponse& m);
Result<DialBackResponse> decode_dial_back_response(BytesView in);

}  // namespace libp2p::autonat
