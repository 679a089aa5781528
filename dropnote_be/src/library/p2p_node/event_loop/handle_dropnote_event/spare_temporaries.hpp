// Unnamed files made ahead in the output directory. A spare is taken only for the directory it
// was made in (one removed and made again has none), gets a temporary's name only when taken, and
// leaves nothing behind when unused: the node stopping removes it with its handle.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace dropnote {

// Files made ahead of the transfers that take them: creating a file in a directory of many files
// costs about a millisecond here, which a first chunk then does not wait for. A spare is an
// unnamed file (O_TMPFILE) in the output directory, which goes by itself when unused; taken, it
// gets a temporary's name and is a temporary like any other.
class SpareTemporaries {
 public:
  explicit SpareTemporaries(std::size_t keep = 2) : keep_(keep) {}
  ~SpareTemporaries();
  SpareTemporaries(const SpareTemporaries&) = delete;
  SpareTemporaries& operator=(const SpareTemporaries&) = delete;

  struct Spare {
    int fd = -1;
    std::string name;
  };
  // A spare in the directory `dir_fd` is open on (a directory made again has none).
  std::optional<Spare> take(int dir_fd);
  // Makes spares in `output_dir` up to the number kept; waits for the file system.
  void refill(const std::string& output_dir);
  std::size_t size();

 private:
  struct Held {
    int dir_fd;
    int fd;
  };
  const std::size_t keep_;
  std::mutex mutex_;
  std::vector<Held> held_;
};

}  // namespace dropnote
