#include "library/p2p_node/event_loop/handle_dropnote_event/output_directory.hpp"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "library/logging/log.hpp"

namespace dropnote {
namespace {
constexpr std::string_view kTarget = "dropnote_be::library::p2p_node::event_loop::handle_dropnote_event";
}  // namespace

namespace output_directory {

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

bool same_directory(int a, int b) {
  struct stat sa {}, sb {};
  return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace output_directory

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

}  // namespace dropnote
