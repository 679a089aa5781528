#include "library/p2p_node/event_loop/handle_dropnote_event/received_file.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <asio/post.hpp>
#include <fmt/format.h>

#include "library/logging/log.hpp"
#include "library/runtime/blocking_pool.hpp"
#include "library/runtime/oneshot.hpp"
#include "library/runtime/spawn.hpp"
#include "library/uuid/uuid.hpp"
#include "library/text/printable.hpp"
#include "library/text/utf8.hpp"

namespace dropnote {
namespace {
constexpr std::string_view kTarget = "dropnote_be::library::p2p_node::event_loop::handle_dropnote_event";

int create_in(int dir_fd, const std::string& name) {
  return ::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
}

bool exists_in(int dir_fd, const std::string& name) {
  struct stat st {};
  return ::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT;
}

bool write_all(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

std::string join(const std::string& dir, const std::string& name) {
  return dir.ends_with('/') ? dir + name : dir + "/" + name;
}

// Renames without ever replacing: EEXIST when the target is taken.
int rename_no_replace(int dir_fd, const std::string& from, const std::string& to) {
  if (::renameat2(dir_fd, from.c_str(), dir_fd, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  // A file system without the flag: a hard link fails the same way on a taken name.
  if (::linkat(dir_fd, from.c_str(), dir_fd, to.c_str(), 0) != 0) return -1;
  ::unlinkat(dir_fd, from.c_str(), 0);
  return 0;
}

// The output directory, made again when it went missing while the node runs.
int open_output_dir(const std::string& output_dir) {
  int dir_fd = ::open(output_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0 && errno == ENOENT) {
    std::error_code ec;
    std::filesystem::create_directories(output_dir, ec);
    if (!ec) log::Logger(kTarget).warn("Output directory {:?} was missing and is created again", output_dir);
    dir_fd = ::open(output_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  return dir_fd;
}

// Received data goes to the device in steps of this much while the transfer runs, so that the
// final sync finds little left to write.
constexpr std::uint64_t kWritebackStep = 8u << 20;
// And is synced, beside the appends, each time this much more has come: where the disk is a
// virtual one whose host caches the writes, the final sync otherwise waits for the host to store
// all of a large file (0.1-0.6 s for 1 GiB on such a VM, against 30 ms with these syncs).
constexpr std::uint64_t kSyncStep = 64u << 20;

// Reads up to `size` bytes; fewer only at the end of the file or on an error.
std::size_t read_up_to(int fd, std::uint8_t* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::read(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

// Whether two open regular files hold the same bytes.
bool same_bytes(int a, int b) {
  struct stat sa {}, sb {};
  if (::fstat(a, &sa) != 0 || ::fstat(b, &sb) != 0 || !S_ISREG(sa.st_mode) || !S_ISREG(sb.st_mode) || sa.st_size != sb.st_size)
    return false;
  constexpr std::size_t kBlock = 1u << 20;
  std::vector<std::uint8_t> left(kBlock), right(kBlock);
  auto remaining = static_cast<std::uint64_t>(sa.st_size);
  while (remaining > 0) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, kBlock));
    if (read_up_to(a, left.data(), want) != want || read_up_to(b, right.data(), want) != want) return false;
    if (std::memcmp(left.data(), right.data(), want) != 0) return false;
    remaining -= want;
  }
  // A file that grew meanwhile is not the same.
  std::uint8_t extra = 0;
  return read_up_to(a, &extra, 1) == 0 && read_up_to(b, &extra, 1) == 0;
}

ReceiveFailure io_failure(std::string text) { return ReceiveFailure{ReceiveFailure::Kind::Io, std::move(text)}; }
ReceiveFailure refusal(std::string text) { return ReceiveFailure{ReceiveFailure::Kind::Refused, std::move(text)}; }
}  // namespace

bool ReservedNames::contains(std::string_view name) const {
  if (names.contains(std::string(name))) return true;
  for (const auto& prefix : prefixes)
    if (name.starts_with(prefix)) return true;
  return false;
}

void ReservedNames::add_database(const std::string& output_dir, const std::string& db_path) {
  const std::filesystem::path db(db_path);
  const auto parent = db.parent_path().empty() ? std::filesystem::path(".") : db.parent_path();
  struct stat out {}, in {};
  if (::stat(output_dir.c_str(), &out) != 0 || ::stat(parent.c_str(), &in) != 0) return;
  if (out.st_dev != in.st_dev || out.st_ino != in.st_ino) return;
  const auto name = db.filename().string();
  if (name.empty()) return;
  names.insert(name);
  // -journal, -wal, -shm and the super-journals (-mj...) all start so.
  prefixes.push_back(name + "-");
}

std::optional<std::string> received_file_name(std::string_view announced) {
  if (announced.find('\0') != std::string_view::npos) return std::nullopt;
  const auto slash = announced.rfind('/');
  std::string_view name = slash == std::string_view::npos ? announced : announced.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return std::string(name);
}

std::string alternative_name(std::string_view name, int n) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return fmt::format("{}_{}", name, n);
  const auto stem = name.substr(0, dot);
  const auto extension = name.substr(dot + 1);
  if (extension.empty()) return fmt::format("{}_{}", stem, n);
  return fmt::format("{}_{}.{}", stem, n, extension);
}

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
      return std::unexpected(refusal(fmt::format("File of {} bytes does not fit the {} bytes free", announced_size, free_bytes)));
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

namespace {
bool same_directory(int a, int b) {
  struct stat sa {}, sb {};
  return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}
}  // namespace

SpareTemporaries::~SpareTemporaries() {
  for (auto& spare : held_) {
    ::close(spare.fd);
    ::close(spare.dir_fd);
  }
}

std::optional<SpareTemporaries::Spare> SpareTemporaries::take(int dir_fd) {
  std::optional<Held> spare;
  {
    std::lock_guard lock(mutex_);
    // One output directory: a spare elsewhere is in one that was removed and made again.
    while (!held_.empty() && !spare) {
      Held held = held_.back();
      held_.pop_back();
      if (same_directory(held.dir_fd, dir_fd)) {
        spare = held;
      } else {
        ::close(held.fd);
        ::close(held.dir_fd);
      }
    }
  }
  if (!spare) return std::nullopt;
  ::close(spare->dir_fd);
  // The unnamed file gets its temporary's name only now, so that the directory shows no more
  // temporaries than there are transfers.
  std::string name = std::string(kTemporaryPrefix) + new_uuid_v4();
  const std::string path = fmt::format("/proc/self/fd/{}", spare->fd);
  if (::linkat(AT_FDCWD, path.c_str(), dir_fd, name.c_str(), AT_SYMLINK_FOLLOW) != 0) {
    ::close(spare->fd);
    return std::nullopt;
  }
  return Spare{spare->fd, std::move(name)};
}

void SpareTemporaries::refill(const std::string& output_dir) {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (held_.size() >= keep_) return;
    }
    const int dir_fd = ::open(output_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) return;
    // Without a name: nothing to remove if the node stops, and invisible until taken. A file
    // system without unnamed files has no spares; its transfers create their temporaries.
    const int fd = ::openat(dir_fd, ".", O_WRONLY | O_TMPFILE | O_CLOEXEC, 0666);
    if (fd < 0) {
      ::close(dir_fd);
      return;
    }
    std::lock_guard lock(mutex_);
    if (held_.size() >= keep_) {  // another refill was faster
      ::close(fd);
      ::close(dir_fd);
      return;
    }
    held_.push_back(Held{dir_fd, fd});
  }
}

std::size_t SpareTemporaries::size() {
  std::lock_guard lock(mutex_);
  return held_.size();
}

std::size_t remove_abandoned_temporaries(const std::string& output_dir) {
  const int dir_fd = ::open(output_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return 0;
  DIR* dir = ::fdopendir(dir_fd);
  if (dir == nullptr) {
    ::close(dir_fd);
    return 0;
  }
  std::vector<std::string> found;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name(entry->d_name);
    if (name.starts_with(kTemporaryPrefix)) found.emplace_back(name);
  }
  std::size_t removed = 0;
  for (const auto& name : found) {
    struct stat st {};
    // Only our own regular files; a link of that name is left alone rather than followed.
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
        ::unlinkat(dir_fd, name.c_str(), 0) == 0)
      ++removed;
  }
  ::closedir(dir);
  return removed;
}

namespace {
// Changes of this node's in the output directories' name families, by hashed family.
std::array<std::atomic<std::uint64_t>, 64> family_change_counts;

std::atomic<std::uint64_t>* family_changes_of(std::string_view name) {
  return &family_change_counts[std::hash<std::string>{}(name_lock_key(name)) % family_change_counts.size()];
}
}  // namespace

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
    struct stat st {};
    if (reserved.contains(candidate) || ::fstatat(dir_fd, candidate.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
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

namespace {
// The names to compare, in the order they are tried: those the sender's record points to, then
// those no record points to; a name that another record holds is never the earlier copy.
std::vector<ExistingCopy> copies_to_compare(const std::vector<std::string>& paths, const std::vector<ReceivedFile>& records,
                                            const CreateReceivedFile& record) {
  std::vector<ExistingCopy> recorded, unrecorded;
  for (const auto& path : paths) {
    bool any = false, senders = false;
    for (const auto& r : records) {
      if (r.file_path != path) continue;
      any = true;
      senders = senders || (r.dropnote_id == record.dropnote_id && r.file_name == record.file_name && r.size == record.size &&
                            r.contact_id == record.contact_id);
    }
    if (senders) recorded.push_back(ExistingCopy{ExistingCopy::Kind::Recorded, path});
    else if (!any) unrecorded.push_back(ExistingCopy{ExistingCopy::Kind::Unrecorded, path});
  }
  recorded.insert(recorded.end(), unrecorded.begin(), unrecorded.end());
  return recorded;
}

// The earlier copy of the complete temporary among `names` (files of its size under its name and
// its alternatives), for `record` (all set but `file_path`).
asio::awaitable<std::optional<ExistingCopy>> existing_copy_among(OrderedFileWriter& writer, const CreateReceivedFile& record,
                                                                 std::vector<std::string> names, FindReceivedFilesFn find) {
  if (names.empty()) co_return std::nullopt;
  std::vector<std::string> paths;
  for (const auto& name : names) paths.push_back(writer.record_path(name));
  auto lookup = find(ReceivedFileLookup{record.dropnote_id, record.file_name, record.size, paths});
  const auto records = co_await std::move(lookup);
  if (!records) {
    log::Logger(kTarget).warn("Could not look for an earlier copy of {}; it is stored as a new file", printable_name(writer.name()));
    co_return std::nullopt;
  }
  auto order = copies_to_compare(paths, *records, record);
  for (auto& copy : order) {
    const auto at = std::find(paths.begin(), paths.end(), copy.path) - paths.begin();
    auto compare = writer.same_content(names[static_cast<std::size_t>(at)]);
    if (co_await std::move(compare)) co_return std::move(copy);
  }
  co_return std::nullopt;
}
}  // namespace

asio::awaitable<std::expected<Settled, ReceiveFailure>> settle_received_file(OrderedFileWriter& writer, CreateReceivedFile record,
                                                                             const ReservedNames& reserved, NameLocks& locks,
                                                                             FindReceivedFilesFn find, StoreReceivedFileFn store,
                                                                             const log::Logger& log, std::vector<std::uint8_t> last_data) {
  using Outcome = std::expected<Settled, ReceiveFailure>;
  // Queued at once, so that the first look and the rename below follow the data's sync on the
  // same thread, without a wake-up between them.
  auto finishing = writer.start_finish(std::move(last_data));
  // Until the record is stored no other transfer of this name looks for earlier copies.
  auto take = locks.lock(name_lock_key(writer.name()));
  const auto held = co_await std::move(take);
  // Mostly nothing of the file's size is there: then it is published in the same step on the
  // disk, and its directory's sync starts right behind the rename.
  auto first = writer.publish_unless_same_size(reserved);
  auto alone = co_await std::move(first);
  auto wait_finished = finishing.receive();
  auto finished = co_await std::move(wait_finished);
  if (!finished) runtime::abort_with("Pending task to complete");
  if (!*finished) co_return Outcome(std::unexpected(io_failure("the final write failed: " + finished->error())));
  std::optional<ExistingCopy> existing;
  if (!alone.published) {
    auto look = existing_copy_among(writer, record, std::move(alone.same_size), std::move(find));
    existing = co_await std::move(look);
  }
  if (existing && existing->kind == ExistingCopy::Kind::Recorded) {
    log.info("File {} is already stored as {}", printable_name(record.file_name), printable_name(existing->path));
    auto discard = writer.discard();
    co_await std::move(discard);
    co_return Settled{Settled::Kind::AlreadyStored, std::move(existing->path)};
  }
  Settled settled{Settled::Kind::Adopted, {}};
  std::optional<runtime::OneshotReceiver<std::expected<void, std::string>>> directory_synced;
  if (existing) {
    log.info("File {} is already stored as {} without a record; recording it", printable_name(record.file_name),
             printable_name(existing->path));
    settled.path = std::move(existing->path);
  } else {
    // The file takes its name only once complete and synced, and keeps it only with its record;
    // the new name must survive a crash as the data does.
    if (!alone.published) {
      auto publish = writer.publish(reserved);
      alone.published = co_await std::move(publish);
      if (*alone.published) directory_synced.emplace(writer.sync_directory());
    } else {
      directory_synced = std::move(alone.directory_synced);
    }
    if (!*alone.published) co_return Outcome(std::unexpected(std::move(alone.published->error())));
    settled = Settled{Settled::Kind::Published, utf8_lossy(**alone.published)};
  }
  // The directory's sync and the record's commit go to the device at the same time; the answer
  // waits for both.
  log.info("Request persisting received file");
  record.file_path = settled.path;
  auto keep = store(std::move(record));
  const bool stored = co_await std::move(keep);
  std::expected<void, std::string> synced;
  if (directory_synced) {
    auto wait = directory_synced->receive();
    auto result = co_await std::move(wait);
    if (!result) runtime::abort_with("Pending task to complete");
    synced = std::move(*result);
  }
  if (stored && !synced) {
    // Complete and recorded under its final name, but the name may not outlive a crash: no
    // answer, and the sender's next attempt finds this copy recorded.
    co_return Outcome(std::unexpected(io_failure(fmt::format("the directory could not be synced: {}", synced.error()))));
  }
  if (stored && !existing) co_return settled;
  // The temporary goes, and without the record what this transfer published; an earlier copy
  // stays either way.
  auto discard = writer.discard();
  co_await std::move(discard);
  if (stored) co_return settled;
  co_return Outcome(std::unexpected(io_failure(existing ? "the record was not stored; the earlier copy stays"
                                                        : "the record was not stored; the file is removed")));
}

std::string name_lock_key(std::string_view name) {
  // Split as alternative_name does, then drop every numbered suffix of the stem.
  const auto dot = name.rfind('.');
  const bool has_extension = dot != std::string_view::npos && dot != 0;
  std::string_view stem = has_extension ? name.substr(0, dot) : name;
  const std::string_view extension = has_extension ? name.substr(dot + 1) : std::string_view{};
  for (;;) {
    const auto underscore = stem.rfind('_');
    if (underscore == std::string_view::npos || underscore == 0 || underscore + 1 == stem.size()) break;
    const auto digits = stem.substr(underscore + 1);
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) break;
    stem = stem.substr(0, underscore);
  }
  return extension.empty() ? std::string(stem) : fmt::format("{}.{}", stem, extension);
}

NameLocks::Guard::Guard(NameLocks* owner, std::string name, std::shared_ptr<runtime::AsyncMutex> mutex,
                        runtime::AsyncMutex::Guard held)
    : owner_(owner), name_(std::move(name)), mutex_(std::move(mutex)), held_(std::move(held)) {}

NameLocks::Guard::Guard(Guard&& o) noexcept
    : owner_(std::exchange(o.owner_, nullptr)), name_(std::move(o.name_)), mutex_(std::move(o.mutex_)), held_(std::move(o.held_)) {}

NameLocks::Guard::~Guard() {
  held_.unlock();
  if (owner_) owner_->release(name_);
}

asio::awaitable<NameLocks::Guard> NameLocks::lock(std::string name) {
  std::shared_ptr<runtime::AsyncMutex> mutex;
  {
    std::lock_guard lock(mutex_);
    auto& entry = entries_[name];
    if (!entry.mutex) entry.mutex = std::make_shared<runtime::AsyncMutex>();
    ++entry.users;
    mutex = entry.mutex;
  }
  auto take = mutex->lock();
  auto held = co_await std::move(take);
  co_return Guard(this, std::move(name), std::move(mutex), std::move(held));
}

std::size_t NameLocks::size() {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

void NameLocks::release(const std::string& name) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(name);
  if (it != entries_.end() && --it->second.users == 0) entries_.erase(it);
}

}  // namespace dropnote
