// The dropnotes the database actor last read, for the access check of every first chunk: a
// check answered from here saves the way to the actor's thread and back, which costs more than
// the read itself. The actor is the only writer of the database: it fills this after a read and
// empties it before every command that may change a dropnote or who may reach it (anything but
// reads and the writes of files' records), all on its own thread and in command order. So an
// entry never outlives the change of its row: a lookup that finds one sees the row as a read
// sent at that moment would.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "core/domain_models/domain_models.hpp"

namespace dropnote {

class DropnoteCache {
 public:
  // Beyond this many, the cache starts empty again (a node has few dropnotes that take files).
  static constexpr std::size_t kMaxEntries = 256;

  std::optional<Dropnote> find(const InternalId& id) const;
  void remember(const Dropnote& dropnote);
  void forget_all();

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Dropnote> entries_;
};

}  // namespace dropnote
