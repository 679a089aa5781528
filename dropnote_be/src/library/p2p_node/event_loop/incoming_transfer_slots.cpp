/*
 * Turns a connection's remote address into the keys that transfers are counted under, and keeps
 * those counts. `take` tests the bounds and raises the counters under one lock, then returns a
 * slot that shares ownership of them; destroying or overwriting the slot lowers the same counters
 * through `give_back`. The source copied into the slot ties both ends together, so it must not
 * change while the slot is held. A separate locked table maps live connection ids to remote
 * addresses.
 */
#include "library/p2p_node/event_loop/incoming_transfer_slots.hpp"

#include <algorithm>
#include <array>

#include <asio/ip/address.hpp>

#include "libp2p/core/connection_limits.hpp"

namespace dropnote {

TransferSource transfer_source(PeerId peer, const std::optional<libp2p::Multiaddr>& remote, bool contact) {
  TransferSource source{std::move(peer), {}, {}, contact};
  auto ip = remote ? libp2p::remote_ip_component(*remote) : std::nullopt;
  // Both strings stay empty, so strangers without an IP share one empty key: with the default
  // limits they get 16 places together, as the address bound is reached before the prefix bound of
  // 48.
  if (!ip) return source;
  asio::ip::address address;
  if (ip->code == libp2p::proto::kIp4 && ip->value.size() == 4) {
    std::array<unsigned char, 4> v4{};
    std::copy(ip->value.begin(), ip->value.end(), v4.begin());
    address = asio::ip::address_v4(v4);
  } else if (ip->code == libp2p::proto::kIp6 && ip->value.size() == 16) {
    std::array<unsigned char, 16> v6{};
    std::copy(ip->value.begin(), ip->value.end(), v6.begin());
    const asio::ip::address_v6 a6(v6);
    // The mapped form is reduced to plain IPv4, so a host seen in either form is counted under the
    // same address and /24 and gains no second allowance.
    if (a6.is_v4_mapped()) address = asio::ip::make_address_v4(asio::ip::v4_mapped, a6);
    else address = a6;
  } else {
    return source;
  }
  // The same networks as the swarm's bounds on pending set-ups.
  source.address = address.to_string();
  source.prefix = libp2p::address_prefix(address).to_string() + (address.is_v4() ? "/24" : "/64");
  return source;
}

const char* slot_bound_name(SlotBound bound) {
  switch (bound) {
    case SlotBound::Peer: return "per peer";
    case SlotBound::Address: return "per address";
    case SlotBound::Prefix: return "per prefix";
    case SlotBound::Strangers: return "for senders that are not contacts";
    case SlotBound::Total: return "in all";
  }
  return "?";
}

// Contacts are not counted by address, by prefix or as strangers, so closing a contact's transfer
// would free nothing under those bounds.
bool shares(SlotBound bound, const TransferSource& holder, const TransferSource& newcomer) {
  switch (bound) {
    case SlotBound::Peer: return holder.peer == newcomer.peer;
    case SlotBound::Address: return !holder.contact && holder.address == newcomer.address;
    case SlotBound::Prefix: return !holder.contact && holder.prefix == newcomer.prefix;
    case SlotBound::Strangers: return !holder.contact;
    case SlotBound::Total: return true;
  }
  return false;
}

// The moved-from slot is left without an owner, so its destructor gives nothing back and the place
// is counted down once.
TransferSlot::TransferSlot(TransferSlot&& other) noexcept
    : owner_(std::move(other.owner_)), source_(std::move(other.source_)) {
  other.owner_.reset();
}

TransferSlot& TransferSlot::operator=(TransferSlot&& other) noexcept {
  if (this != &other) {
    // Must run before `source_` is overwritten, because the old place is counted down under the
    // old source.
    give_back();
    owner_ = std::move(other.owner_);
    other.owner_.reset();
    source_ = std::move(other.source_);
  }
  return *this;
}

TransferSlot::~TransferSlot() { give_back(); }

void TransferSlot::give_back() {
  if (owner_) owner_->give_back(source_);
  owner_.reset();
}

namespace {
template <class Key>
void count_down(std::map<Key, std::size_t>& counts, const Key& key) {
  auto it = counts.find(key);
  // Dropping a key at zero keeps the maps to sources with open transfers, instead of growing with
  // each peer id seen.
  if (it != counts.end() && --it->second == 0) counts.erase(it);
}

template <class Key>
std::size_t count_of(const std::map<Key, std::size_t>& counts, const Key& key) {
  auto it = counts.find(key);
  return it == counts.end() ? 0 : it->second;
}
}  // namespace

// Each check comes before the first increment, so a refusal leaves the counts as they were. A
// contact skips the three stranger bounds: with 96 strangers open by default, 32 of the 128 places
// are still left for contacts.
std::expected<TransferSlot, SlotBound> IncomingTransferSlots::take(const TransferSource& source) {
  std::lock_guard lock(mutex_);
  // An unknown address counts as one address of its own: it is never a free pass.
  if (count_of(per_peer_, source.peer) >= limits_.per_peer) return std::unexpected(SlotBound::Peer);
  if (!source.contact) {
    if (count_of(per_address_, source.address) >= limits_.stranger_per_address) return std::unexpected(SlotBound::Address);
    if (count_of(per_prefix_, source.prefix) >= limits_.stranger_per_prefix) return std::unexpected(SlotBound::Prefix);
    if (strangers_ >= limits_.strangers) return std::unexpected(SlotBound::Strangers);
  }
  if (total_ >= limits_.total) return std::unexpected(SlotBound::Total);
  ++per_peer_[source.peer];
  ++total_;
  if (!source.contact) {
    ++per_address_[source.address];
    ++per_prefix_[source.prefix];
    ++strangers_;
  }
  // `shared_from_this` requires that a shared_ptr already owns this object; the slot then keeps
  // the counters alive until it is given back.
  return TransferSlot(shared_from_this(), source);
}

void IncomingTransferSlots::give_back(const TransferSource& source) {
  std::lock_guard lock(mutex_);
  count_down(per_peer_, source.peer);
  --total_;
  // This is the flag as it was at `take`: a sender registered as a contact in the meantime is
  // still counted down as a stranger.
  if (!source.contact) {
    count_down(per_address_, source.address);
    count_down(per_prefix_, source.prefix);
    --strangers_;
  }
}

std::size_t IncomingTransferSlots::open(const PeerId& peer) const {
  std::lock_guard lock(mutex_);
  return count_of(per_peer_, peer);
}

std::size_t IncomingTransferSlots::open() const {
  std::lock_guard lock(mutex_);
  return total_;
}

void ConnectionAddresses::established(libp2p::swarm::ConnectionId id, libp2p::Multiaddr remote) {
  std::lock_guard lock(mutex_);
  addresses_.insert_or_assign(id, std::move(remote));
}

void ConnectionAddresses::closed(libp2p::swarm::ConnectionId id) {
  std::lock_guard lock(mutex_);
  addresses_.erase(id);
}

std::optional<libp2p::Multiaddr> ConnectionAddresses::find(libp2p::swarm::ConnectionId id) const {
  std::lock_guard lock(mutex_);
  auto it = addresses_.find(id);
  if (it == addresses_.end()) return std::nullopt;
  // Returned as a copy, since the entry may be erased once the lock is released.
  return it->second;
}

}  // namespace dropnote
