#include "libp2p/core/connection_limits.hpp"

namespace libp2p {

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
  if (total_ >= limits_.max_pending_inbound || from_address >= limits_.max_pending_inbound_per_address) {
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
