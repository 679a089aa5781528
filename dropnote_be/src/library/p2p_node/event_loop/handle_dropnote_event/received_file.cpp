#include "library/p2p_node/event_loop/handle_dropnote_event/received_file.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/post.hpp>
#include <fmt/format.h>

#include "library/logging/log.hpp"
#include "library/runtime/blocking_pool.hpp"
#include "library/runtime/oneshot.hpp"
#include "library/runtime/spawn.hpp"

namespace dropnote {
namespace {
constexpr std::string_view kTarget = "dropnote_be::library::p2p_node::event_loop::handle_dropnote_event";

int create_in(int dir_fd, const std::string& name) {
  return ::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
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
}  // namespace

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

std::expected<CreatedFile, std::string> create_received_file(const std::string& output_dir, std::string_view announced) {
  const log::Logger log(kTarget);
  const auto name = received_file_name(announced);
  if (!name) return std::unexpected(fmt::format("File name {:?} names no file", announced));
  const int dir_fd = ::open(output_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) {
    log.trace("File creation error: {}", std::strerror(errno));
    return std::unexpected("File creation error could not be handled");
  }
  const auto join = [&](const std::string& n) { return output_dir.ends_with('/') ? output_dir + n : output_dir + "/" + n; };
  log.info("Creating file {}", join(*name));
  std::expected<CreatedFile, std::string> outcome;
  int fd = create_in(dir_fd, *name);
  if (fd >= 0) {
    log.trace("File created ok");
    outcome = CreatedFile{fd, join(*name)};
  } else {
    log.trace("File creation error: {}", std::strerror(errno));
    struct stat st {};
    if (errno == EEXIST && ::fstatat(dir_fd, name->c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      log.trace("Failed because file exists. Trying to save under different name");
      outcome = std::unexpected(
          fmt::format("File {} already exists and could not be renamed using up to 100 alternatives", *name));
      for (int n = 1; n <= kMaxRenameAttempts; ++n) {
        const auto candidate = alternative_name(*name, n);
        fd = create_in(dir_fd, candidate);
        if (fd >= 0) {
          outcome = CreatedFile{fd, join(candidate)};
          break;
        }
      }
    } else {
      outcome = std::unexpected("File creation error could not be handled");
    }
  }
  ::close(dir_fd);
  return outcome;
}

OrderedFileWriter::State::~State() {
  if (fd >= 0) ::close(fd);
}

OrderedFileWriter::OrderedFileWriter(int fd, std::string path)
    : state_(std::make_shared<State>(fd, std::move(path))), strand_(asio::make_strand(runtime::blocking_pool())) {}

OrderedFileWriter::~OrderedFileWriter() = default;

void OrderedFileWriter::append(std::vector<std::uint8_t> data) {
  asio::post(strand_, [state = state_, data = std::move(data)] {
    if (state->errored.load()) return;
    if (!write_all(state->fd, data.data(), data.size())) state->errored.store(true);
  });
}

asio::awaitable<std::expected<void, std::string>> OrderedFileWriter::finish(std::vector<std::uint8_t> data) {
  using Outcome = std::expected<void, std::string>;
  auto [tx, rx] = runtime::make_oneshot<Outcome>(nullptr);
  asio::post(strand_, [state = state_, data = std::move(data), tx = std::move(tx)]() mutable {
    if (state->errored.load()) return void(tx.send(Outcome(std::unexpected("an earlier write failed"))));
    if (!write_all(state->fd, data.data(), data.size()) || ::fsync(state->fd) != 0) {
      state->errored.store(true);
      return void(tx.send(Outcome(std::unexpected(std::string(std::strerror(errno))))));
    }
    tx.send(Outcome{});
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
    ::unlink(state->path.c_str());
    tx.send(true);
  });
  auto wait = rx.receive();
  co_await std::move(wait);
}

}  // namespace dropnote
