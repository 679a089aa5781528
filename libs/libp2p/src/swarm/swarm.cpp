// Placeholder bodies: the public interface compiles and links; the swarm comes next.
#include "libp2p/swarm/swarm.hpp"

#include <cstdio>
#include <mutex>

namespace libp2p::swarm {

class SwarmCore : public std::enable_shared_from_this<SwarmCore> {
 public:
  SwarmCore(Swarm::Executor ex, Ed25519KeyPair id, SwarmConfig cfg)
      : ex(ex), host(Host::create(ex.get_inner_executor(), std::move(id), cfg.host)), cfg(std::move(cfg)) {}
  Swarm::Executor ex;
  std::shared_ptr<Host> host;
  SwarmConfig cfg;
  std::vector<std::unique_ptr<NetworkBehaviour>> behaviours;
  std::vector<std::unique_ptr<SwarmContext>> contexts;
};

void print_to_stdout(std::string_view line) {
  static std::mutex mu;
  std::lock_guard lk(mu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

std::shared_ptr<SwarmCore> SwarmContext::core() const { return core_.lock(); }
const PeerId& SwarmContext::local_peer_id() const { return core()->host->peer_id(); }
asio::any_io_executor SwarmContext::executor() const { return core()->ex; }
void SwarmContext::post(std::function<void()>) const {}
void SwarmContext::emit(BehaviourPayload) const {}
void SwarmContext::dial(DialOpts) const {}
void SwarmContext::close_connection(const PeerId&, std::optional<ConnectionId>) const {}
void SwarmContext::new_external_addr_candidate(Multiaddr) const {}
void SwarmContext::external_addr_confirmed(Multiaddr) const {}
void SwarmContext::external_addr_expired(Multiaddr) const {}
void SwarmContext::new_external_addr_of_peer(PeerId, Multiaddr) const {}
std::shared_ptr<Connection> SwarmContext::connection(ConnectionId) const { return nullptr; }
std::vector<ConnectionId> SwarmContext::connections_of(const PeerId&) const { return {}; }
bool SwarmContext::is_connected(const PeerId&) const { return false; }
std::vector<Multiaddr> SwarmContext::listen_addresses() const { return {}; }
std::vector<Multiaddr> SwarmContext::external_addresses() const { return {}; }
Host& SwarmContext::host() const { return *core()->host; }
void SwarmContext::print(std::string_view line) const { print_to_stdout(line); }

Swarm::Swarm(Executor ex, Ed25519KeyPair identity, std::vector<std::unique_ptr<NetworkBehaviour>> behaviours,
             SwarmConfig cfg)
    : core_(std::make_shared<SwarmCore>(ex, std::move(identity), std::move(cfg))) {
  core_->behaviours = std::move(behaviours);
}
Swarm::~Swarm() = default;
Swarm::Swarm(Swarm&&) noexcept = default;
Swarm& Swarm::operator=(Swarm&&) noexcept = default;
const Swarm::Executor& Swarm::executor() const { return core_->ex; }
const PeerId& Swarm::local_peer_id() const { return core_->host->peer_id(); }
const SwarmConfig& Swarm::config() const { return core_->cfg; }
Result<ListenerId> Swarm::listen_on(const Multiaddr&) { return fail(Errc::Unsupported, "not yet"); }
bool Swarm::remove_listener(ListenerId) { return false; }
std::vector<Multiaddr> Swarm::listeners() const { return {}; }
DialResult Swarm::dial(DialOpts) { return libp2p::unexpected(DialError{}); }
std::vector<Multiaddr> Swarm::external_addresses() const { return {}; }
void Swarm::add_external_address(Multiaddr) {}
void Swarm::remove_external_address(const Multiaddr&) {}
size_t Swarm::connected_peers() const { return 0; }
std::vector<PeerId> Swarm::connected_peer_ids() const { return {}; }
bool Swarm::is_connected(const PeerId&) const { return false; }
bool Swarm::is_dialing(const PeerId&) const { return false; }
bool Swarm::disconnect_peer_id(const PeerId&) { return false; }
size_t Swarm::behaviour_count() const { return core_->behaviours.size(); }
NetworkBehaviour& Swarm::behaviour(size_t i) { return *core_->behaviours.at(i); }
std::optional<SwarmEvent> Swarm::poll_event() { return std::nullopt; }
void Swarm::set_waker(std::function<void()>) {}
Task<SwarmEvent> Swarm::next_event() { co_return SwarmEvent{Dialing{}}; }
Host& Swarm::host() { return *core_->host; }
void Swarm::stop() { core_->host->stop(); }

}  // namespace libp2p::swarm
