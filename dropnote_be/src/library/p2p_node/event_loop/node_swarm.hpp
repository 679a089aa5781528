// The event loop's swarm: the libp2p swarm over the behaviours of the network mode, in their
// fixed order (the file-push and session-establishment request-response protocols, identify,
// mDNS for "local-network"). Owned by the event loop and used only on its strand.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/strand.hpp>

#include "libp2p/core/error.hpp"
#include "libp2p/crypto/keys.hpp"
#include "libp2p/crypto/peer_id.hpp"
#include "libp2p/protocol/request_response_event.hpp"
#include "library/p2p_node/network_mode.hpp"
#include "library/p2p_node/node_error.hpp"

namespace dropnote {

inline constexpr std::string_view kFilePushProtocol = "/file-push/0.0.2";
inline constexpr std::string_view kSessionEstablishmentProtocol = "/session-establishment/0.0.1";

// One event of the swarm, as the stack reports it; opaque outside the swarm-event handlers.
struct NodeSwarmEvent;
using NodeSwarmEventPtr = std::shared_ptr<NodeSwarmEvent>;

// The printed form of a stack error.
std::string libp2p_debug_string(const libp2p::Error& e);

class NodeSwarm {
 public:
  static libp2p::Result<std::unique_ptr<NodeSwarm>> create(NetworkMode mode, asio::strand<asio::any_io_executor> strand,
                                                           libp2p::Ed25519KeyPair identity);
  ~NodeSwarm();

  const libp2p::PeerId& local_peer_id() const;
  LocalNodeInfo node_info(unsigned __int128 start_timestamp) const;

  libp2p::Result<void> listen_on(const std::string& multiaddr);

  // A request of the request-response behaviour at `behaviour`; the stack dials when needed.
  libp2p::request_response::OutboundRequestId send_request(std::size_t behaviour, const libp2p::PeerId& peer,
                                                           std::vector<std::uint8_t> request);
  // False when the channel can no longer take the answer.
  bool send_response(std::size_t behaviour, libp2p::request_response::ResponseChannel channel,
                     std::vector<std::uint8_t> response);

  // The next queued event, without waiting; the waker is called when one is queued.
  NodeSwarmEventPtr poll_event();
  void set_waker(std::function<void()> waker);

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  explicit NodeSwarm(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace dropnote
