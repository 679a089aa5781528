#include "library/p2p_node/event_loop/node_swarm.hpp"

#include <sstream>

#include "libp2p/discovery/mdns_behaviour.hpp"
#include "libp2p/protocol/identify_behaviour.hpp"
#include "libp2p/protocol/request_response.hpp"
#include "libp2p/swarm/swarm.hpp"
#include "library/logging/log.hpp"
#include "library/p2p_node/event_loop/node_swarm_event.hpp"

namespace dropnote {

std::string libp2p_debug_string(const libp2p::Error& e) {
  std::ostringstream os;
  os << e;
  return os.str();
}

struct NodeSwarm::Impl {
  Impl(NetworkMode m, libp2p::Swarm s) : mode(m), swarm(std::move(s)) {}
  NetworkMode mode;
  libp2p::Swarm swarm;
};

namespace {
constexpr auto kRequestTimeout = std::chrono::seconds(10);
constexpr std::size_t kMaxConcurrentStreams = 100;
constexpr std::size_t kRequestSizeLimit = 1 << 20;
constexpr std::size_t kResponseSizeLimit = 10 << 20;
constexpr auto kIdleConnectionTimeout = std::chrono::seconds(10);
constexpr auto kMdnsRecordLifetime = std::chrono::seconds(360);
constexpr auto kMdnsQueryInterval = std::chrono::seconds(300);

std::unique_ptr<libp2p::swarm::NetworkBehaviour> request_response(std::string_view protocol) {
  libp2p::request_response::Config cfg;
  cfg.protocol = std::string(protocol);
  cfg.support = libp2p::request_response::ProtocolSupport::Full;
  cfg.request_timeout = kRequestTimeout;
  cfg.max_concurrent_streams = kMaxConcurrentStreams;
  cfg.request_size_limit = kRequestSizeLimit;
  cfg.response_size_limit = kResponseSizeLimit;
  return std::make_unique<libp2p::RequestResponse>(std::move(cfg));
}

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
  std::vector<std::unique_ptr<libp2p::swarm::NetworkBehaviour>> behaviours;
  behaviours.push_back(request_response(kFilePushProtocol));
  behaviours.push_back(request_response(kSessionEstablishmentProtocol));
  behaviours.push_back(std::make_unique<libp2p::IdentifyBehaviour>());
  libp2p::mdns::Config mdns;
  mdns.ttl = kMdnsRecordLifetime;
  mdns.query_interval = kMdnsQueryInterval;
  mdns.enable_ipv6 = false;
  const auto peer_id = libp2p::PeerId::from_public_key(identity.public_key());
  auto discovery = libp2p::MdnsBehaviour::create(strand, peer_id, mdns);
  if (!discovery) return libp2p::unexpected(discovery.error());
  behaviours.push_back(std::move(*discovery));
  libp2p::swarm::SwarmConfig cfg;
  cfg.idle_connection_timeout = kIdleConnectionTimeout;
  cfg.host.protocol_version = "/ipfs/id/1.0.0";
  cfg.print = print_line;
  libp2p::Swarm swarm(std::move(strand), std::move(identity), std::move(behaviours), std::move(cfg));
  return std::unique_ptr<NodeSwarm>(new NodeSwarm(std::make_unique<Impl>(mode, std::move(swarm))));
}

NodeSwarm::NodeSwarm(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
NodeSwarm::~NodeSwarm() {
  if (impl_) impl_->swarm.stop();
}

const libp2p::PeerId& NodeSwarm::local_peer_id() const { return impl_->swarm.local_peer_id(); }

LocalNodeInfo NodeSwarm::node_info(unsigned __int128 start_timestamp) const {
  LocalNodeInfo info;
  info.peer_id = impl_->swarm.local_peer_id().to_string();
  for (const auto& a : impl_->swarm.external_addresses()) info.external_addresses.push_back(a.to_string());
  for (const auto& a : impl_->swarm.listeners()) info.listen_addresses.push_back(a.to_string());
  info.connected_peers = impl_->swarm.connected_peers();
  info.start_timestamp = start_timestamp;
  return info;
}

libp2p::Result<void> NodeSwarm::listen_on(const std::string& text) {
  auto addr = libp2p::Multiaddr::from_string(text);
  if (!addr) return libp2p::unexpected(addr.error());
  auto listened = impl_->swarm.listen_on(*addr);
  if (!listened) return libp2p::unexpected(listened.error());
  return {};
}

libp2p::request_response::OutboundRequestId NodeSwarm::send_request(std::size_t behaviour, const libp2p::PeerId& peer,
                                                                    std::vector<std::uint8_t> request) {
  return impl_->swarm.behaviour<libp2p::RequestResponse>(behaviour).send_request(peer, std::move(request));
}

bool NodeSwarm::send_response(std::size_t behaviour, libp2p::request_response::ResponseChannel channel,
                              std::vector<std::uint8_t> response) {
  return impl_->swarm.behaviour<libp2p::RequestResponse>(behaviour).send_response(std::move(channel), std::move(response))
      .has_value();
}

NodeSwarmEventPtr NodeSwarm::poll_event() {
  auto event = impl_->swarm.poll_event();
  if (!event) return nullptr;
  return std::make_shared<NodeSwarmEvent>(NodeSwarmEvent{std::move(*event)});
}

void NodeSwarm::set_waker(std::function<void()> waker) { impl_->swarm.set_waker(std::move(waker)); }

}  // namespace dropnote
