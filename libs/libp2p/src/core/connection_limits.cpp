/*
 * Limits established connections and admits pending inbound ones. admit hands out a Ticket whose
 * Slot is counted in total, per address and per prefix, in a State guarded by one mutex. When the
 * total is full, the unsettled slot that has been idle longest makes way for the newcomer. A
 * slot's counts go back once, on eviction or when its Ticket is destroyed, whichever comes first.
 */
#include "libp2p/core/connection_limits.hpp"

#include <algorithm>
#include <chrono>
#include <vector>

namespace libp2p {

// Gives nothing for a relayed connection, because the leading IP is then the relay's and not the
// remote's.
std::optional<MultiaddrComponent> remote_ip_component(const Multiaddr& remote) {
  const auto& c = remote.components();
  if (c.empty() || (c[0].code != proto::kIp4 && c[0].code != proto::kIp6)) return std::nullopt;
  for (const auto& component : c)
    if (component.code == proto::kP2pCircuit) return std::nullopt;
  return c[0];
}

// The counts must leave out the new connection: with a limit of 3, a count of 2 still passes and 3
// is denied.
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

// Groups IPv4 addresses by /24 and IPv6 addresses by /64.
asio::ip::address address_prefix(const asio::ip::address& address) {
  asio::ip::address a = address;
  // Without this, all IPv4-mapped addresses would fall into a single /64, as their first 8 bytes
  // are zero.
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    b[3] = 0;
    return asio::ip::address_v4(b);
  }
  auto b = a.to_v6().to_bytes();
  std::fill(b.begin() + 8, b.end(), 0);
  return asio::ip::address_v6(b);
}

namespace {

int64_t steady_now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

// Held by shared_ptr in every Slot, so a Ticket may outlive its PendingInbound. The raw pointers
// in slots stay valid because ~Slot removes its own under mu.
struct PendingInbound::State {
  State(size_t t, size_t a, size_t p) : max_total(t), max_per_address(a), max_per_prefix(p) {}
  const size_t max_total, max_per_address, max_per_prefix;
  std::mutex mu;
  std::map<asio::ip::address, size_t> per_address, per_prefix;
  std::vector<Slot*> slots;  // those that count

  // With `mu` held.
  void release(Slot* s) {
    // An evicted slot comes here again from its destructor; the flag keeps it from being
    // subtracted twice.
    if (!s->counted_) return;
    s->counted_ = false;
    std::erase(slots, s);
    for (auto [counts, key] : {std::pair{&per_address, s->address_}, std::pair{&per_prefix, s->prefix_}}) {
      auto it = counts->find(key);
      // Entries that reach zero are erased, so the maps don't grow with every address ever seen.
      if (it != counts->end() && --it->second == 0) counts->erase(it);
    }
  }
};

PendingInbound::Slot::Slot(std::shared_ptr<State> st, asio::ip::address address, std::function<void()> evict)
    : st_(std::move(st)),
      address_(address),
      prefix_(address_prefix(address)),
      evict_(std::move(evict)),
      last_activity_(steady_now_ns()) {}

// Takes mu, so a Ticket must not be destroyed by a thread that already holds it.
PendingInbound::Slot::~Slot() {
  std::lock_guard lk(st_->mu);
  st_->release(this);
}

void PendingInbound::Slot::touch() { last_activity_.store(steady_now_ns(), std::memory_order_relaxed); }
// A settled slot still counts towards the limits but is no longer picked for eviction.
void PendingInbound::Slot::settle() { settled_ = true; }

PendingInbound::PendingInbound(size_t max_total, size_t max_per_address, size_t max_per_prefix)
    : st_(std::make_shared<State>(max_total, max_per_address, max_per_prefix)) {}

// Returns null when refused. The address and prefix limits are tested first and never cause an
// eviction; only a full total does.
PendingInbound::Ticket PendingInbound::admit(const asio::ip::address& address, std::function<void()> evict) {
  std::function<void()> close_victim;
  // Declared outside the locked block: on an early return the lock is released first, and only
  // then does ~Slot take it.
  Ticket ticket(new Slot(st_, address, std::move(evict)));
  {
    std::lock_guard lk(st_->mu);
    ticket->counted_ = false;  // until it does
    auto at_address = st_->per_address.find(ticket->address_);
    auto at_prefix = st_->per_prefix.find(ticket->prefix_);
    // Zero limits need their own test, since a new address has no map entry to compare.
    if ((at_address != st_->per_address.end() && at_address->second >= st_->max_per_address) ||
        (at_prefix != st_->per_prefix.end() && at_prefix->second >= st_->max_per_prefix) || st_->max_per_address == 0 ||
        st_->max_per_prefix == 0 || st_->max_total == 0)
      return nullptr;
    if (st_->slots.size() >= st_->max_total) {
      Slot* victim = nullptr;
      for (Slot* s : st_->slots) {
        if (s->settled_) continue;
        if (!victim || s->last_activity_.load(std::memory_order_relaxed) < victim->last_activity_.load(std::memory_order_relaxed))
          victim = s;
      }
      if (!victim) return nullptr;
      st_->release(victim);
      // Copied under the lock, because the victim may be destroyed as soon as mu is free.
      close_victim = victim->evict_;
    }
    ticket->counted_ = true;
    st_->slots.push_back(ticket.get());
    ++st_->per_address[ticket->address_];
    ++st_->per_prefix[ticket->prefix_];
  }
  // Called without mu, since the callback may drop the victim's Ticket, whose destructor locks it.
  if (close_victim) close_victim();
  return ticket;
}

size_t PendingInbound::total() const {
  std::lock_guard lk(st_->mu);
  return st_->slots.size();
}

}  // namespace libp2p
