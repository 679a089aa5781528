#include "library/p2p_node/event_loop/handle_dropnote_event/spare_temporaries.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "library/p2p_node/event_loop/handle_dropnote_event/output_directory.hpp"
#include "library/uuid/uuid.hpp"

namespace dropnote {

using output_directory::same_directory;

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

}  // namespace dropnote
