/*
 * Spreads connections over executors by live count, and turns a wildcard listen address into the
 * addresses of the machine's interfaces. A placement raises the count of the executor it picks and
 * hands back a lease; dropping the last copy of that lease lowers the count again, so the figures
 * hold only while callers keep their leases. The address expansion shares no state with this and
 * queries the system on each call that needs it.
 */
#include "libp2p/transport/transport.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>

#include <algorithm>
#include <cstring>
#include <ostream>

namespace libp2p {

std::ostream& operator<<(std::ostream& os, Role r) { return os << (r == Role::Dialer ? "Dialer" : "Listener"); }

// Slot 0 counts the host's own executor and slot i counts spare_[i - 1], hence one slot more than
// spares. The size comes from the member, because the parameter has been moved from by then.
ConnectionExecutors::ConnectionExecutors(std::vector<asio::any_io_executor> spare)
    : spare_(std::move(spare)), live_(new std::atomic<size_t>[spare_.size() + 1]) {
  for (size_t i = 0; i <= spare_.size(); ++i) live_[i] = 0;
}

std::shared_ptr<ConnectionExecutors> ConnectionExecutors::make(std::vector<asio::any_io_executor> spare) {
  return std::shared_ptr<ConnectionExecutors>(new ConnectionExecutors(std::move(spare)));
}

ConnectionExecutors::Placement ConnectionExecutors::place(const asio::any_io_executor& host) {
  // Counts read one by one may be a little stale under concurrent placements; the spread is
  // what matters, not an exact balance.
  size_t best = 0;
  // Strict comparison lets the lowest slot win ties: counts {1, 0, 0} choose slot 1, and all equal
  // choose the host.
  for (size_t i = 1; i <= spare_.size(); ++i)
    if (live_[i].load(std::memory_order_relaxed) < live_[best].load(std::memory_order_relaxed)) best = i;
  live_[best].fetch_add(1, std::memory_order_relaxed);
  // A shared_ptr holding null still runs its deleter, and the captured self keeps the counters
  // alive until then.
  std::shared_ptr<void> lease(nullptr, [self = shared_from_this(), best](void*) {
    self->live_[best].fetch_sub(1, std::memory_order_relaxed);
  });
  return {best == 0 ? host : spare_[best - 1], std::move(lease)};
}

std::vector<size_t> ConnectionExecutors::counts() const {
  std::vector<size_t> out;
  for (size_t i = 0; i <= spare_.size(); ++i) out.push_back(live_[i].load(std::memory_order_relaxed));
  return out;
}

std::vector<Multiaddr> expand_unspecified(const Multiaddr& addr) {
  const auto& c = addr.components();
  if (c.empty()) return {addr};
  const bool v4 = c[0].code == proto::kIp4, v6 = c[0].code == proto::kIp6;
  if (!v4 && !v6) return {addr};
  if (std::any_of(c[0].value.begin(), c[0].value.end(), [](uint8_t b) { return b != 0; })) return {addr};
  auto with_ip = [&](uint32_t code, const uint8_t* bytes, size_t n) {
    Multiaddr m;
    m.push_back({code, Bytes(bytes, bytes + n)});
    for (size_t i = 1; i < c.size(); ++i) m.push_back(c[i]);
    return m;
  };
  std::vector<Multiaddr> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {addr};
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // An interface entry may carry no address at all.
    if (!i->ifa_addr || !(i->ifa_flags & IFF_UP)) continue;
    if (v4 && i->ifa_addr->sa_family == AF_INET) {
      auto* sin = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
      out.push_back(with_ip(proto::kIp4, reinterpret_cast<const uint8_t*>(&sin->sin_addr), 4));
    } else if (v6 && i->ifa_addr->sa_family == AF_INET6) {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(i->ifa_addr);
      const auto* b = reinterpret_cast<const uint8_t*>(&sin6->sin6_addr);
      // The mask covers fe80 to febf: 0xbf & 0xc0 is 0x80.
      if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) continue;  // link-local: needs a zone to be dialled
      out.push_back(with_ip(proto::kIp6, b, 16));
    }
  }
  freeifaddrs(list);
  // Callers thus get at least one address, the wildcard itself if need be.
  if (out.empty()) out.push_back(addr);
  return out;
}

}  // namespace libp2p
