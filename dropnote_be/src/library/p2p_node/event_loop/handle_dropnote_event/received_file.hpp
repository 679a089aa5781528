// Where a received file goes. Its data is written to a temporary file of ours in the output
// directory (created exclusively, relative to a handle on that directory, never following a
// symbolic link) and takes its final name only once it is complete and synced: an interrupted
// transfer never leaves a partial file under a real name. The final name is the announced name
// reduced to its last path component, or one of up to 100 numbered alternatives when it is
// taken or is a name the node keeps for itself in that directory (its database and SQLite's
// companion files, args.txt, our temporaries); a file is never replaced. Temporaries that are
// not published are removed when their transfer goes, and at start-up. A few files are made
// ahead without a name (SpareTemporaries) and named as temporaries by the next first chunks.
//
// A sender that never saw the answer to its final chunk (this node stopped after the file took
// its name) sends the whole file again under a new transfer uuid. So before publishing, the
// complete temporary is compared with the regular files of its size under its name and its
// alternatives: one that the sender's record for this dropnote and name points to means the
// file is already here (nothing is stored, the chunk is accepted); one that no record points to
// is the earlier copy whose record the stop prevented, and it gets the record. Anything else, a
// failed lookup or comparison included, publishes a new copy. The records are asked for only
// when a file of that size is there; the search, the publishing and the record run under one
// lock per family of names, so that two transfers never take each other's file for an earlier
// copy. The search is made ahead, when the transfer starts, and taken under the lock only if
// this node published or removed nothing of that family since; a file that someone else puts
// there within that time is not looked for (a new copy is published beside it).
//
// Once the temporary has its final name, the directory's sync and the record's commit run at the
// same time, and the file is answered as received only when both are done. A crash between them
// leaves either the file under its name without a record (the earlier copy above, adopted when
// the sender sends it again) or, when the machine itself went down, a record whose file never
// took its name (the temporary, synced, is removed at start-up; the file sent again is published
// and recorded anew under the name its first record holds). Either way no partial file has a
// final name and there is one copy. A directory that cannot be synced leaves the recorded file
// in place unanswered.
//
// A received file: temporary (being written) -> complete (synced) -> published (final name)
// -> recorded; or complete -> removed, its earlier copy kept (and recorded if it was not);
// or temporary -> removed (refused, failed, abandoned).
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>

#include "core/domain_models/domain_models.hpp"
#include "library/logging/log.hpp"
#include "library/runtime/async_mutex.hpp"
#include "library/runtime/oneshot.hpp"

namespace dropnote {

inline constexpr int kMaxRenameAttempts = 100;
// Every temporary of ours starts with this; no received file may take such a name.
inline constexpr std::string_view kTemporaryPrefix = ".dropnote-partial-";
// Space left free on the output file system beyond an announced file.
inline constexpr std::uint64_t kFreeSpaceReserve = 8u << 20;
// Data of one transfer that may wait for the disk: beyond it, a chunk is acknowledged only once
// the writes before it are done, so that a disk slower than the network holds the sender back
// instead of filling the memory.
inline constexpr std::uint64_t kMaxQueuedWriteBytes = 8u << 20;

// Names in the output directory that belong to the node itself.
struct ReservedNames {
  std::set<std::string> names{"args.txt"};
  std::vector<std::string> prefixes{std::string(kTemporaryPrefix)};
  bool contains(std::string_view name) const;
  // Adds the database's file and every companion file SQLite makes beside it, when the database
  // lives in the output directory.
  void add_database(const std::string& output_dir, const std::string& db_path);
};

// The last component after '/', or nothing for a name that is empty, ".", "..", or holds NUL.
std::optional<std::string> received_file_name(std::string_view announced);

// The n-th alternative for a taken name: report.pdf -> report_1.pdf, archive.tar.gz ->
// archive.tar_1.gz, notes -> notes_1, .bashrc -> .bashrc_1, draft. -> draft_1.
std::string alternative_name(std::string_view name, int n);

// Why a file could not be started or finished: a refusal is the receiver's answer about the
// file itself; an I/O failure is a problem of this machine that a later attempt may not meet.
struct ReceiveFailure {
  enum class Kind { Refused, Io } kind;
  std::string text;
};

class OrderedFileWriter;

// Files made ahead of the transfers that take them: creating a file in a directory of many files
// costs about a millisecond here, which a first chunk then does not wait for. A spare is an
// unnamed file (O_TMPFILE) in the output directory, which goes by itself when unused; taken, it
// gets a temporary's name and is a temporary like any other.
class SpareTemporaries {
 public:
  explicit SpareTemporaries(std::size_t keep = 2) : keep_(keep) {}
  ~SpareTemporaries();
  SpareTemporaries(const SpareTemporaries&) = delete;
  SpareTemporaries& operator=(const SpareTemporaries&) = delete;

  struct Spare {
    int fd = -1;
    std::string name;
  };
  // A spare in the directory `dir_fd` is open on (a directory made again has none).
  std::optional<Spare> take(int dir_fd);
  // Makes spares in `output_dir` up to the number kept; waits for the file system.
  void refill(const std::string& output_dir);
  std::size_t size();

 private:
  struct Held {
    int dir_fd;
    int fd;
  };
  const std::size_t keep_;
  std::mutex mutex_;
  std::vector<Held> held_;
};

// Opens the output directory (recreating it when it went missing), checks that the announced
// size fits its free space and that a final name is free, and creates the temporary, or takes
// one of `spares` when it holds one for that directory.
std::expected<std::unique_ptr<OrderedFileWriter>, ReceiveFailure> create_received_file(const std::string& output_dir,
                                                                                        std::string_view announced,
                                                                                        std::uint64_t announced_size,
                                                                                        const ReservedNames& reserved,
                                                                                        SpareTemporaries* spares = nullptr);

// Removes the temporaries an earlier run left behind; returns how many.
std::size_t remove_abandoned_temporaries(const std::string& output_dir);

// The temporary file of one transfer: appends run one after another in the order they were
// queued; the final step waits for every earlier append. The temporary is removed when the
// writer goes unless it was published.
class OrderedFileWriter {
 public:
  // `announced`: the size the first chunk announced; once that much is appended, the data is
  // synced at once, while the final chunk is still on its way.
  OrderedFileWriter(int dir_fd, int fd, std::string output_dir, std::string name, std::string temporary,
                    std::uint64_t announced = 0);
  ~OrderedFileWriter();
  OrderedFileWriter(const OrderedFileWriter&) = delete;
  OrderedFileWriter& operator=(const OrderedFileWriter&) = delete;

  // Queues an append; a failure marks the writer errored.
  void append(std::vector<std::uint8_t> data);
  bool errored() const { return state_->errored.load(); }
  // Bytes queued and not yet written.
  std::uint64_t queued() const { return state_->queued.load(); }
  // Waits until every append queued so far has been written (or has failed).
  asio::awaitable<void> drained();
  // Appends `data`, then flushes and syncs, after every queued append; fails when any write
  // failed.
  asio::awaitable<std::expected<void, std::string>> finish(std::vector<std::uint8_t> data);
  // The same, queued at once; the outcome comes through the receiver.
  runtime::OneshotReceiver<std::expected<void, std::string>> start_finish(std::vector<std::uint8_t> data);
  // Gives the complete file its final name (the name, else the first free alternative); returns
  // the final path. The name is durable only after sync_directory().
  asio::awaitable<std::expected<std::string, ReceiveFailure>> publish(const ReservedNames& reserved);
  // Starts the output directory's sync at once (after every step queued before it), so that it
  // runs while the caller waits for something else; the outcome comes through the receiver.
  runtime::OneshotReceiver<std::expected<void, std::string>> sync_directory();
  // Removes the file, published or not.
  asio::awaitable<void> discard();
  // The announced name reduced to its last component.
  const std::string& name() const { return state_->name; }
  // Looks for the name and those of its alternatives that are regular files of the complete
  // temporary's size (a reserved name never; none when the temporary cannot be measured) and,
  // when it finds none, does publish() and sync_directory() in one step on the disk: `published`
  // is set when it published (or failed to), `directory_synced` when it did. A file whose
  // writes failed or that is not synced is not published (`published` holds the failure).
  struct Alone {
    std::vector<std::string> same_size;
    std::optional<std::expected<std::string, ReceiveFailure>> published;
    std::optional<runtime::OneshotReceiver<std::expected<void, std::string>>> directory_synced;
  };
  asio::awaitable<Alone> publish_unless_same_size(const ReservedNames& reserved);
  // Starts the look that publish_unless_same_size makes (for the announced size) at once, on the
  // blocking pool beside the transfer: in a directory of many files its hundred lookups cost
  // about half a millisecond. The final step takes its answer unless this node published or
  // removed a name of the same family (name_lock_key) meanwhile, and looks again otherwise.
  // The receiver tells when the look is done; nothing needs to wait for it.
  runtime::OneshotReceiver<bool> survey(const ReservedNames& reserved);
  // Whether the file of that name in the output directory holds exactly the temporary's bytes;
  // false when either cannot be read.
  asio::awaitable<bool> same_content(std::string name);
  // A name in the output directory as a record holds it.
  std::string record_path(const std::string& name) const;

 private:
  struct State {
    int dir_fd;
    int fd;
    std::string output_dir;
    std::string name;
    std::string temporary;
    std::string published;  // the final name once published
    std::atomic<bool> errored{false};
    std::atomic<std::uint64_t> queued{0};
    std::uint64_t written = 0;       // bytes appended
    std::uint64_t written_back = 0;  // bytes handed to the device by write_back
    std::uint64_t sync_started_at = 0;  // bytes written when the last sync beside the appends began
    std::atomic<bool> syncing{false};   // such a sync is running
    std::uint64_t announced = 0;
    bool synced = false;  // every byte written so far is on the device
    // Publications and removals of this node in the name's family, counted (shared with other
    // families that hash alike: a false change only costs a new look).
    std::atomic<std::uint64_t>* family_changes = nullptr;
    struct Survey {
      std::vector<std::string> same_size;
      std::uint64_t family_changes;  // as counted before the look
    };
    std::mutex survey_mutex;
    std::optional<Survey> surveyed;  // the announced size's names, once survey() looked
    void write_back();
    std::expected<std::string, ReceiveFailure> rename_into_place(const ReservedNames& reserved);
    std::expected<void, std::string> sync_directory() const;
    std::vector<std::string> names_of_size(const ReservedNames& reserved, std::uint64_t size) const;
    std::vector<std::string> same_size_names(const ReservedNames& reserved);
    ~State();
  };
  std::shared_ptr<State> state_;
  asio::strand<asio::thread_pool::executor_type> strand_;
};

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
// the lock of its name's key, keeps an earlier copy (see the top of this file) or publishes the
// temporary, and stores the record (`record` complete but for `file_path`), syncing the
// directory meanwhile when it published. When the record fails the temporary goes with what it
// published; an earlier copy always stays.
asio::awaitable<std::expected<Settled, ReceiveFailure>> settle_received_file(OrderedFileWriter& writer, CreateReceivedFile record,
                                                                             const ReservedNames& reserved, NameLocks& locks,
                                                                             FindReceivedFilesFn find, StoreReceivedFileFn store,
                                                                             const log::Logger& log,
                                                                             std::vector<std::uint8_t> last_data = {});

// The lock a received name takes: shared by every name whose alternatives can meet its own
// (report.pdf, report_1.pdf and report_1_2.pdf all give report.pdf).
std::string name_lock_key(std::string_view name);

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
