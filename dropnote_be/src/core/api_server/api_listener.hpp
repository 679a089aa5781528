// The API's listening socket and its accept loop, ahead of grpc.
//
// grpc core's own accept loop stops for good after one failed accept (running out of
// descriptors, for one), and it can neither tell who connects nor bound how many connect. This
// loop owns the socket instead: a failed accept is logged and retried after a pause, the number
// of live connections is bounded, and a connection whose client does not run as the node's own
// user is closed at once, before grpc reads any of it (such a client sees its connection close,
// never a status).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

#include "library/logging/log.hpp"

namespace dropnote::api_server {

// The front end holds one connection; a few tools beside it fit easily.
inline constexpr std::size_t kMaxApiConnections = 64;
// Connections of other users are closed as soon as they are accepted; a flood of them is warned
// about at most once per this interval.
inline constexpr std::chrono::seconds kForeignLogInterval{10};
// How long the loop waits after a failed accept (no descriptors, no memory) before it tries again.
inline constexpr std::chrono::milliseconds kAcceptRetryPause{100};

// The connections handed to grpc, by descriptor. grpc closes a connection without telling; an
// entry whose descriptor no longer refers to the same socket is a closed connection.
class ApiConnections {
 public:
  void add(int fd, bool own_user);
  // Whether `fd` is a live API connection whose client runs as the node's own user.
  bool own_user(int fd) const;
  struct Counts {
    std::size_t own_user = 0;
    std::size_t other_users = 0;
  };
  // Live connections; forgets the closed ones.
  Counts live();

 private:
  struct Entry {
    dev_t device;
    ino_t inode;
    bool own_user;
  };
  bool still_open(int fd, const Entry& entry) const;

  mutable std::mutex mutex_;
  std::unordered_map<int, Entry> entries_;
};

// Binds and listens on `listen_address` ("127.0.0.1:50051", "[::1]:50051"); the descriptor, or
// the operating system's reason.
std::expected<int, std::string> listen_api(const std::string& listen_address);

// Accepts connections on `listen_fd` for the life of the process, on the calling thread, and
// hands each one that is let in to `serve`.
[[noreturn]] void accept_api_connections(int listen_fd, ApiConnections& connections, const std::function<void(int)>& serve,
                                         const log::Logger& log);

}  // namespace dropnote::api_server
