/*
 * Keeps copies of dropnotes by id under one mutex; find() hands out a copy too, so a later
 * forget_all() leaves it intact.
 */
#include "library/sqlite/dropnote_cache/dropnote_cache.hpp"

namespace dropnote {

std::optional<Dropnote> DropnoteCache::find(const InternalId& id) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id.value);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

void DropnoteCache::remember(const Dropnote& dropnote) {
  std::lock_guard lock(mutex_);
  // At 256 entries a known id is replaced in place; a new one empties the map and remains as its
  // single entry.
  if (entries_.size() >= kMaxEntries && !entries_.contains(dropnote.id.value)) entries_.clear();
  entries_.insert_or_assign(dropnote.id.value, dropnote);
}

void DropnoteCache::forget_all() {
  std::lock_guard lock(mutex_);
  entries_.clear();
}

}  // namespace dropnote
