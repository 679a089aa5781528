/*
 * Turns the request-response protocol's errors, ids and events into text. An error has two forms:
 * message() gives a full sentence, while operator<< gives the short enumerator name looked up by
 * name(). The stream operators nest: printing an Event visits the alternative it holds, and a
 * failure event in turn prints its error through that error's own operator. Request and response
 * bodies appear only as byte counts, so payload content stays out of the output.
 */
#include "libp2p/protocol/request_response_event.hpp"

namespace libp2p::request_response {

namespace {
// The switch has no default, so a compiler with switch warnings on can point out an enumerator
// added without a name here. A value outside the enumeration falls through to "Unknown".
const char* name(OutboundError::Kind k) {
  switch (k) {
    case OutboundError::Kind::DialFailure: return "DialFailure";
    case OutboundError::Kind::Timeout: return "Timeout";
    case OutboundError::Kind::ConnectionClosed: return "ConnectionClosed";
    case OutboundError::Kind::UnsupportedProtocols: return "UnsupportedProtocols";
    case OutboundError::Kind::Io: return "Io";
  }
  return "Unknown";
}
const char* name(InboundError::Kind k) {
  switch (k) {
    case InboundError::Kind::Timeout: return "Timeout";
    case InboundError::Kind::ConnectionClosed: return "ConnectionClosed";
    case InboundError::Kind::UnsupportedProtocols: return "UnsupportedProtocols";
    case InboundError::Kind::ResponseOmission: return "ResponseOmission";
    case InboundError::Kind::Io: return "Io";
  }
  return "Unknown";
}
}  // namespace

// Only Io appends detail; the other kinds return fixed text and ignore whatever detail holds.
std::string OutboundError::message() const {
  switch (kind) {
    case Kind::DialFailure: return "Failed to dial the requested peer";
    case Kind::Timeout: return "Timeout while waiting for a response";
    case Kind::ConnectionClosed: return "Connection was closed before a response was received";
    case Kind::UnsupportedProtocols: return "The remote supports none of the requested protocols";
    case Kind::Io: return "IO error on outbound stream: " + detail;
  }
  return "unknown outbound failure";
}

std::string InboundError::message() const {
  switch (kind) {
    case Kind::Timeout: return "Timeout while receiving request or sending response";
    case Kind::ConnectionClosed: return "Connection was closed before a response could be sent";
    case Kind::UnsupportedProtocols: return "The local peer supports none of the protocols requested by the remote";
    case Kind::ResponseOmission: return "The response channel was dropped without response being sent";
    case Kind::Io: return "IO error on inbound stream: " + detail;
  }
  return "unknown inbound failure";
}

std::ostream& operator<<(std::ostream& os, OutboundRequestId id) { return os << "OutboundRequestId(" << id.value << ")"; }
std::ostream& operator<<(std::ostream& os, InboundRequestId id) { return os << "InboundRequestId(" << id.value << ")"; }
std::ostream& operator<<(std::ostream& os, const ResponseChannel& c) {
  return os << "ResponseChannel { open: " << (c.is_open() ? "true" : "false") << " }";
}
// Prints the bare kind, such as Timeout, except for Io, which adds the quoted detail in
// parentheses so that free text stays delimited inside the surrounding event output.
std::ostream& operator<<(std::ostream& os, const OutboundError& e) {
  os << name(e.kind);
  if (e.kind == OutboundError::Kind::Io) {
    os << '(';
    write_quoted(os, e.detail);
    os << ')';
  }
  return os;
}
std::ostream& operator<<(std::ostream& os, const InboundError& e) {
  os << name(e.kind);
  if (e.kind == InboundError::Kind::Io) {
    os << '(';
    write_quoted(os, e.detail);
    os << ')';
  }
  return os;
}
std::ostream& operator<<(std::ostream& os, const Message& e) {
  os << "Message { peer: " << e.peer << ", connection_id: " << e.connection_id << ", message: ";
  // get_if yields null when the variant holds something else, so the else branch can use std::get,
  // which would throw if a third alternative were added and held. A 120-byte request prints as
  // <120 bytes>.
  if (auto* r = std::get_if<Request>(&e.message))
    os << "Request { request_id: " << r->request_id << ", request: <" << r->request.size()
       << " bytes>, channel: " << r->channel << " }";
  else {
    auto& p = std::get<Response>(e.message);
    os << "Response { request_id: " << p.request_id << ", response: <" << p.response.size() << " bytes> }";
  }
  return os << " }";
}
std::ostream& operator<<(std::ostream& os, const OutboundFailure& e) {
  return os << "OutboundFailure { peer: " << e.peer << ", connection_id: " << e.connection_id
            << ", request_id: " << e.request_id << ", error: " << e.error << " }";
}
std::ostream& operator<<(std::ostream& os, const InboundFailure& e) {
  return os << "InboundFailure { peer: " << e.peer << ", connection_id: " << e.connection_id
            << ", request_id: " << e.request_id << ", error: " << e.error << " }";
}
std::ostream& operator<<(std::ostream& os, const ResponseSent& e) {
  return os << "ResponseSent { peer: " << e.peer << ", connection_id: " << e.connection_id
            << ", request_id: " << e.request_id << " }";
}
// The generic lambda is instantiated for each alternative of Event, so an alternative without an
// operator<< stops this from compiling.
std::ostream& operator<<(std::ostream& os, const Event& e) {
  std::visit([&](const auto& v) { os << v; }, e);
  return os;
}

}  // namespace libp2p::request_response
