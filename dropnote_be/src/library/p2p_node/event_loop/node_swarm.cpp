#include "library/p2p_node/event_loop/node_swarm.hpp"

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "libp2p/dns/dns_transport.hpp"
#include "libp2p/transport/quic/quic_transport.hpp"
#include "libp2p/transport/tcp/tcp_transport.hpp"
#include "library/logging/log.hpp"
#include "library/p2p_node/event_loop/node_swarm_event.hpp"

namespace dropnote {

std::string libp2p_debug_string(const libp2p::Error& e) {
  std::ostringstream os;
  os << e;
  return os.str();
}

struct NodeSwarm::Impl {
  template <class S>
  Impl(NetworkMode m, S s) : mode(m), swarm(std::in_place_type<S>, std::move(s)) {}
  NetworkMode mode;
  std::variant<LocalSwarm, PublicSwarm> swarm;
};

namespace {
constexpr auto kIdleConnectionTimeout = std::chrono::seconds(10);
constexpr auto kLocalTcpHeadStart = std::chrono::milliseconds(250);

// The stack's diagnostic lines share standard output with the log, under the same lock.
void print_line(std::string_view line) {
  std::lock_guard lock(log::stdout_lock());
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}
}  // namespace

libp2p::Result<std::unique_ptr<NodeSwarm>> NodeSwarm::create(NetworkMode mode, asio::strand<asio::any_io_executor> strand,
                                                             libp2p::Ed25519KeyPair identity,
                                                             std::vector<asio::any_io_executor> connection_executors) {
  const auto peer_id = libp2p::PeerId::from_public_key(identity.public_key());
  libp2p::swarm::SwarmConfig cfg;
  cfg.idle_connection_timeout = kIdleConnectionTimeout;
  cfg.host.protocol_version = "/ipfs/id/1.0.0";
  // TCP (with Noise and Yamux) and QUIC v1; a dial takes the first transport that handles its address.
  cfg.host.transports = {libp2p::tcp::transport(), libp2p::quic::transport()};
  cfg.print = print_line;
  if (!connection_executors.empty()) cfg.host.connection_executors = libp2p::ConnectionExecutors::make(std::move(connection_executors));
  try {
    if (mode == NetworkMode::internet) {
      auto settings = internet_settings_from_environment();
      if (!settings) return libp2p::unexpected(settings.error());
      // DNS addresses (the bootstrap service's among them) resolve in this mode only, to TCP and
      // QUIC addresses alike.
      // Circuit addresses go to the relay client first: their relay part may be a DNS address too.
      libp2p::TransportFactory relay_transport;
      auto behaviours = make_public_network_behaviour(strand, peer_id, *settings, relay_transport);
      cfg.host.transports = {relay_transport, libp2p::dns::transport(settings->dns, {libp2p::tcp::transport(),
                                                                                     libp2p::quic::transport()})};
      // Identify tells internet peers only public addresses (the lab's wan counts as public).
      cfg.host.also_public = settings->autonat.also_public;
      if (!behaviours) return libp2p::unexpected(behaviours.error());
      PublicSwarm swarm(std::move(strand), std::move(identity), std::move(*behaviours), std::move(cfg));
      return std::unique_ptr<NodeSwarm>(new NodeSwarm(std::make_unique<Impl>(mode, std::move(swarm))));
    }
    // On the local network a peer's TCP and QUIC addresses are both direct: TCP goes first, since
    // over it the same transfer costs both sides less CPU and goes faster (bench/transfer), and
    // QUIC takes over when TCP has not connected within the head start (TCP blocked, say).
    cfg.tcp_head_start = kLocalTcpHeadStart;
    auto behaviours = make_local_network_behaviour(strand, peer_id);
    if (!behaviours) return libp2p::unexpected(behaviours.error());
    LocalSwarm swarm(std::move(strand), std::move(identity), std::move(*behaviours), std::move(cfg));
    return std::unique_ptr<NodeSwarm>(new NodeSwarm(std::make_unique<Impl>(mode, std::move(swarm))));
  } catch (const std::exception& e) {  // a transport that cannot be made
    return libp2p::fail(libp2p::Errc::Io, e.what());
  }
}

NodeSwarm::NodeSwarm(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
NodeSwarm::~NodeSwarm() {
  if (impl_) std::visit([](auto& s) { s.stop(); }, impl_->swarm);
}

const libp2p::PeerId& NodeSwarm::local_peer_id() const {
  return std::visit([](const auto& s) -> const libp2p::PeerId& { return s.local_peer_id(); }, impl_->swarm);
}

LocalNodeInfo NodeSwarm::node_info(unsigned __int128 start_timestamp) const {
  return std::visit(
      [&](const auto& swarm) {
        LocalNodeInfo info;
        info.peer_id = swarm.local_peer_id().to_string();
        for (const auto& a : swarm.external_addresses()) info.external_addresses.push_back(a.to_string());
        for (const auto& a : swarm.listeners()) info.listen_addresses.push_back(a.to_string());
        info.connected_peers = swarm.connected_peers();
        info.start_timestamp = start_timestamp;
        return info;
      },
      impl_->swarm);
}

libp2p::Result<std::uint64_t> NodeSwarm::listen_on(const std::string& text) {
  auto addr = libp2p::Multiaddr::from_string(text);
  if (!addr) return libp2p::unexpected(addr.error());
  auto listened = std::visit([&](auto& s) { return s.listen_on(*addr); }, impl_->swarm);
  if (!listened) return libp2p::unexpected(listened.error());
  return listened->value;
}

libp2p::RequestResponse& NodeSwarm::request_response(BehaviourType<FilePushBehaviour>) {
  return std::visit([](auto& s) -> libp2p::RequestResponse& { return s.template behaviour<FilePushBehaviour>(); },
                    impl_->swarm);
}
libp2p::RequestResponse& NodeSwarm::request_response(BehaviourType<SessionEstablishmentBehaviour>) {
  return std::visit(
      [](auto& s) -> libp2p::RequestResponse& { return s.template behaviour<SessionEstablishmentBehaviour>(); },
      impl_->swarm);
}

NodeSwarmEventPtr NodeSwarm::poll_event() {
  return std::visit(
      [](auto& s) -> NodeSwarmEventPtr {
        auto event = s.poll_event();
        if (!event) return nullptr;
        return std::make_shared<NodeSwarmEvent>(NodeSwarmEvent{std::move(*event)});
      },
      impl_->swarm);
}

void NodeSwarm::set_waker(std::function<void()> waker) {
  std::visit([&](auto& s) { s.set_waker(std::move(waker)); }, impl_->swarm);
}

namespace {
PublicSwarm& public_swarm(NodeSwarm::Impl& impl) {
  if (auto* s = std::get_if<PublicSwarm>(&impl.swarm)) return *s;
  std::fputs("internal error: entered unreachable code: Swarm is local\n", stderr);
  std::abort();
}
}  // namespace

void NodeSwarm::kad_add_address(const libp2p::PeerId& peer, const libp2p::Multiaddr& addr) {
  (void)public_swarm(*impl_).behaviour<libp2p::kad::KadBehaviour>().add_address(peer, addr);
}

void NodeSwarm::kad_remove_peer(const libp2p::PeerId& peer) {
  (void)public_swarm(*impl_).behaviour<libp2p::kad::KadBehaviour>().remove_peer(peer);
}

bool NodeSwarm::kad_find_peer(const libp2p::PeerId& peer) {
  if (auto* s = std::get_if<PublicSwarm>(&impl_->swarm))
    return s->behaviour<libp2p::kad::KadBehaviour>().find_peer(peer).has_value();
  return false;
}

std::optional<libp2p::Multiaddr> NodeSwarm::relay_dialled_address(std::uint64_t connection_id) const {
  if (auto* s = std::get_if<PublicSwarm>(&impl_->swarm))
    return s->behaviour<libp2p::relay::ClientBehaviour>().dialled_address(libp2p::swarm::ConnectionId{connection_id});
  return std::nullopt;
}

std::vector<libp2p::PeerId> NodeSwarm::kad_routing_table() const {
  if (auto* s = std::get_if<PublicSwarm>(&impl_->swarm))
    return s->behaviour<libp2p::kad::KadBehaviour>().routing_table().peers();
  return {};
}

}  // namespace dropnote
