#include "libp2p/core/connection_limits.hpp"

namespace libp2p {

std::optional<MultiaddrComponent> remote_ip_component(const Multiaddr& remote) {
  const auto& c = remote.components();
  if (c.empty() || (c[0].code != proto::kIp4 && c[0].code != proto::kIp6)) return std::nullopt;
  for (const auto& component : c)
    if (component.code == proto::kP2pCircuit) return std::nullopt;
  return c[0];
}

std::optional<std::string> established_inbound_denial(const ConnectionLimits& limits, const EstablishedCounts& counts) {
  if (counts.inbound >= limits.max_established_inbound)
    return "inbound connection limit of " + std::to_string(limits.max_established_inbound) + " reached";
  if (counts.inbound_from_address >= limits.max_established_inbound_per_address)
    return "inbound connection limit of " + std::to_string(limits.max_established_inbound_per_address) +
           " per address reached";
  if (counts.with_peer >= limits.max_established_per_peer)
    return "connection limit of " + std::to_string(limits.max_established_per_peer) + " per peer reached";
  return std::nullopt;
}

bool PendingInbound::admit(const asio::ip::address& address) {
  std::lock_guard lk(mu_);
  auto& from_address = per_address_[address];
  if (total_ >= max_total_ || from_address >= max_per_address_) {
    if (from_address == 0) per_address_.erase(address);
    return false;
  }
  ++from_address;
  ++total_;
  return true;
}

void PendingInbound::done(const asio::ip::address& address) {
  std::lock_guard lk(mu_);
  auto it = per_address_.find(address);
  if (it == per_address_.end()) return;
  --total_;
  if (--it->second == 0) per_address_.erase(it);
}

size_t PendingInbound::total() const {
  std::lock_guard lk(mu_);
  return total_;
}

}  // namespace libp2p
