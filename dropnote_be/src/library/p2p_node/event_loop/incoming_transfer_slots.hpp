// How many incoming transfers may be open at once: a few per peer (a sender pushes one file at a
// time to a peer, so more than a few are stalled or hostile) and a bound for the whole node, so
// that stalled transfers cannot hold every descriptor. A transfer holds its slot for as long as
// it exists (finished, refused or closed when idle, it gives the slot back). Thread-safe.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "libp2p/crypto/peer_id.hpp"

namespace dropnote {

using libp2p::PeerId;

inline constexpr std::size_t kMaxIncomingTransfersPerPeer = 4;
inline constexpr std::size_t kMaxIncomingTransfers = 128;

class IncomingTransferSlots;

// One open incoming transfer's place; given back when destroyed.
class TransferSlot {
 public:
  TransferSlot() = default;
  TransferSlot(std::shared_ptr<IncomingTransferSlots> owner, PeerId peer) : owner_(std::move(owner)), peer_(std::move(peer)) {}
  TransferSlot(TransferSlot&&) noexcept = default;
  TransferSlot& operator=(TransferSlot&& other) noexcept;
  ~TransferSlot();

 private:
  void give_back();
  std::shared_ptr<IncomingTransferSlots> owner_;
  std::optional<PeerId> peer_;
};

class IncomingTransferSlots : public std::enable_shared_from_this<IncomingTransferSlots> {
 public:
  explicit IncomingTransferSlots(std::size_t per_peer = kMaxIncomingTransfersPerPeer,
                                 std::size_t total = kMaxIncomingTransfers)
      : per_peer_(per_peer), total_limit_(total) {}

  // A slot for one more transfer of `peer`, or none when the peer or the node has no room left.
  std::optional<TransferSlot> take(const PeerId& peer);
  std::size_t open(const PeerId& peer) const;
  std::size_t open() const;

 private:
  friend class TransferSlot;
  void give_back(const PeerId& peer);

  const std::size_t per_peer_, total_limit_;
  mutable std::mutex mutex_;
  std::size_t total_ = 0;
  std::map<PeerId, std::size_t> per_peer_open_;
};

}  // namespace dropnote
