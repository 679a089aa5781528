#include "library/p2p_node/file_reader/file_reader.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "library/runtime/blocking_pool.hpp"
#include "library/runtime/spawn.hpp"

namespace dropnote {

namespace {
// The kind names of the errors a read can meet; any other error is Uncategorized.
std::string_view io_error_kind(int error_number) {
  switch (error_number) {
    case ENOENT: return "NotFound";
    case EACCES:
    case EPERM: return "PermissionDenied";
    case EINTR: return "Interrupted";
    case EAGAIN: return "WouldBlock";
    case EINVAL: return "InvalidInput";
    case EISDIR: return "IsADirectory";
    case ENOMEM: return "OutOfMemory";
    case ETIMEDOUT: return "TimedOut";
    case EBUSY: return "ResourceBusy";
    case ESTALE: return "StaleNetworkFileHandle";
    case EFBIG: return "FileTooLarge";
    default: return "Uncategorized";
  }
}
}  // namespace

std::string io_error_text(int error_number) {
  return fmt::format("Os {{ code: {}, kind: {}, message: {:?} }}", error_number, io_error_kind(error_number),
                     std::string_view(std::strerror(error_number)));
}

// Shared with the read in flight, which may outlive the reader (it then only closes the file).
struct FileReader::State {
  int fd = -1;
  std::vector<std::uint8_t> current;  // the piece last returned
  std::vector<std::uint8_t> spare;    // being filled by the read in flight
  std::optional<runtime::OneshotReceiver<std::ptrdiff_t>> in_flight;  // bytes read, or -errno
  ~State() {
    if (fd >= 0) ::close(fd);
  }
};

namespace {
std::ptrdiff_t read_full(int fd, std::uint8_t* buf, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::read(fd, buf + got, size - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return static_cast<std::ptrdiff_t>(got);
}
}  // namespace

std::variant<FileReader::Opened, FileReader::OpenError> FileReader::open(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return OpenError{OpenError::Step::Open, std::strerror(errno)};
  auto state = std::make_shared<State>();
  state->fd = fd;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return OpenError{OpenError::Step::Metadata, std::strerror(errno)};
  if (S_ISDIR(st.st_mode)) return OpenError{OpenError::Step::Open, "Is a directory"};
  // A small file needs no half-megabyte buffers: a read of its size (or a little more) finds its
  // end as well. A file that grew meanwhile is read on in pieces of that size.
  const auto buffer = static_cast<std::size_t>(
      std::clamp<std::uint64_t>(static_cast<std::uint64_t>(std::max<off_t>(st.st_size, 0)), kMinReadSize, kChunkSize));
  state->current.assign(buffer, 0);
  state->spare.assign(buffer, 0);
  std::shared_ptr<FileReader> reader(new FileReader(state));
  reader->start_read();
  return Opened{std::move(reader), static_cast<std::uint64_t>(st.st_size)};
}

FileReader::~FileReader() = default;

void FileReader::start_read() {
  // The read owns the state until it is done: the spare buffer is not touched meanwhile.
  state_->in_flight.emplace(runtime::run_blocking(
      [state = state_] { return read_full(state->fd, state->spare.data(), state->spare.size()); }));
}

asio::awaitable<ChunkRead> FileReader::next_chunk() {
  if (!state_->in_flight) co_return ChunkRead(EndOfFile{});
  auto receiver = std::move(*state_->in_flight);
  state_->in_flight.reset();
  auto wait = receiver.receive();
  auto result = co_await std::move(wait);
  if (!result) runtime::abort_with("Pending task to complete");
  const std::ptrdiff_t n = *result;
  if (n < 0) co_return ChunkRead(ReadError{io_error_text(static_cast<int>(-n))});
  if (n == 0) co_return ChunkRead(EndOfFile{});
  std::swap(state_->current, state_->spare);
  start_read();
  co_return ChunkRead(std::span<const std::uint8_t>(state_->current.data(), static_cast<std::size_t>(n)));
}

}  // namespace dropnote
