// The event loop's swarm: the libp2p swarm over the composed behaviour of the network mode
// (p2p_node/behaviour/). Owned by the event loop and used only on its strand. The two
// request-response behaviours are named by their types (kFilePushBehaviour,
// kSessionBehaviour).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/strand.hpp>

#include "libp2p/core/error.hpp"
#include "libp2p/core/multiaddr.hpp"
#include "libp2p/crypto/keys.hpp"
#include "libp2p/crypto/peer_id.hpp"
#include "libp2p/protocol/request_response_event.hpp"
#include "library/p2p_node/behaviour/request_response_behaviours.hpp"
#include "library/p2p_node/network_mode.hpp"
#include "library/p2p_node/node_error.hpp"

namespace dropnote {

// Names a behaviour of the composition by its type.
template <class B>
struct BehaviourType {
  using type = B;
};
inline constexpr BehaviourType<FilePushBehaviour> kFilePushBehaviour{};
inline constexpr BehaviourType<SessionEstablishmentBehaviour> kSessionBehaviour{};

// One event of the swarm, as the stack reports it; opaque outside the swarm-event handlers.
struct NodeSwarmEvent;
using NodeSwarmEventPtr = std::shared_ptr<NodeSwarmEvent>;

// The printed form of a stack error.
std::string libp2p_debug_string(const libp2p::Error& e);

class NodeSwarm {
 public:
  static libp2p::Result<std::unique_ptr<NodeSwarm>> create(NetworkMode mode, asio::strand<asio::any_io_executor> strand,
                                                           libp2p::Ed25519KeyPair identity,
                                                           std::vector<asio::any_io_executor> connection_executors = {});
  ~NodeSwarm();

  const libp2p::PeerId& local_peer_id() const;
  LocalNodeInfo node_info(unsigned __int128 start_timestamp) const;

  // The listener's id.
  libp2p::Result<std::uint64_t> listen_on(const std::string& multiaddr);

  // A request of the request-response behaviour B; the stack dials when needed.
  template <class B>
  libp2p::request_response::OutboundRequestId send_request(BehaviourType<B>, const libp2p::PeerId& peer,
                                                           std::vector<std::uint8_t> request) {
    return request_response(BehaviourType<B>{}).send_request(peer, std::move(request));
  }
  // False when the channel can no longer take the answer.
  template <class B>
  bool send_response(BehaviourType<B>, libp2p::request_response::ResponseChannel channel,
                     std::vector<std::uint8_t> response) {
    return request_response(BehaviourType<B>{}).send_response(std::move(channel), std::move(response)).has_value();
  }

  // The next queued event, without waiting; the waker is called when one is queued.
  NodeSwarmEventPtr poll_event();
  void set_waker(std::function<void()> waker);

  // Kademlia (internet mode only; the local swarm has none and stops the program): the
  // routing table's peers (empty in local mode), adding an address, removing a peer.
  void kad_add_address(const libp2p::PeerId& peer, const libp2p::Multiaddr& addr);
  void kad_remove_peer(const libp2p::PeerId& peer);
  std::vector<libp2p::PeerId> kad_routing_table() const;
  // Starts the DHT's lookup of the peer (its end is a Kademlia event); false without a DHT
  // (local-network mode) or with an empty routing table.
  bool kad_find_peer(const libp2p::PeerId& peer);
  // The address our direct connection `connection_id` was dialled on (internet mode; nullopt
  // otherwise, or for an accepted or relayed connection).
  std::optional<libp2p::Multiaddr> relay_dialled_address(std::uint64_t connection_id) const;

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  libp2p::RequestResponse& request_response(BehaviourType<FilePushBehaviour>);
  libp2p::RequestResponse& request_response(BehaviourType<SessionEstablishmentBehaviour>);
  explicit NodeSwarm(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace dropnote
