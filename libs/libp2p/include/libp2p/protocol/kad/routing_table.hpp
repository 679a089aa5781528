// The Kademlia routing table: peers in 256 buckets by the XOR distance between the SHA-256 of
// their peer id and ours, at most k (20) per bucket and kMaxAddrsPerEntry addresses per peer.
// A full bucket takes a new connected peer only in place of its oldest entry that is not
// connected; else the peer is refused (the caller reports it as pending). And the bounded in-memory store of
// records and provider announcements that the DHT server answers from.
#pragma once

#include <array>
#include <chrono>
#include <deque>
#include <map>
#include <optional>
#include <vector>

#include "libp2p/protocol/kad/message.hpp"

namespace libp2p::kad {

inline constexpr size_t kBucketSize = 20;  // k
inline constexpr size_t kMaxAddrsPerEntry = 16;

using Key = std::array<uint8_t, 32>;
Key key_of(BytesView bytes);  // SHA-256
inline Key key_of(const PeerId& p) { return key_of(p.bytes()); }
Key distance(const Key& a, const Key& b);  // XOR
// The bucket of `other` seen from `local`: 255 - the number of leading zero bits of the distance;
// std::nullopt for the same key.
std::optional<size_t> bucket_index(const Key& local, const Key& other);

class RoutingTable {
 public:
  struct Entry {
    PeerId peer;
    Key key;
    std::vector<Multiaddr> addrs;
    bool connected = false;
  };
  enum class Outcome { Added, Updated, Unchanged, Replaced, Full, Local };
  struct Update {
    Outcome outcome;
    std::optional<PeerId> evicted;  // Replaced: the peer that made room
    bool is_new_peer() const { return outcome == Outcome::Added || outcome == Outcome::Replaced; }
  };

  explicit RoutingTable(PeerId local, size_t k = kBucketSize);

  const PeerId& local() const { return local_; }
  // Adds the peer (newest in its bucket) or the address to its entry (Updated: a new address).
  Update add_address(const PeerId& peer, const Multiaddr& addr, bool connected = false);
  bool remove_peer(const PeerId& peer);
  bool remove_address(const PeerId& peer, const Multiaddr& addr);  // true when the entry is gone
  void set_connected(const PeerId& peer, bool connected);

  const Entry* find(const PeerId& peer) const;
  // Whether the bucket `peer` belongs in already holds k other peers.
  bool bucket_full(const PeerId& peer) const;
  // The n entries closest to `target`, closest first.
  std::vector<Entry> closest(const Key& target, size_t n) const;
  std::vector<PeerId> peers() const;
  size_t size() const;
  size_t k() const { return k_; }

 private:
  PeerId local_;
  Key local_key_;
  size_t k_;
  std::array<std::deque<Entry>, 256> buckets_;  // oldest first
};

inline constexpr size_t kMaxRecords = 1024;
inline constexpr size_t kMaxRecordValueBytes = 64 * 1024;
inline constexpr size_t kMaxProviderKeys = 1024;
inline constexpr size_t kMaxProvidersPerKey = 20;

class RecordStore {
 public:
  // False when the store is full (a new key) or the value too large.
  bool put(Record r);
  std::optional<Record> get(const Bytes& key) const;
  bool add_provider(const Bytes& key, KadPeer provider);
  std::vector<KadPeer> providers(const Bytes& key) const;
  size_t record_count() const { return records_.size(); }

 private:
  std::map<Bytes, Record> records_;
  std::map<Bytes, std::vector<KadPeer>> providers_;  // newest last
};

}  // namespace libp2p::kad
