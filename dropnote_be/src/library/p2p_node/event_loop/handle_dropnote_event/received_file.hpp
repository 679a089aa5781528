// Where a received file goes. Its data is written to a temporary file of ours in the output
// directory (created exclusively, relative to a handle on that directory, never following a
// symbolic link) and takes its final name only once it is complete and synced: an interrupted
// transfer never leaves a partial file under a real name. The final name is the announced name
// reduced to its last path component, or one of up to 100 numbered alternatives when it is
// taken or is a name the node keeps for itself in that directory (its database and SQLite's
// companion files, args.txt, our temporaries); a file is never replaced. Temporaries that are
// not published are removed when their transfer goes, and at start-up.
//
// A received file: temporary (being written) -> complete (synced) -> published (final name)
// -> recorded; or temporary -> removed (refused, failed, abandoned).
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>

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

// Opens the output directory (recreating it when it went missing), checks that the announced
// size fits its free space and that a final name is free, and creates the temporary.
std::expected<std::unique_ptr<OrderedFileWriter>, ReceiveFailure> create_received_file(const std::string& output_dir,
                                                                                        std::string_view announced,
                                                                                        std::uint64_t announced_size,
                                                                                        const ReservedNames& reserved);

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
  // Gives the complete file its final name (the name, else the first free alternative) and
  // syncs the directory; returns the final path.
  asio::awaitable<std::expected<std::string, ReceiveFailure>> publish(const ReservedNames& reserved);
  // Removes the file, published or not.
  asio::awaitable<void> discard();
  // The announced name reduced to its last component.
  const std::string& name() const { return state_->name; }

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
    std::uint64_t announced = 0;
    bool synced = false;  // every byte written so far is on the device
    void write_back();
    ~State();
  };
  std::shared_ptr<State> state_;
  asio::strand<asio::thread_pool::executor_type> strand_;
};

}  // namespace dropnote
