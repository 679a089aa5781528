#include "library/p2p_node/event_loop/node_swarm.hpp"

#include <sstream>

#include "library/logging/log.hpp"
#include "library/p2p_node/event_loop/node_swarm_event.hpp"

namespace dropnote {

std::string libp2p_debug_string(const libp2p::Error& e) {
  std::ostringstream os;
  os << e;
  return os.str();
}

struct NodeSwarm::Impl {
  Impl(NetworkMode m, LocalSwarm s) : mode(m), swarm(std::move(s)) {}
  NetworkMode mode;
  LocalSwarm swarm;
};

namespace {
constexpr auto kIdleConnectionTimeout = std::chrono::seconds(10);

// The stack's diagnostic lines share standard output with the log, under the same lock.
void print_line(std::string_view line) {
  std::lock_guard lock(log::stdout_lock());
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}
}  // namespace

libp2p::Result<std::unique_ptr<NodeSwarm>> NodeSwarm::create(NetworkMode mode, asio::strand<asio::any_io_executor> strand,
                                                             libp2p::Ed25519KeyPair identity) {
  if (mode == NetworkMode::internet) {
    return libp2p::fail(libp2p::Errc::Unsupported, "the \"internet\" network mode is not supported yet");
  }
  const auto peer_id = libp2p::PeerId::from_public_key(identity.public_key());
  auto behaviours = make_local_network_behaviour(strand, peer_id);
  if (!behaviours) return libp2p::unexpected(behaviours.error());
  libp2p::swarm::SwarmConfig cfg;
  cfg.idle_connection_timeout = kIdleConnectionTimeout;
  cfg.host.protocol_version = "/ipfs/id/1.0.0";
  cfg.print = print_line;
  try {
    LocalSwarm swarm(std::move(strand), std::move(identity), std::move(*behaviours), std::move(cfg));
    return std::unique_ptr<NodeSwarm>(new NodeSwarm(std::make_unique<Impl>(mode, std::move(swarm))));
  } catch (const std::exception& e) {  // a transport that cannot be made
    return libp2p::fail(libp2p::Errc::Io, e.what());
  }
}

NodeSwarm::NodeSwarm(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
NodeSwarm::~NodeSwarm() {
  if (impl_) impl_->swarm.stop();
}

const libp2p::PeerId& NodeSwarm::local_peer_id() const { return impl_->swarm.local_peer_id(); }
NetworkMode NodeSwarm::mode() const { return impl_->mode; }

LocalNodeInfo NodeSwarm::node_info(unsigned __int128 start_timestamp) const {
  LocalNodeInfo info;
  info.peer_id = impl_->swarm.local_peer_id().to_string();
  for (const auto& a : impl_->swarm.external_addresses()) info.external_addresses.push_back(a.to_string());
  for (const auto& a : impl_->swarm.listeners()) info.listen_addresses.push_back(a.to_string());
  info.connected_peers = impl_->swarm.connected_peers();
  info.start_timestamp = start_timestamp;
  return info;
}

libp2p::Result<std::uint64_t> NodeSwarm::listen_on(const std::string& text) {
  auto addr = libp2p::Multiaddr::from_string(text);
  if (!addr) return libp2p::unexpected(addr.error());
  auto listened = impl_->swarm.listen_on(*addr);
  if (!listened) return libp2p::unexpected(listened.error());
  return listened->value;
}

bool NodeSwarm::remove_listener(std::uint64_t listener_id) {
  return impl_->swarm.remove_listener(libp2p::swarm::ListenerId{listener_id});
}

libp2p::RequestResponse& NodeSwarm::request_response(BehaviourType<FilePushBehaviour>) {
  return impl_->swarm.behaviour<FilePushBehaviour>();
}
libp2p::RequestResponse& NodeSwarm::request_response(BehaviourType<SessionEstablishmentBehaviour>) {
  return impl_->swarm.behaviour<SessionEstablishmentBehaviour>();
}

NodeSwarmEventPtr NodeSwarm::poll_event() {
  auto event = impl_->swarm.poll_event();
  if (!event) return nullptr;
  return std::make_shared<NodeSwarmEvent>(NodeSwarmEvent{std::move(*event)});
}

void NodeSwarm::set_waker(std::function<void()> waker) { impl_->swarm.set_waker(std::move(waker)); }

}  // namespace dropnote
