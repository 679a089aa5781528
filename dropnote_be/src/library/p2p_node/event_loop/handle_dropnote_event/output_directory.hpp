// The output directory at the level of single system calls, and the names in it that belong to
// the node. Every operation here works relative to an open handle on the directory and never
// follows a symbolic link; a rename never replaces a file that is there. Temporaries of ours carry
// kTemporaryPrefix, and only regular files of that prefix are ever removed at start-up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace dropnote {

// Every temporary of ours starts with this; no received file may take such a name.
inline constexpr std::string_view kTemporaryPrefix = ".dropnote-partial-";
// Space left free on the output file system beyond an announced file.
inline constexpr std::uint64_t kFreeSpaceReserve = 8u << 20;

// Names in the output directory that belong to the node itself.
struct ReservedNames {
  std::set<std::string> names{"args.txt"};
  std::vector<std::string> prefixes{std::string(kTemporaryPrefix)};
  bool contains(std::string_view name) const;
  // Adds the database's file and every companion file SQLite makes beside it, when the database
  // lives in the output directory.
  void add_database(const std::string& output_dir, const std::string& db_path);
};

// Removes the temporaries an earlier run left behind; returns how many.
std::size_t remove_abandoned_temporaries(const std::string& output_dir);

// The system calls the received files are made of.
namespace output_directory {
// Creates `name` exclusively, for writing, never through a link; -1 and errno on failure.
int create_in(int dir_fd, const std::string& name);
// Whether anything (a dangling link included) has that name; true when that cannot be told.
bool exists_in(int dir_fd, const std::string& name);
// Writes everything, retrying short and interrupted writes; false on a failure.
bool write_all(int fd, const std::uint8_t* data, std::size_t size);
std::string join(const std::string& dir, const std::string& name);
// Renames without ever replacing: EEXIST when the target is taken.
int rename_no_replace(int dir_fd, const std::string& from, const std::string& to);
// The output directory, made again when it went missing while the node runs.
int open_output_dir(const std::string& output_dir);
// Reads up to `size` bytes; fewer only at the end of the file or on an error.
std::size_t read_up_to(int fd, std::uint8_t* data, std::size_t size);
// Whether two open regular files hold the same bytes.
bool same_bytes(int a, int b);
// Whether two handles are on the same directory.
bool same_directory(int a, int b);
}  // namespace output_directory

}  // namespace dropnote
