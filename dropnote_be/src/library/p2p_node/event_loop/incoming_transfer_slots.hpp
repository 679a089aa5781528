// How many incoming transfers may be open at once, and who may hold them. Peer ids cost a
// stranger nothing, so a few per peer is not enough: transfers of senders that are not
// registered contacts are also bounded per IP address, per /24 (IPv4) or /64 (IPv6) prefix, and
// in all, below the node's total, so that strangers can never take the places kept for
// contacts. A transfer holds its slot for as long as it exists (finished, refused, superseded
// or closed when stalled, it gives the slot back). Thread-safe.
//
// When a bound is reached, the receiver may close a transfer to make room (see
// kStalledTransferAge); which one is the receiver's choice, told by `shares`.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "libp2p/core/multiaddr.hpp"
#include "libp2p/crypto/peer_id.hpp"
#include "libp2p/swarm/types.hpp"

namespace dropnote {

using libp2p::PeerId;

// A sender pushes one file at a time to a peer: more than a few open transfers of one peer are
// stalled or hostile.
inline constexpr std::size_t kMaxIncomingTransfersPerPeer = 4;
// Transfers of senders that are not registered contacts, per IP address, per /24 or /64 prefix,
// and in all. A LAN shares one prefix, so it fits a few busy hosts.
inline constexpr std::size_t kMaxStrangerTransfersPerAddress = 16;
inline constexpr std::size_t kMaxStrangerTransfersPerPrefix = 48;
inline constexpr std::size_t kMaxStrangerTransfers = 96;
// Every open transfer, so that stalled ones cannot hold every descriptor.
inline constexpr std::size_t kMaxIncomingTransfers = 128;
// A transfer without a chunk for this long is stalled: it may be closed when a new transfer
// needs its place (a live sender sends its next chunk within a round trip of the last answer).
inline constexpr auto kStalledTransferAge = std::chrono::seconds(60);

// Who sends a transfer.
struct TransferSource {
  PeerId peer;
  std::string address;  // the sender's IP address, empty when unknown (a relayed connection)
  std::string prefix;   // its /24 or /64 prefix, empty when unknown
  bool contact = false; // a registered contact: its session verified it
};

// The source of a transfer that arrives on a connection with `remote` as its address.
TransferSource transfer_source(PeerId peer, const std::optional<libp2p::Multiaddr>& remote, bool contact);

// The bounds, in the order they are checked.
enum class SlotBound { Peer, Address, Prefix, Strangers, Total };
const char* slot_bound_name(SlotBound bound);

// Whether a transfer from `holder` takes a place under `bound` as it applies to `newcomer`, so
// that closing it makes room there.
bool shares(SlotBound bound, const TransferSource& holder, const TransferSource& newcomer);

class IncomingTransferSlots;

// One open incoming transfer's place; given back when destroyed.
class TransferSlot {
 public:
  TransferSlot() = default;
  TransferSlot(TransferSlot&& other) noexcept;
  TransferSlot& operator=(TransferSlot&& other) noexcept;
  ~TransferSlot();
  // The source it was taken for; none for an empty slot.
  const TransferSource* source() const { return owner_ ? &source_ : nullptr; }

 private:
  friend class IncomingTransferSlots;
  TransferSlot(std::shared_ptr<IncomingTransferSlots> owner, TransferSource source)
      : owner_(std::move(owner)), source_(std::move(source)) {}
  void give_back();
  std::shared_ptr<IncomingTransferSlots> owner_;
  TransferSource source_;
};

struct SlotLimits {
  std::size_t per_peer = kMaxIncomingTransfersPerPeer;
  std::size_t stranger_per_address = kMaxStrangerTransfersPerAddress;
  std::size_t stranger_per_prefix = kMaxStrangerTransfersPerPrefix;
  std::size_t strangers = kMaxStrangerTransfers;
  std::size_t total = kMaxIncomingTransfers;
};

class IncomingTransferSlots : public std::enable_shared_from_this<IncomingTransferSlots> {
 public:
  explicit IncomingTransferSlots(SlotLimits limits = {}) : limits_(limits) {}

  // A slot for one more transfer from `source`, or the first bound that has no room left.
  std::expected<TransferSlot, SlotBound> take(const TransferSource& source);
  std::size_t open(const PeerId& peer) const;
  std::size_t open() const;
  const SlotLimits& limits() const { return limits_; }

 private:
  friend class TransferSlot;
  void give_back(const TransferSource& source);

  const SlotLimits limits_;
  mutable std::mutex mutex_;
  std::size_t total_ = 0, strangers_ = 0;
  std::map<PeerId, std::size_t> per_peer_;
  std::map<std::string, std::size_t> per_address_, per_prefix_;  // strangers only
};

// The remote address of each live connection, so that a request can be traced to its sender's
// IP address. Kept by the event loop from the swarm's connection events. Thread-safe.
class ConnectionAddresses {
 public:
  void established(libp2p::swarm::ConnectionId id, libp2p::Multiaddr remote);
  void closed(libp2p::swarm::ConnectionId id);
  std::optional<libp2p::Multiaddr> find(libp2p::swarm::ConnectionId id) const;

 private:
  mutable std::mutex mutex_;
  std::map<libp2p::swarm::ConnectionId, libp2p::Multiaddr> addresses_;
};

}  // namespace dropnote
