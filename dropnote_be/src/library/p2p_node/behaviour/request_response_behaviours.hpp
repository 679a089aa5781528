// The node's two request-response protocols, each a behaviour type of its own so that the
// compositions of both network modes hold them side by side and reach each by its type.
#pragma once

#include <string_view>

#include "libp2p/protocol/request_response.hpp"

namespace dropnote {

inline constexpr std::string_view kFilePushProtocol = "/file-push/0.0.2";
inline constexpr std::string_view kSessionEstablishmentProtocol = "/session-establishment/0.0.1";

// "/file-push/0.0.2": file chunks and their answers.
struct FilePushBehaviour final : libp2p::RequestResponse {
  FilePushBehaviour();
};

// "/session-establishment/0.0.1": the session handshake.
struct SessionEstablishmentBehaviour final : libp2p::RequestResponse {
  SessionEstablishmentBehaviour();
};

}  // namespace dropnote
