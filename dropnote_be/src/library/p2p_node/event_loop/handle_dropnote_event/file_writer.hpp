// The temporary file of one transfer and how it takes its final name. Appends are written in the
// order they were queued, one after another, off the event loop; the final step waits for every
// earlier append and for the data's sync, and a file whose writes failed or that is not synced
// never takes a name. A name is taken only by a rename that replaces nothing; the temporary is
// removed when its writer goes unless it was published.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>

#include "library/p2p_node/event_loop/handle_dropnote_event/output_directory.hpp"
#include "library/p2p_node/event_loop/handle_dropnote_event/received_name.hpp"
#include "library/p2p_node/event_loop/handle_dropnote_event/spare_temporaries.hpp"
#include "library/runtime/oneshot.hpp"

namespace dropnote {

// Data of one transfer that may wait for the disk: beyond it, a chunk is acknowledged only once
// the writes before it are done, so that a disk slower than the network holds the sender back
// instead of filling the memory.
inline constexpr std::uint64_t kMaxQueuedWriteBytes = 8u << 20;

// Why a file could not be started or finished: a refusal is the receiver's answer about the
// file itself; an I/O failure is a problem of this machine that a later attempt may not meet.
struct ReceiveFailure {
  enum class Kind { Refused, Io } kind;
  std::string text;
};

inline ReceiveFailure io_failure(std::string text) { return ReceiveFailure{ReceiveFailure::Kind::Io, std::move(text)}; }
inline ReceiveFailure refusal(std::string text) { return ReceiveFailure{ReceiveFailure::Kind::Refused, std::move(text)}; }

class OrderedFileWriter;

// Opens the output directory (recreating it when it went missing), checks that the announced
// size fits its free space and that a final name is free, and creates the temporary, or takes
// one of `spares` when it holds one for that directory.
std::expected<std::unique_ptr<OrderedFileWriter>, ReceiveFailure> create_received_file(const std::string& output_dir,
                                                                                        std::string_view announced,
                                                                                        std::uint64_t announced_size,
                                                                                        const ReservedNames& reserved,
                                                                                        SpareTemporaries* spares = nullptr);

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

}  // namespace dropnote
