// Events of a request-response behaviour and the response channel of an inbound request.
// Requests and responses are opaque bytes; the application encodes and decodes them.
#pragma once

#include <memory>

#include "libp2p/swarm/types.hpp"

namespace libp2p::request_response {

struct OutboundRequestId {
  uint64_t value = 0;
  auto operator<=>(const OutboundRequestId&) const = default;
};
struct InboundRequestId {
  uint64_t value = 0;
  auto operator<=>(const InboundRequestId&) const = default;
};

namespace detail {
struct InboundExchange;
}

// Answers one inbound request, at most once (Behaviour::send_response). Copies share the one
// exchange. When the last copy goes without an answer, the request fails with ResponseOmission
// and the requester sees its stream reset.
class ResponseChannel {
 public:
  ResponseChannel() = default;
  // False once answered, timed out, or its connection closed.
  bool is_open() const;

 private:
  friend class Behaviour;
  struct Holder;
  explicit ResponseChannel(std::shared_ptr<Holder> h) : h_(std::move(h)) {}
  std::shared_ptr<Holder> h_;
};

// Takes an inbound request's bytes part by part while they arrive, for an application that
// decodes a large request as it comes instead of after its last byte (Config::request_assembler).
class RequestAssembler {
 public:
  virtual ~RequestAssembler() = default;
  // Each part once, in order, on the stream's executor; the part is the assembler's to keep.
  virtual void append(Bytes part) = 0;
};

struct Request {
  InboundRequestId request_id;
  Bytes request;  // empty when `assembled` holds it
  ResponseChannel channel;
  std::shared_ptr<RequestAssembler> assembled;  // with Config::request_assembler: it had every part
};
struct Response {
  OutboundRequestId request_id;
  Bytes response;
};

struct OutboundError {
  enum class Kind { DialFailure, Timeout, ConnectionClosed, UnsupportedProtocols, Io };
  Kind kind = Kind::Io;
  std::string detail;  // for Io
  std::string message() const;
  bool operator==(Kind k) const { return kind == k; }
};
struct InboundError {
  enum class Kind { Timeout, ConnectionClosed, UnsupportedProtocols, ResponseOmission, Io };
  Kind kind = Kind::Io;
  std::string detail;  // for Io
  std::string message() const;
  bool operator==(Kind k) const { return kind == k; }
};

struct Message {
  PeerId peer;
  swarm::ConnectionId connection_id;
  std::variant<Request, Response> message;
};
struct OutboundFailure {
  PeerId peer;
  swarm::ConnectionId connection_id;  // of the dial for DialFailure
  OutboundRequestId request_id;
  OutboundError error;
  bool relayed = false;  // the exchange ran over a relayed connection (which a relay limits)
};
struct InboundFailure {
  PeerId peer;
  swarm::ConnectionId connection_id;
  InboundRequestId request_id;
  InboundError error;
};
struct ResponseSent {
  PeerId peer;
  swarm::ConnectionId connection_id;
  InboundRequestId request_id;
};
using Event = std::variant<Message, OutboundFailure, InboundFailure, ResponseSent>;

std::ostream& operator<<(std::ostream& os, OutboundRequestId id);  // OutboundRequestId(1)
std::ostream& operator<<(std::ostream& os, InboundRequestId id);
std::ostream& operator<<(std::ostream& os, const ResponseChannel& c);
std::ostream& operator<<(std::ostream& os, const OutboundError& e);  // DialFailure, Io("..")
std::ostream& operator<<(std::ostream& os, const InboundError& e);
std::ostream& operator<<(std::ostream& os, const Message& e);       // payload bytes as their length
std::ostream& operator<<(std::ostream& os, const OutboundFailure& e);
std::ostream& operator<<(std::ostream& os, const InboundFailure& e);
std::ostream& operator<<(std::ostream& os, const ResponseSent& e);
std::ostream& operator<<(std::ostream& os, const Event& e);

}  // namespace libp2p::request_response

template <>
struct std::hash<libp2p::request_response::OutboundRequestId> {
  size_t operator()(libp2p::request_response::OutboundRequestId id) const noexcept { return std::hash<uint64_t>{}(id.value); }
};
