/*
 * Keeps the peers known to a Kademlia node in buckets by XOR distance from the local key, and
 * stores records and provider lists in bounded maps. A peer id is hashed to a key, bucket_index
 * turns its distance from the local key into a bucket number, and the table's per-peer methods
 * start from that number. Entries are appended at the back of a bucket, so the front holds the one
 * added longest ago. The local peer has no bucket, and the methods treat it as absent. Nothing
 * here locks, so callers must serialise access.
 */
#include "libp2p/protocol/kad/routing_table.hpp"

#include <openssl/sha.h>

#include <algorithm>

namespace libp2p::kad {

// SHA256 writes 32 bytes through the raw pointer, so Key must be at least that large.
Key key_of(BytesView bytes) {
  Key k;
  SHA256(bytes.data(), bytes.size(), k.data());
  return k;
}

// XOR is symmetric and gives all zeros only for equal keys. The first byte is the most significant
// when two distances are compared.
Key distance(const Key& a, const Key& b) {
  Key d;
  for (size_t i = 0; i < d.size(); ++i) d[i] = a[i] ^ b[i];
  return d;
}

// The index is 255 minus the number of leading zero bits in the distance, so far peers get high
// buckets. If the first byte is 0 and the second 0x10, there are 8 + 3 = 11 leading zeros and the
// index is 244. Equal keys have no set bit and give nullopt.
std::optional<size_t> bucket_index(const Key& local, const Key& other) {
  Key d = distance(local, other);
  for (size_t i = 0; i < d.size(); ++i) {
    if (!d[i]) continue;
    // The byte is widened to a 32-bit int, which adds 24 leading zeros that are taken off again.
    // __builtin_clz is undefined for zero, hence the skip above.
    size_t lz = i * 8 + static_cast<size_t>(__builtin_clz(d[i]) - 24);
    return 255 - lz;
  }
  return std::nullopt;
}

// The key is computed from the member, since the parameter has been moved from; local_ must
// therefore be declared before local_key_ in the class.
RoutingTable::RoutingTable(PeerId local, size_t k) : local_(std::move(local)), local_key_(key_of(local_)), k_(k) {}

RoutingTable::Update RoutingTable::add_address(const PeerId& peer, const Multiaddr& addr, bool connected) {
  Key key = key_of(peer);
  auto idx = bucket_index(local_key_, key);
  if (!idx) return {Outcome::Local, {}};
  auto& bucket = buckets_[*idx];
  Multiaddr plain = addr.without_peer_id();
  for (auto it = bucket.begin(); it != bucket.end(); ++it) {
    if (it->peer != peer) continue;
    // This can switch the flag on but not off; set_connected does that.
    it->connected = it->connected || connected;
    if (plain.empty() || std::find(it->addrs.begin(), it->addrs.end(), plain) != it->addrs.end())
      return {Outcome::Unchanged, {}};
    // New addresses go to the back, so the front one dropped here is the oldest.
    if (it->addrs.size() >= kMaxAddrsPerEntry) it->addrs.erase(it->addrs.begin());
    it->addrs.push_back(plain);
    return {Outcome::Updated, {}};
  }
  Entry e{peer, key, {}, connected};
  if (!plain.empty()) e.addrs.push_back(plain);
  if (bucket.size() < k_) {
    bucket.push_back(std::move(e));
    return {Outcome::Added, {}};
  }
  // Only a peer we are connected to (it just answered) is worth an older entry's place.
  if (!connected) return {Outcome::Full, {}};
  // The first match is the unconnected entry that was added longest ago.
  auto stale = std::find_if(bucket.begin(), bucket.end(), [](const Entry& x) { return !x.connected; });
  if (stale == bucket.end()) return {Outcome::Full, {}};
  // Copied before the erase, which destroys the entry the iterator refers to.
  PeerId evicted = stale->peer;
  bucket.erase(stale);
  bucket.push_back(std::move(e));
  return {Outcome::Replaced, evicted};
}

// True only when the peer would need a new place: a peer already in a full bucket gives false.
// Entries that add_address could replace are not considered.
bool RoutingTable::bucket_full(const PeerId& peer) const {
  auto idx = bucket_index(local_key_, key_of(peer));
  if (!idx) return false;
  const auto& b = buckets_[*idx];
  return b.size() >= k_ && std::none_of(b.begin(), b.end(), [&](const Entry& e) { return e.peer == peer; });
}

bool RoutingTable::remove_peer(const PeerId& peer) {
  auto idx = bucket_index(local_key_, key_of(peer));
  if (!idx) return false;
  auto& b = buckets_[*idx];
  auto it = std::find_if(b.begin(), b.end(), [&](const Entry& e) { return e.peer == peer; });
  if (it == b.end()) return false;
  b.erase(it);
  return true;
}

// True means the whole entry is gone, not just that an address was removed. The peer id is
// stripped first because add_address stores addresses in that form.
bool RoutingTable::remove_address(const PeerId& peer, const Multiaddr& addr) {
  auto idx = bucket_index(local_key_, key_of(peer));
  if (!idx) return false;
  auto& b = buckets_[*idx];
  auto it = std::find_if(b.begin(), b.end(), [&](const Entry& e) { return e.peer == peer; });
  if (it == b.end()) return false;
  std::erase(it->addrs, addr.without_peer_id());
  if (!it->addrs.empty()) return false;
  b.erase(it);
  return true;
}

void RoutingTable::set_connected(const PeerId& peer, bool connected) {
  auto idx = bucket_index(local_key_, key_of(peer));
  if (!idx) return;
  for (auto& e : buckets_[*idx])
    if (e.peer == peer) e.connected = connected;
}

// The pointer leads into the table's own storage, so do not keep it across calls that change the
// table.
const RoutingTable::Entry* RoutingTable::find(const PeerId& peer) const {
  auto idx = bucket_index(local_key_, key_of(peer));
  if (!idx) return nullptr;
  for (const auto& e : buckets_[*idx])
    if (e.peer == peer) return &e;
  return nullptr;
}

// Looks at every bucket, sorting pointers so that only the chosen entries are copied. With n
// larger than the table, all entries come back, nearest first.
std::vector<RoutingTable::Entry> RoutingTable::closest(const Key& target, size_t n) const {
  std::vector<const Entry*> all;
  for (const auto& b : buckets_)
    for (const auto& e : b) all.push_back(&e);
  auto cmp = [&](const Entry* a, const Entry* b) { return distance(a->key, target) < distance(b->key, target); };
  size_t m = std::min(n, all.size());
  std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(m), all.end(), cmp);
  std::vector<Entry> out;
  for (size_t i = 0; i < m; ++i) out.push_back(*all[i]);
  return out;
}

std::vector<PeerId> RoutingTable::peers() const {
  std::vector<PeerId> out;
  for (const auto& b : buckets_)
    for (const auto& e : b) out.push_back(e.peer);
  return out;
}

size_t RoutingTable::size() const {
  size_t n = 0;
  for (const auto& b : buckets_) n += b.size();
  return n;
}

bool RecordStore::put(Record r) {
  if (r.value.size() > kMaxRecordValueBytes) return false;
  auto it = records_.find(r.key);
  // Replacing an existing key comes before the count check, so updates still work when the store
  // is full.
  if (it != records_.end()) {
    it->second = std::move(r);
    return true;
  }
  if (records_.size() >= kMaxRecords) return false;
  // The record keeps its own key, so the map gets a separate copy, taken before r is moved from.
  Bytes key = r.key;
  records_.emplace(std::move(key), std::move(r));
  return true;
}

std::optional<Record> RecordStore::get(const Bytes& key) const {
  auto it = records_.find(key);
  if (it == records_.end()) return std::nullopt;
  return it->second;
}

bool RecordStore::add_provider(const Bytes& key, KadPeer provider) {
  auto it = providers_.find(key);
  if (it == providers_.end()) {
    if (providers_.size() >= kMaxProviderKeys) return false;
    it = providers_.emplace(key, std::vector<KadPeer>{}).first;
  }
  auto& list = it->second;
  // Removing the old entry before the limit check moves a repeated provider to the back with fresh
  // addresses, and spares the others: with a full list, a repeat evicts nobody.
  std::erase_if(list, [&](const KadPeer& p) { return p.id == provider.id; });
  if (provider.addrs.size() > kMaxAddrsPerEntry) provider.addrs.resize(kMaxAddrsPerEntry);
  if (list.size() >= kMaxProvidersPerKey) list.erase(list.begin());
  list.push_back(std::move(provider));
  return true;
}

std::vector<KadPeer> RecordStore::providers(const Bytes& key) const {
  auto it = providers_.find(key);
  return it == providers_.end() ? std::vector<KadPeer>{} : it->second;
}

}  // namespace libp2p::kad
