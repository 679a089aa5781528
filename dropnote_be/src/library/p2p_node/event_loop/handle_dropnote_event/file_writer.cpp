#include "library/p2p_node/event_loop/handle_dropnote_event/file_writer.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <asio/post.hpp>
#include <fmt/format.h>

#include "library/logging/log.hpp"
#include "library/runtime/blocking_pool.hpp"
#include "library/runtime/spawn.hpp"
#include "library/text/printable.hpp"
#include "library/text/utf8.hpp"
#include "library/uuid/uuid.hpp"

namespace dropnote {
namespace {
constexpr std::string_view kTarget = "dropnote_be::library::p2p_node::event_loop::handle_dropnote_event";

using output_directory::create_in;
using output_directory::exists_in;
using output_directory::join;
using output_directory::open_output_dir;
using output_directory::read_up_to;
using output_directory::rename_no_replace;
using output_directory::same_bytes;
using output_directory::write_all;

// Received data goes to the device in steps of this much while the transfer runs, so that the
// final sync finds little left to write.
constexpr std::uint64_t kWritebackStep = 8u << 20;
// And is synced, beside the appends, each time this much more has come: where the disk is a
// virtual one whose host caches the writes, the final sync otherwise waits for the host to store
// all of a large file (0.1-0.6 s for 1 GiB on such a VM, against 30 ms with these syncs).
constexpr std::uint64_t kSyncStep = 64u << 20;

// Changes of this node's in the output directories' name families, by hashed family.
std::array<std::atomic<std::uint64_t>, 64> family_change_counts;

std::atomic<std::uint64_t>* family_changes_of(std::string_view name) {
  return &family_change_counts[std::hash<std::string>{}(name_lock_key(name)) % family_change_counts.size()];
}
}  // namespace

std::expected<std::unique_ptr<OrderedFileWriter>, ReceiveFailure> create_received_file(const std::string& output_dir,
                                                                                        std::string_view announced,
                                                                                        std::uint64_t announced_size,
                                                                                        const ReservedNames& reserved,
                                                                                        SpareTemporaries* spares) {
  const log::Logger log(kTarget);
  const auto name = received_file_name(announced);
  if (!name) return std::unexpected(refusal(fmt::format("File name {} names no file", printable_name(announced))));
  const int dir_fd = open_output_dir(output_dir);
  if (dir_fd < 0) {
    log.trace("File creation error: {}", std::strerror(errno));
    return std::unexpected(io_failure("File creation error could not be handled"));
  }
  struct statvfs fs {};
  if (::fstatvfs(dir_fd, &fs) == 0) {
    const auto free_bytes = static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
    if (announced_size > free_bytes || free_bytes - announced_size < kFreeSpaceReserve) {
      ::close(dir_fd);
      // Space may be freed later: the sender keeps the file and tries again.
      return std::unexpected(io_failure(fmt::format("File of {} bytes does not fit the {} bytes free", announced_size, free_bytes)));
    }
  }
  log.info("Creating file {}", printable_name(join(output_dir, *name)));
  // Only a name that is still free can be published; refuse now rather than after the data.
  bool free_name = !reserved.contains(*name) && !exists_in(dir_fd, *name);
  if (!free_name) {
    log.trace("Failed because file exists. Trying to save under different name");
    for (int n = 1; n <= kMaxRenameAttempts && !free_name; ++n) {
      const auto candidate = alternative_name(*name, n);
      free_name = !reserved.contains(candidate) && !exists_in(dir_fd, candidate);
    }
  }
  if (!free_name) {
    ::close(dir_fd);
    return std::unexpected(
        refusal(fmt::format("File {} already exists and could not be renamed using up to 100 alternatives", printable_name(*name))));
  }
  std::string temporary;
  int fd = -1;
  if (auto spare = spares ? spares->take(dir_fd) : std::nullopt) {
    temporary = std::move(spare->name);
    fd = spare->fd;
  } else {
    temporary = std::string(kTemporaryPrefix) + new_uuid_v4();
    fd = create_in(dir_fd, temporary);
  }
  if (fd < 0) {
    log.trace("File creation error: {}", std::strerror(errno));
    ::close(dir_fd);
    return std::unexpected(io_failure("File creation error could not be handled"));
  }
  log.trace("File created ok");
  return std::make_unique<OrderedFileWriter>(dir_fd, fd, output_dir, *name, temporary, announced_size);
}

OrderedFileWriter::State::~State() {
  if (fd >= 0) ::close(fd);
  if (published.empty() && !temporary.empty()) ::unlinkat(dir_fd, temporary.c_str(), 0);
  if (dir_fd >= 0) ::close(dir_fd);
}

OrderedFileWriter::OrderedFileWriter(int dir_fd, int fd, std::string output_dir, std::string name, std::string temporary,
                                     std::uint64_t announced)
    : state_(std::make_shared<State>(dir_fd, fd, std::move(output_dir), std::move(name), std::move(temporary))),
      strand_(asio::make_strand(runtime::blocking_pool())) {
  state_->announced = announced;
  state_->family_changes = family_changes_of(state_->name);
}

OrderedFileWriter::~OrderedFileWriter() = default;

void OrderedFileWriter::State::write_back() {
  // Only starts the device write of the newest step: waiting for it here would hold up the
  // appends queued behind it. A failure shows again in the final sync.
  ::sync_file_range(fd, static_cast<off_t>(written_back), static_cast<off_t>(written - written_back), SYNC_FILE_RANGE_WRITE);
  written_back = written;
}

void OrderedFileWriter::append(std::vector<std::uint8_t> data) {
  state_->queued += data.size();
  asio::post(strand_, [state = state_, data = std::move(data)] {
    struct Done {
      State& state;
      std::size_t size;
      ~Done() { state.queued -= size; }
    } done{*state, data.size()};
    if (state->errored.load()) return;
    if (!write_all(state->fd, data.data(), data.size())) return state->errored.store(true);
    state->written += data.size();
    state->synced = false;
    if (state->written == state->announced) {
      // All the announced data is here: its sync need not wait for the final chunk.
      if (::fsync(state->fd) != 0) return state->errored.store(true);
      state->synced = true;
    } else if (state->written - state->written_back >= kWritebackStep) {
      state->write_back();
      if (state->written - state->sync_started_at >= kSyncStep && !state->syncing.exchange(true)) {
        state->sync_started_at = state->written;
        // A failure must fail the file: the final sync on the same descriptor need not report
        // it again.
        asio::post(runtime::blocking_pool(), [state] {
          if (::fdatasync(state->fd) != 0) state->errored.store(true);
          state->syncing.store(false);
        });
      }
    }
  });
}

asio::awaitable<void> OrderedFileWriter::drained() {
  auto [tx, rx] = runtime::make_oneshot<bool>(nullptr);
  asio::post(strand_, [tx = std::move(tx)]() mutable { tx.send(true); });
  auto wait = rx.receive();
  co_await std::move(wait);
}

runtime::OneshotReceiver<std::expected<void, std::string>> OrderedFileWriter::start_finish(std::vector<std::uint8_t> data) {
  using Outcome = std::expected<void, std::string>;
  auto [tx, rx] = runtime::make_oneshot<Outcome>(nullptr);
  asio::post(strand_, [state = state_, data = std::move(data), tx = std::move(tx)]() mutable {
    if (state->errored.load()) return void(tx.send(Outcome(std::unexpected("an earlier write failed"))));
    if (data.empty() && state->synced) return void(tx.send(Outcome{}));  // synced when the last data came
    if (!write_all(state->fd, data.data(), data.size()) || ::fsync(state->fd) != 0) {
      state->errored.store(true);
      return void(tx.send(Outcome(std::unexpected(std::string(std::strerror(errno))))));
    }
    state->synced = true;
    tx.send(Outcome{});
  });
  return std::move(rx);
}

asio::awaitable<std::expected<void, std::string>> OrderedFileWriter::finish(std::vector<std::uint8_t> data) {
  auto finishing = start_finish(std::move(data));
  auto wait = finishing.receive();
  auto result = co_await std::move(wait);
  if (!result) runtime::abort_with("Pending task to complete");
  co_return std::move(*result);
}

std::expected<std::string, ReceiveFailure> OrderedFileWriter::State::rename_into_place(const ReservedNames& reserved) {
  for (int n = 0; n <= kMaxRenameAttempts; ++n) {
    const auto candidate = n == 0 ? name : alternative_name(name, n);
    if (reserved.contains(candidate)) continue;
    if (rename_no_replace(dir_fd, temporary, candidate) == 0) {
      published = candidate;
      ++*family_changes;
      return join(output_dir, candidate);
    }
    if (errno != EEXIST) return std::unexpected(io_failure(std::strerror(errno)));
  }
  return std::unexpected(
      refusal(fmt::format("File {} already exists and could not be renamed using up to 100 alternatives", printable_name(name))));
}

std::expected<void, std::string> OrderedFileWriter::State::sync_directory() const {
  if (::fsync(dir_fd) != 0) return std::unexpected(std::string(std::strerror(errno)));
  return {};
}

std::vector<std::string> OrderedFileWriter::State::names_of_size(const ReservedNames& reserved, std::uint64_t size) const {
  std::vector<std::string> names;
  for (int n = 0; n <= kMaxRenameAttempts; ++n) {
    auto candidate = n == 0 ? name : alternative_name(name, n);
    if (reserved.contains(candidate)) continue;
    struct stat st {};
    if (::fstatat(dir_fd, candidate.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // An earlier copy took the name itself unless the name was taken then, and a taken name
      // is seldom freed: with the name free the alternatives are not looked at (a hundred
      // failing lookups per file otherwise). A copy left under an alternative after its name
      // was freed only costs a second copy.
      if (n == 0 && errno == ENOENT) return names;
      continue;
    }
    if (S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) == size) names.push_back(std::move(candidate));
  }
  return names;
}

std::vector<std::string> OrderedFileWriter::State::same_size_names(const ReservedNames& reserved) {
  struct stat own {};
  if (::fstat(fd, &own) != 0 || own.st_size < 0) return {};
  const auto size = static_cast<std::uint64_t>(own.st_size);
  {
    std::lock_guard lock(survey_mutex);
    if (surveyed && surveyed->family_changes == family_changes->load() && size == announced) {
      return std::exchange(surveyed, std::nullopt)->same_size;
    }
  }
  return names_of_size(reserved, size);
}

asio::awaitable<std::expected<std::string, ReceiveFailure>> OrderedFileWriter::publish(const ReservedNames& reserved) {
  using Outcome = std::expected<std::string, ReceiveFailure>;
  auto [tx, rx] = runtime::make_oneshot<Outcome>(nullptr);
  asio::post(strand_, [state = state_, reserved, tx = std::move(tx)]() mutable { tx.send(state->rename_into_place(reserved)); });
  auto wait = rx.receive();
  auto result = co_await std::move(wait);
  if (!result) runtime::abort_with("Pending task to complete");
  co_return std::move(*result);
}

runtime::OneshotReceiver<std::expected<void, std::string>> OrderedFileWriter::sync_directory() {
  using Outcome = std::expected<void, std::string>;
  auto [tx, rx] = runtime::make_oneshot<Outcome>(nullptr);
  asio::post(strand_, [state = state_, tx = std::move(tx)]() mutable { tx.send(state->sync_directory()); });
  return std::move(rx);
}

asio::awaitable<OrderedFileWriter::Alone> OrderedFileWriter::publish_unless_same_size(const ReservedNames& reserved) {
  using Synced = std::expected<void, std::string>;
  auto [tx, rx] = runtime::make_oneshot<Alone>(nullptr);
  auto [synced_tx, synced_rx] = runtime::make_oneshot<Synced>(nullptr);
  asio::post(strand_, [state = state_, reserved, tx = std::move(tx), synced_tx = std::move(synced_tx)]() mutable {
    Alone alone;
    // Queued behind the final write and sync, which may have failed: only a complete file is
    // published.
    if (state->errored.load() || !state->synced) {
      alone.published = std::unexpected(io_failure("the file is not complete on the device"));
      return void(tx.send(std::move(alone)));
    }
    alone.same_size = state->same_size_names(reserved);
    if (!alone.same_size.empty()) return void(tx.send(std::move(alone)));
    alone.published = state->rename_into_place(reserved);
    const bool renamed = alone.published->has_value();
    tx.send(std::move(alone));  // the record's commit can start while the directory syncs
    if (renamed) synced_tx.send(state->sync_directory());
  });
  auto wait = rx.receive();
  auto result = co_await std::move(wait);
  if (!result) runtime::abort_with("Pending task to complete");
  if (result->published && result->published->has_value()) result->directory_synced.emplace(std::move(synced_rx));
  co_return std::move(*result);
}

runtime::OneshotReceiver<bool> OrderedFileWriter::survey(const ReservedNames& reserved) {
  auto [tx, rx] = runtime::make_oneshot<bool>(nullptr);
  asio::post(runtime::blocking_pool(), [state = state_, reserved, tx = std::move(tx)]() mutable {
    // Counted first: a change that the look may have missed shows as a later count.
    const std::uint64_t changes = state->family_changes->load();
    auto names = state->names_of_size(reserved, state->announced);
    {
      std::lock_guard lock(state->survey_mutex);
      state->surveyed = State::Survey{std::move(names), changes};
    }
    tx.send(true);
  });
  return std::move(rx);
}

std::string OrderedFileWriter::record_path(const std::string& name) const {
  return utf8_lossy(join(state_->output_dir, name));
}

asio::awaitable<bool> OrderedFileWriter::same_content(std::string name) {
  auto [tx, rx] = runtime::make_oneshot<bool>(nullptr);
  asio::post(strand_, [state = state_, name = std::move(name), tx = std::move(tx)]() mutable {
    // Opened without blocking: the name may have become a pipe since it was measured.
    constexpr int kFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    const int ours = ::openat(state->dir_fd, state->temporary.c_str(), kFlags);
    const int theirs = ::openat(state->dir_fd, name.c_str(), kFlags);
    const bool same = ours >= 0 && theirs >= 0 && same_bytes(ours, theirs);
    if (ours >= 0) ::close(ours);
    if (theirs >= 0) ::close(theirs);
    tx.send(same);
  });
  auto wait = rx.receive();
  auto result = co_await std::move(wait);
  if (!result) runtime::abort_with("Pending task to complete");
  co_return *result;
}

asio::awaitable<void> OrderedFileWriter::discard() {
  auto [tx, rx] = runtime::make_oneshot<bool>(nullptr);
  asio::post(strand_, [state = state_, tx = std::move(tx)]() mutable {
    state->errored.store(true);
    if (!state->published.empty()) {
      ::unlinkat(state->dir_fd, state->published.c_str(), 0);
      state->published.clear();
      ++*state->family_changes;
    }
    ::unlinkat(state->dir_fd, state->temporary.c_str(), 0);
    state->temporary.clear();
    tx.send(true);
  });
  auto wait = rx.receive();
  co_await std::move(wait);
}

}  // namespace dropnote
