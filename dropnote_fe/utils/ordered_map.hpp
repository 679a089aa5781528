// OrderedMap: a map from text keys that keeps insertion order, for the application state's maps
// (keyed by record id). Changing a key that exists keeps its position. `with` and `without`
// return changed copies (the state is never changed in place); `set` builds a fresh map.
// Two maps are equal when they hold the same keys with equal values, whatever their order.
#pragma once

#include <QHash>
#include <QList>
#include <QString>

#include <utility>

namespace fe {

template <class V>
class OrderedMap {
 public:
  using Entry = std::pair<QString, V>;

  qsizetype size() const { return entries_.size(); }
  bool isEmpty() const { return entries_.isEmpty(); }
  bool contains(const QString& key) const { return index_.contains(key); }
  // Null when absent.
  const V* find(const QString& key) const {
    auto it = index_.constFind(key);
    return it == index_.constEnd() ? nullptr : &entries_[*it].second;
  }
  auto begin() const { return entries_.cbegin(); }
  auto end() const { return entries_.cend(); }
  QList<QString> keys() const {
    QList<QString> out;
    for (const auto& [key, value] : entries_) out.append(key);
    return out;
  }
  QList<V> values() const {
    QList<V> out;
    for (const auto& [key, value] : entries_) out.append(value);
    return out;
  }

  void set(const QString& key, V value) {
    auto it = index_.constFind(key);
    if (it != index_.constEnd()) {
      entries_[*it].second = std::move(value);
    } else {
      index_.insert(key, entries_.size());
      entries_.append(Entry(key, std::move(value)));
    }
  }
  [[nodiscard]] OrderedMap with(const QString& key, V value) const {
    OrderedMap copy = *this;
    copy.set(key, std::move(value));
    return copy;
  }
  [[nodiscard]] OrderedMap without(const QString& key) const {
    OrderedMap copy;
    for (const auto& [k, v] : entries_) {
      if (k != key) copy.set(k, v);
    }
    return copy;
  }

  friend bool operator==(const OrderedMap& a, const OrderedMap& b) {
    if (a.size() != b.size()) return false;
    for (const auto& [key, value] : a.entries_) {
      const V* other = b.find(key);
      if (!other || !(*other == value)) return false;
    }
    return true;
  }

 private:
  QList<Entry> entries_;
  QHash<QString, qsizetype> index_;
};

}  // namespace fe
