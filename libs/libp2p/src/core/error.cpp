/*
 * Turns errors into text in two forms. message() joins a readable phrase for the code with the
 * detail, while the stream operator prints the code's name and the detail as a quoted string, with
 * control characters escaped.
 */
#include "libp2p/core/error.hpp"


namespace libp2p {

// Having no default case lets the compiler warn when a new code is not listed. The final return
// covers values outside the enum.
const char* errc_name(Errc code) {
  switch (code) {
    case Errc::Io: return "Io";
    case Errc::Eof: return "Eof";
    case Errc::Timeout: return "Timeout";
    case Errc::Malformed: return "Malformed";
    case Errc::Oversized: return "Oversized";
    case Errc::Truncated: return "Truncated";
    case Errc::Unsupported: return "Unsupported";
    case Errc::ProtocolNotSupported: return "ProtocolNotSupported";
    case Errc::HandshakeFailed: return "HandshakeFailed";
    case Errc::BadSignature: return "BadSignature";
    case Errc::WrongPeerId: return "WrongPeerId";
    case Errc::StreamReset: return "StreamReset";
    case Errc::ConnectionClosed: return "ConnectionClosed";
    case Errc::TooManyStreams: return "TooManyStreams";
    case Errc::ProtocolViolation: return "ProtocolViolation";
    case Errc::InvalidArgument: return "InvalidArgument";
  }
  return "Unknown";
}

// Must be extended together with errc_name when a code is added.
static const char* errc_text(Errc code) {
  switch (code) {
    case Errc::Io: return "I/O error";
    case Errc::Eof: return "unexpected end of stream";
    case Errc::Timeout: return "timed out";
    case Errc::Malformed: return "malformed input";
    case Errc::Oversized: return "input exceeds size limit";
    case Errc::Truncated: return "truncated input";
    case Errc::Unsupported: return "unsupported";
    case Errc::ProtocolNotSupported: return "protocol not supported by peer";
    case Errc::HandshakeFailed: return "security handshake failed";
    case Errc::BadSignature: return "invalid signature";
    case Errc::WrongPeerId: return "remote peer id differs from the expected one";
    case Errc::StreamReset: return "stream reset";
    case Errc::ConnectionClosed: return "connection closed";
    case Errc::TooManyStreams: return "too many streams";
    case Errc::ProtocolViolation: return "protocol violation";
    case Errc::InvalidArgument: return "invalid argument";
  }
  return "unknown error";
}

// A Truncated error with the detail "varint" reads "truncated input: varint"; without a detail the
// colon is left out too.
std::string Error::message() const {
  std::string s = errc_text(code);
  if (!detail.empty()) {
    s += ": ";
    s += detail;
  }
  return s;
}

void write_quoted(std::ostream& os, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  os << '"';
  for (char ch : s) {
    // Where char is signed, bytes from 0x80 up would be negative and pass for control characters.
    auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') os << '\\' << ch;
    else if (c == '\n') os << "\\n";
    else if (c == '\r') os << "\\r";
    else if (c == '\t') os << "\\t";
    else if (c < 0x20 || c == 0x7f) os << "\\u{" << kHex[c >> 4] << kHex[c & 15] << '}';
    else os << ch;
  }
  os << '"';
}

std::ostream& operator<<(std::ostream& os, const Error& e) {
  os << "Error { code: " << errc_name(e.code) << ", detail: ";
  write_quoted(os, e.detail);
  return os << " }";
}

}  // namespace libp2p
