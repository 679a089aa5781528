// Where a received file goes: the announced name reduced to its last path component, created
// inside the output directory only (relative to a handle on that directory, never following a
// symbolic link, never replacing an existing file), with up to 100 numbered alternatives when
// the name is taken. The writes of one transfer run in order on the blocking pool.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>

namespace dropnote {

inline constexpr int kMaxRenameAttempts = 100;

// The last component after '/', or nothing for a name that is empty, ".", "..", or holds NUL.
std::optional<std::string> received_file_name(std::string_view announced);

// The n-th alternative for a taken name: report.pdf -> report_1.pdf, archive.tar.gz ->
// archive.tar_1.gz, notes -> notes_1, .bashrc -> .bashrc_1, draft. -> draft_1.
std::string alternative_name(std::string_view name, int n);

struct CreatedFile {
  int fd = -1;
  std::string path;
};

// Creates the file for an announced name, renaming when the name is taken. The error is the
// text of the refusal.
std::expected<CreatedFile, std::string> create_received_file(const std::string& output_dir, std::string_view announced);

// An open file written by one transfer: appends run one after another in the order they were
// queued; the final step waits for every earlier append.
class OrderedFileWriter {
 public:
  OrderedFileWriter(int fd, std::string path);
  ~OrderedFileWriter();
  OrderedFileWriter(const OrderedFileWriter&) = delete;
  OrderedFileWriter& operator=(const OrderedFileWriter&) = delete;

  // Queues an append; a failure marks the writer errored.
  void append(std::vector<std::uint8_t> data);
  bool errored() const { return state_->errored.load(); }
  // Appends `data`, then flushes and syncs, after every queued append; fails when any write
  // failed.
  asio::awaitable<std::expected<void, std::string>> finish(std::vector<std::uint8_t> data);
  // Closes the file and removes it (a transfer that broke its announced size).
  asio::awaitable<void> discard();
  const std::string& path() const { return state_->path; }

 private:
  struct State {
    int fd;
    std::string path;
    std::atomic<bool> errored{false};
    ~State();
  };
  std::shared_ptr<State> state_;
  asio::strand<asio::thread_pool::executor_type> strand_;
};

}  // namespace dropnote
