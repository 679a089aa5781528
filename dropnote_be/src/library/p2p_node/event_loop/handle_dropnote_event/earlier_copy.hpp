// The final step of a received file: whether it is already here, or here without its record (a
// sender sends a whole file again when it never saw the answer to its final chunk), or is
// published under its final name; then its record. The search, the publishing and the record of
// one family of names run under one lock, so that two transfers never take each other's file for
// an earlier copy; a failed lookup or comparison publishes a new copy, and an earlier copy is
// never removed.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/domain_models/domain_models.hpp"
#include "library/p2p_node/event_loop/handle_dropnote_event/file_writer.hpp"
#include "library/logging/log.hpp"
#include "library/runtime/async_mutex.hpp"

namespace dropnote {

// An earlier copy of a file being received.
struct ExistingCopy {
  // Recorded: the sender's record for the dropnote and name points to it; Unrecorded: no record
  // points to it.
  enum class Kind { Recorded, Unrecorded } kind;
  std::string path;  // as a record holds it
};

// The records a lookup finds; none when it failed.
using FindReceivedFilesFn = std::function<asio::awaitable<std::optional<std::vector<ReceivedFile>>>(ReceivedFileLookup)>;
// Stores a record; true when it was stored.
using StoreReceivedFileFn = std::function<asio::awaitable<bool>(CreateReceivedFile)>;

class NameLocks;

// Where a complete, synced temporary ended.
struct Settled {
  // AlreadyStored: an earlier recorded copy, nothing stored; Adopted: an earlier copy without a
  // record, now recorded; Published: the temporary under its final name, recorded.
  enum class Kind { AlreadyStored, Adopted, Published } kind;
  std::string path;  // as the record holds it
};

// The final step of a received file: finishes it with `last_data` (see finish()), then, under
// the lock of its name's key, keeps an earlier copy (see received_file.hpp) or publishes the
// temporary, and stores the record (`record` complete but for `file_path`), syncing the
// directory meanwhile when it published. When the record fails the temporary goes with what it
// published; an earlier copy always stays.
asio::awaitable<std::expected<Settled, ReceiveFailure>> settle_received_file(OrderedFileWriter& writer, CreateReceivedFile record,
                                                                             const ReservedNames& reserved, NameLocks& locks,
                                                                             FindReceivedFilesFn find, StoreReceivedFileFn store,
                                                                             const log::Logger& log,
                                                                             std::vector<std::uint8_t> last_data = {});

// One lock per key, held from the search for an earlier copy until the record is stored: two
// transfers whose names can end alike never take each other's file for an earlier copy.
class NameLocks {
 public:
  class Guard {
   public:
    Guard() = default;
    Guard(NameLocks* owner, std::string name, std::shared_ptr<runtime::AsyncMutex> mutex, runtime::AsyncMutex::Guard held);
    Guard(Guard&& o) noexcept;
    Guard& operator=(Guard&& o) = delete;
    ~Guard();

   private:
    NameLocks* owner_ = nullptr;
    std::string name_;
    std::shared_ptr<runtime::AsyncMutex> mutex_;
    runtime::AsyncMutex::Guard held_;
  };

  asio::awaitable<Guard> lock(std::string name);
  // Names held or waited for.
  std::size_t size();

 private:
  struct Entry {
    std::shared_ptr<runtime::AsyncMutex> mutex;
    std::size_t users = 0;
  };
  void release(const std::string& name);
  std::mutex mutex_;
  std::map<std::string, Entry> entries_;
};

}  // namespace dropnote
