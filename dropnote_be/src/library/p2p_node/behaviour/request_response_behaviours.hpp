// The node's two request-response protocols, each a behaviour type of its own so that the
// compositions of both network modes hold them side by side and reach each by its type.
#pragma once

#include <chrono>
#include <string_view>

#include "libp2p/protocol/request_response.hpp"

namespace dropnote {

inline constexpr std::string_view kFilePushProtocol = "/file-push/0.0.2";
inline constexpr std::string_view kSessionEstablishmentProtocol = "/session-establishment/0.0.1";
// How long file chunks for a peer reached only through a relay wait for a hole punch's direct
// connection (counted from the relayed connection's start) before they take the relayed one.
inline constexpr std::chrono::milliseconds kHolePunchWait{10000};

// "/file-push/0.0.2": file chunks and their answers.
struct FilePushBehaviour final : libp2p::RequestResponse {
  FilePushBehaviour();
};

// "/session-establishment/0.0.1": the session handshake.
struct SessionEstablishmentBehaviour final : libp2p::RequestResponse {
  SessionEstablishmentBehaviour();
};

}  // namespace dropnote
