/*
 * Negotiates which protocol a byte stream will carry by exchanging newline-ended messages. The
 * proposing side uses select, or the pair propose_lazy and confirm_lazy; the answering side uses
 * listen, which echoes a name to accept it and sends kNa to refuse. Both sides check that the
 * peer's first message is kHeader. Nothing is retried: a read, write or format error ends the
 * negotiation with that error.
 */
#include "libp2p/multistream/multistream.hpp"

namespace libp2p::multistream {


Task<Result<std::string>> read_message(ByteStream& s) {
  auto body = co_await read_length_prefixed(s, kMaxMessage);
  if (!body) co_return libp2p::unexpected(body.error());
  co_return decode_body(*body);
}

Task<Result<std::string>> select(ByteStream& s, std::vector<std::string> protocols) {
  if (protocols.empty()) co_return fail(Errc::InvalidArgument, "no protocol to propose");
  Bytes first = encode(kHeader);
  Bytes p0 = encode(protocols[0]);
  // Header and first proposal leave in one write, so an accepted first choice costs a single round
  // trip.
  first.insert(first.end(), p0.begin(), p0.end());
  if (auto w = co_await s.write(first); !w) co_return libp2p::unexpected(w.error());
  auto header = co_await read_message(s);
  if (!header) co_return libp2p::unexpected(header.error());
  if (*header != kHeader) co_return fail(Errc::Malformed, "multistream header \"" + *header + "\"");
  for (size_t i = 0; i < protocols.size(); ++i) {
    // The first name went out with the header; later ones follow one at a time, each after a kNa
    // reply. With {a, b} and replies kNa, b, the second pass returns b.
    if (i > 0) {
      if (auto w = co_await s.write(encode(protocols[i])); !w) co_return libp2p::unexpected(w.error());
    }
    auto reply = co_await read_message(s);
    if (!reply) co_return libp2p::unexpected(reply.error());
    if (*reply == protocols[i]) co_return *reply;
    if (*reply != kNa) co_return fail(Errc::Malformed, "unexpected multistream reply");
  }
  co_return fail(Errc::ProtocolNotSupported);
}

// Returns without reading, so both replies stay unread in the stream until confirm_lazy takes
// them; nothing else may read before that.
Task<Result<void>> propose_lazy(ByteStream& s, const std::string& protocol) {
  Bytes first = encode(kHeader);
  Bytes p0 = encode(protocol);
  first.insert(first.end(), p0.begin(), p0.end());
  co_return co_await s.write(first);
}

Task<Result<void>> confirm_lazy(ByteStream& s, const std::string& protocol) {
  auto header = co_await read_message(s);
  if (!header) co_return libp2p::unexpected(header.error());
  if (*header != kHeader) co_return fail(Errc::Malformed, "multistream header \"" + *header + "\"");
  auto reply = co_await read_message(s);
  if (!reply) co_return libp2p::unexpected(reply.error());
  if (*reply == protocol) co_return Result<void>{};
  if (*reply == kNa) co_return fail(Errc::ProtocolNotSupported);
  co_return fail(Errc::Malformed, "unexpected multistream reply");
}

Task<Result<std::string>> listen(ByteStream& s, std::function<bool(const std::string&)> supported) {
  auto header = co_await read_message(s);
  if (!header) co_return libp2p::unexpected(header.error());
  if (*header != kHeader) co_return fail(Errc::Malformed, "multistream header");
  if (auto w = co_await s.write(encode(kHeader)); !w) co_return libp2p::unexpected(w.error());
  for (size_t i = 0; i < kMaxProposals; ++i) {
    auto proposal = co_await read_message(s);
    if (!proposal) co_return libp2p::unexpected(proposal.error());
    // An empty name or kNa is refused without asking supported; echoing kNa would read as a
    // refusal to the proposer.
    if (*proposal != kNa && !proposal->empty() && supported(*proposal)) {
      if (auto w = co_await s.write(encode(*proposal)); !w) co_return libp2p::unexpected(w.error());
      co_return *proposal;
    }
    if (auto w = co_await s.write(encode(kNa)); !w) co_return libp2p::unexpected(w.error());
  }
  co_return fail(Errc::ProtocolViolation, "too many multistream proposals");
}

}  // namespace libp2p::multistream
