#include "library/p2p_node/event_loop/incoming_transfer_slots.hpp"

namespace dropnote {

TransferSlot& TransferSlot::operator=(TransferSlot&& other) noexcept {
  if (this != &other) {
    give_back();
    owner_ = std::move(other.owner_);
    peer_ = std::move(other.peer_);
    other.peer_.reset();
  }
  return *this;
}

TransferSlot::~TransferSlot() { give_back(); }

void TransferSlot::give_back() {
  if (owner_ && peer_) owner_->give_back(*peer_);
  owner_.reset();
  peer_.reset();
}

std::optional<TransferSlot> IncomingTransferSlots::take(const PeerId& peer) {
  std::lock_guard lock(mutex_);
  auto& of_peer = per_peer_open_[peer];
  if (total_ >= total_limit_ || of_peer >= per_peer_) {
    if (of_peer == 0) per_peer_open_.erase(peer);
    return std::nullopt;
  }
  ++of_peer;
  ++total_;
  return TransferSlot(shared_from_this(), peer);
}

void IncomingTransferSlots::give_back(const PeerId& peer) {
  std::lock_guard lock(mutex_);
  auto it = per_peer_open_.find(peer);
  if (it == per_peer_open_.end()) return;
  --total_;
  if (--it->second == 0) per_peer_open_.erase(it);
}

std::size_t IncomingTransferSlots::open(const PeerId& peer) const {
  std::lock_guard lock(mutex_);
  auto it = per_peer_open_.find(peer);
  return it == per_peer_open_.end() ? 0 : it->second;
}

std::size_t IncomingTransferSlots::open() const {
  std::lock_guard lock(mutex_);
  return total_;
}

}  // namespace dropnote
