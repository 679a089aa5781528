#include "library/p2p_node/event_loop/handle_dropnote_event/received_file.hpp"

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
                                                                                        const ReservedNames& reserved) {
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
  const std::string temporary = std::string(kTemporaryPrefix) + new_uuid_v4();
  const int fd = create_in(dir_fd, temporary);
  if (fd < 0) {
    log.trace("File creation error: {}", std::strerror(errno));
    ::close(dir_fd);
    return std::unexpected(io_failure("File creation error could not be handled"));
  }
  log.trace("File created ok");
  return std::make_unique<OrderedFileWriter>(dir_fd, fd, output_dir, *name, temporary, announced_size);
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
    }
  });
}

asio::awaitable<void> OrderedFileWriter::drained() {
  auto [tx, rx] = runtime::make_oneshot<bool>(nullptr);
  asio::post(strand_, [tx = std::move(tx)]() mutable { tx.send(true); });
  auto wait = rx.receive();
  co_await std::move(wait);
}

asio::awaitable<std::expected<void, std::string>> OrderedFileWriter::finish(std::vector<std::uint8_t> data) {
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
  auto wait = rx.receive();
  auto result = co_await std::move(wait);
  if (!result) runtime::abort_with("Pending task to complete");
  co_return std::move(*result);
}

asio::awaitable<std::expected<std::string, ReceiveFailure>> OrderedFileWriter::publish(const ReservedNames& reserved) {
  using Outcome = std::expected<std::string, ReceiveFailure>;
  auto [tx, rx] = runtime::make_oneshot<Outcome>(nullptr);
  asio::post(strand_, [state = state_, reserved, tx = std::move(tx)]() mutable {
    for (int n = 0; n <= kMaxRenameAttempts; ++n) {
      const auto candidate = n == 0 ? state->name : alternative_name(state->name, n);
      if (reserved.contains(candidate)) continue;
      if (rename_no_replace(state->dir_fd, state->temporary, candidate) == 0) {
        state->published = candidate;
        // The new name must survive a crash as the data does.
        if (::fsync(state->dir_fd) != 0) return void(tx.send(Outcome(std::unexpected(io_failure(std::strerror(errno))))));
        return void(tx.send(join(state->output_dir, candidate)));
      }
      if (errno != EEXIST) return void(tx.send(Outcome(std::unexpected(io_failure(std::strerror(errno))))));
    }
    tx.send(Outcome(std::unexpected(refusal(fmt::format(
        "File {} already exists and could not be renamed using up to 100 alternatives", printable_name(state->name))))));
  });
  auto wait = rx.receive();
  auto result = co_await std::move(wait);
  if (!result) runtime::abort_with("Pending task to complete");
  co_return std::move(*result);
}

asio::awaitable<void> OrderedFileWriter::discard() {
  auto [tx, rx] = runtime::make_oneshot<bool>(nullptr);
  asio::post(strand_, [state = state_, tx = std::move(tx)]() mutable {
    state->errored.store(true);
    if (!state->published.empty()) {
      ::unlinkat(state->dir_fd, state->published.c_str(), 0);
      state->published.clear();
    }
    ::unlinkat(state->dir_fd, state->temporary.c_str(), 0);
    state->temporary.clear();
    tx.send(true);
  });
  auto wait = rx.receive();
  co_await std::move(wait);
}

}  // namespace dropnote
