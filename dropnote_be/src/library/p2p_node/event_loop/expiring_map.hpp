// A map whose entries expire after a fixed lifetime on the monotonic clock. Expired entries are
// not returned but stay until an insertion sweeps them, a removal takes them out, or the map is
// emptied; the sweep runs on insertion once the map holds more than threshold × 3 / 2 entries,
// and then the threshold follows the number of entries left (never below its floor of 8), so
// that a map that really holds many live entries is not swept on every insertion.
//
// Not synchronised: the owner guards it (the event loop keeps each behind an asynchronous mutex).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <utility>

namespace dropnote {

template <class K, class V>
class ExpiringMap {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  static constexpr std::size_t kThresholdFloor = 8;

  ExpiringMap(std::size_t threshold, Clock::duration lifetime, Now now = &Clock::now)
      : threshold_(threshold), lifetime_(lifetime), now_(std::move(now)) {}

  std::optional<V> get(const K& key) const {
    auto it = entries_.find(key);
    if (it == entries_.end() || !valid(it->second, now_())) return std::nullopt;
    return it->second.value;
  }

  void insert(K key, V value) {
    if (entries_.size() > threshold_ * 3 / 2) {
      const auto now = now_();
      std::erase_if(entries_, [&](const auto& kv) { return !valid(kv.second, now); });
      threshold_ = entries_.size() > kThresholdFloor ? entries_.size() : kThresholdFloor;
    }
    entries_.insert_or_assign(std::move(key), Entry{std::move(value), now_(), lifetime_});
  }

  std::optional<V> remove(const K& key) {
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    Entry entry = std::move(it->second);
    entries_.erase(it);
    if (!valid(entry, now_())) return std::nullopt;
    return std::move(entry.value);
  }

  void clear() { entries_.clear(); }

  // Entries held, valid or not.
  std::size_t size() const { return entries_.size(); }
  std::size_t threshold() const { return threshold_; }

 private:
  struct Entry {
    V value;
    Clock::time_point inserted;
    Clock::duration lifetime;
  };
  static bool valid(const Entry& e, Clock::time_point now) { return now - e.inserted < e.lifetime; }

  std::map<K, Entry> entries_;
  std::size_t threshold_;
  Clock::duration lifetime_;
  Now now_;
};

}  // namespace dropnote
