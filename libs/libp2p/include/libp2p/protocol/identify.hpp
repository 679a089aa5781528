// Identify ("/ipfs/id/1.0.0") and identify push ("/ipfs/id/push/1.0.0"): one length-prefixed
// protobuf Identify message. Decoding refuses malformed protobuf and oversized lists; a listen
// address that does not parse is skipped (a newer peer may know protocols we do not).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "libp2p/core/multiaddr.hpp"

namespace libp2p::identify {

constexpr std::string_view kProtocolId = "/ipfs/id/1.0.0";
constexpr std::string_view kPushProtocolId = "/ipfs/id/push/1.0.0";
constexpr size_t kMaxMessage = 64 * 1024;
constexpr size_t kMaxListenAddrs = 128;
constexpr size_t kMaxProtocols = 256;

struct IdentifyInfo {
  std::optional<std::string> protocol_version;
  std::optional<std::string> agent_version;
  std::optional<PublicKey> public_key;
  std::vector<Multiaddr> listen_addrs;
  std::vector<std::string> protocols;
  std::optional<Multiaddr> observed_addr;
  bool has_listen_addrs = false;  // a push replaces only what it carries
  bool has_protocols = false;
};

std::ostream& operator<<(std::ostream& os, const IdentifyInfo& info);

Bytes encode(const IdentifyInfo& info);
Result<IdentifyInfo> decode(BytesView in);
// Applies a push: fields present in `push` replace those in `base`.
void merge(IdentifyInfo& base, const IdentifyInfo& push);

}  // namespace libp2p::identify
