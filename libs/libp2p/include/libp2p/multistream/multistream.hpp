// multistream-select 1.0: each message is a uvarint length, the text and "\n". The dialer sends
// the header and its first proposal in one write; the listener echoes a supported protocol or
// answers "na". Reads are byte-exact, so data pipelined right after a proposal stays in the stream.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "libp2p/core/stream.hpp"
#include "libp2p/multistream/codec.hpp"

namespace libp2p::multistream {

Task<Result<std::string>> read_message(ByteStream& s);

// Dialer: proposes each protocol in turn; returns the one the listener accepted.
Task<Result<std::string>> select(ByteStream& s, std::vector<std::string> protocols);
// Lazy dialer for a single protocol: sends the header and the proposal without waiting for the
// answers, so the protocol's first message can follow at once; confirm_lazy reads the listener's
// two answers later (ProtocolNotSupported when it said "na").
Task<Result<void>> propose_lazy(ByteStream& s, const std::string& protocol);
Task<Result<void>> confirm_lazy(ByteStream& s, const std::string& protocol);
// Listener: answers proposals until one is supported; returns it.
Task<Result<std::string>> listen(ByteStream& s, std::function<bool(const std::string&)> supported);

}  // namespace libp2p::multistream
