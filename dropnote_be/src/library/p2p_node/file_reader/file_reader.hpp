// Reads a file in pieces of at most kChunkSize bytes, always one read ahead: while the caller
// encrypts and sends one piece, the next is read into the other buffer on the blocking pool.
// Two buffers per reader, allocated once, of the file's size between kMinReadSize and kChunkSize;
// a piece stays valid until the next call.
//
// States: reading (a read in flight, started by `open` or by the previous `next_chunk`), idle
// (the last read returned the end of the file or an error). `next_chunk` from idle is the end.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "library/runtime/oneshot.hpp"

namespace dropnote {

inline constexpr std::size_t kChunkSize = 524288;
// The smallest read buffer, for files announced smaller than this.
inline constexpr std::size_t kMinReadSize = 64 * 1024;

struct EndOfFile {};
struct ReadError {
  std::string message;  // io_error_text of the failure
};
// An I/O error in its structured form, as the brain logs it: its kind, the operating system's
// code and its message, e.g. Os { code: 5, kind: Uncategorized, message: "Input/output error" }.
std::string io_error_text(int error_number);
using ChunkRead = std::variant<std::span<const std::uint8_t>, EndOfFile, ReadError>;

class FileReader {
 public:
  struct Opened {
    std::shared_ptr<FileReader> reader;
    std::uint64_t size;  // the file's length when it was opened
  };
  // Opens the file (failure: "open") and reads its length (failure: "metadata"), then starts the
  // first read.
  struct OpenError {
    enum class Step { Open, Metadata } step;
    std::string message;
  };
  static std::variant<Opened, OpenError> open(const std::string& path);

  ~FileReader();
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;

  asio::awaitable<ChunkRead> next_chunk();

  struct State;

 private:
  explicit FileReader(std::shared_ptr<State> state) : state_(std::move(state)) {}
  void start_read();
  std::shared_ptr<State> state_;
};

}  // namespace dropnote
