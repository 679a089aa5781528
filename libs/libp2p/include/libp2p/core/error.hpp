// Error values of the libp2p stack. Every fallible operation returns Result<T>; nothing a peer
// sends turns into an exception or a crash. Each code has one display text, kept in error.cpp.
#pragma once

#include "libp2p/core/expected.hpp"
#include <ostream>
#include <string>
#include <system_error>

namespace libp2p {

enum class Errc {
  Io,                  // the operating system reported a socket error
  Eof,                 // the peer closed before a complete message arrived
  Timeout,             // a deadline passed
  Malformed,           // bytes that do not parse
  Oversized,           // a length beyond the limit for that message
  Truncated,           // input ended inside a value
  Unsupported,         // a well-formed value we do not implement (key type, protocol code)
  ProtocolNotSupported,// multistream-select: the peer answered "na" to every proposal
  HandshakeFailed,     // Noise: decryption or payload check failed
  BadSignature,        // a signature did not verify
  WrongPeerId,         // the remote proved a different identity than the one dialled
  StreamReset,         // the stream was reset by either side
  ConnectionClosed,    // the connection is gone
  TooManyStreams,      // a stream limit was reached
  ProtocolViolation,   // the peer broke a rule of the protocol (window, stream id, state)
  InvalidArgument,     // a local caller passed something unusable
};

const char* errc_name(Errc code);

struct Error {
  Errc code = Errc::Io;
  std::string detail;

  // Display text: the code's text, then the detail when there is one.
  std::string message() const;
  bool operator==(Errc c) const { return code == c; }
};

std::ostream& operator<<(std::ostream& os, const Error& e);  // printed form: Error { code: .., detail: ".." }
// Writes `s` in double quotes with \" \\ \n \r \t and \u{..} escapes, as printed forms show texts.
void write_quoted(std::ostream& os, std::string_view s);

template <class T>
using Result = libp2p::expected<T, Error>;

inline libp2p::unexpected<Error> fail(Errc code, std::string detail = {}) {
  return libp2p::unexpected<Error>(Error{code, std::move(detail)});
}
libp2p::unexpected<Error> fail_io(const std::error_code& ec);

}  // namespace libp2p
