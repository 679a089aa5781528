// Multiaddr: self-describing network addresses in text ("/ip4/127.0.0.1/tcp/4001/p2p/12D3...")
// and binary (varint code, then a fixed-size or varint-length-prefixed value) form. Every
// protocol of the node is known; an unknown code in received bytes is refused, since its value
// length cannot be known, and the caller drops that one address.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "libp2p/core/codec.hpp"
#include "libp2p/crypto/peer_id.hpp"

namespace libp2p {

namespace proto {
constexpr uint32_t kIp4 = 4, kTcp = 6, kUdp = 273, kDccp = 33, kIp6 = 41, kIp6Zone = 42, kDns = 53,
                   kDns4 = 54, kDns6 = 55, kDnsaddr = 56, kSctp = 132, kUnix = 400, kP2p = 421,
                   kTls = 448, kSni = 449, kNoise = 454, kQuic = 460, kQuicV1 = 461,
                   kWebtransport = 465, kCerthash = 466, kHttp = 480, kWs = 477, kWss = 478,
                   kP2pCircuit = 290, kWebrtcDirect = 280, kWebrtc = 281, kMemory = 777;
}

struct MultiaddrComponent {
  uint32_t code = 0;
  Bytes value;
  bool operator==(const MultiaddrComponent&) const = default;
};

class Multiaddr {
 public:
  static constexpr size_t kMaxBytes = 1024;

  Multiaddr() = default;
  static Result<Multiaddr> from_string(std::string_view text);
  static Result<Multiaddr> from_bytes(BytesView in);

  std::string to_string() const;
  Bytes to_bytes() const;
  const std::vector<MultiaddrComponent>& components() const { return components_; }
  bool empty() const { return components_.empty(); }

  void push_back(MultiaddrComponent c) { components_.push_back(std::move(c)); }
  Multiaddr with_peer_id(const PeerId& id) const;  // appends /p2p/<id>
  Multiaddr without_peer_id() const;               // drops a trailing /p2p/<id>
  std::optional<PeerId> peer_id() const;           // the last /p2p component

  bool operator==(const Multiaddr&) const = default;

 private:
  std::vector<MultiaddrComponent> components_;
};
std::ostream& operator<<(std::ostream& os, const Multiaddr& a);

}  // namespace libp2p
