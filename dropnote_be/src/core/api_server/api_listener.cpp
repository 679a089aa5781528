/*
 * Opens the API's TCP socket and runs the endless loop that decides which connections are served.
 * The descriptor from listen_api goes to accept_api_connections, which checks each new
 * connection's owner, then the number of live ones, then records it in ApiConnections and passes
 * it to the callback. A mutex guards that record, because calls being served look connections up
 * while the loop adds and prunes them.
 */
#include "core/api_server/api_listener.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "core/api_server/socket_owner.hpp"

namespace dropnote::api_server {
namespace {

constexpr int kListenBacklog = 128;

// IPv6 hosts get brackets to set the port apart from the address's own colons, as in [::1]:50051.
// Any other family gives "?".
std::string address_text(const sockaddr_storage& s) {
  char host[INET6_ADDRSTRLEN] = "?";
  if (s.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(s);
    inet_ntop(AF_INET, &in.sin_addr, host, sizeof host);
    return fmt::format("{}:{}", host, ntohs(in.sin_port));
  }
  if (s.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(s);
    inet_ntop(AF_INET6, &in6.sin6_addr, host, sizeof host);
    return fmt::format("[{}]:{}", host, ntohs(in6.sin6_port));
  }
  return host;
}

}  // namespace

// Overwrites an older entry whose descriptor number has been reused. If fstat fails nothing is
// recorded, and own_user does not find the connection.
void ApiConnections::add(int fd, bool own_user) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return;
  std::lock_guard lock(mutex_);
  entries_[fd] = Entry{st.st_dev, st.st_ino, own_user};
}

// Device and inode are compared because the system reuses descriptor numbers. It takes no lock:
// its callers hold mutex_, and `entry` refers into the map.
bool ApiConnections::still_open(int fd, const Entry& entry) const {
  struct stat st {};
  return fstat(fd, &st) == 0 && st.st_dev == entry.device && st.st_ino == entry.inode;
}

bool ApiConnections::own_user(int fd) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(fd);
  return it != entries_.end() && it->second.own_user && still_open(fd, it->second);
}

ApiConnections::Counts ApiConnections::live() {
  std::lock_guard lock(mutex_);
  std::erase_if(entries_, [this](const auto& entry) { return !still_open(entry.first, entry.second); });
  Counts counts;
  for (const auto& [fd, entry] : entries_) ++(entry.own_user ? counts.own_user : counts.other_users);
  return counts;
}

std::expected<int, std::string> listen_api(const std::string& listen_address) {
  // The last colon separates the port, since an IPv6 host has colons itself: "[::1]:50051" splits
  // into "[::1]" and "50051", and the brackets are then removed for getaddrinfo.
  const auto colon = listen_address.rfind(':');
  if (colon == std::string::npos) return std::unexpected("no port in the address");
  std::string host = listen_address.substr(0, colon);
  const std::string port = listen_address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  // Numeric only: no name lookup can block the start, and a host such as "localhost" is an error.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0 || !found)
    return std::unexpected(rc != 0 ? gai_strerror(rc) : "no such address");
  const int fd = socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, found->ai_protocol);
  if (fd < 0) {
    freeaddrinfo(found);
    return std::unexpected(std::strerror(errno));
  }
  // Address reuse lets a restarted node bind past connections in TIME_WAIT; without port reuse a
  // second node on the same port fails to bind instead of sharing it.
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(fd, found->ai_addr, found->ai_addrlen) != 0 || listen(fd, kListenBacklog) != 0) {
    // Copied before close, which may change errno.
    std::string reason = std::strerror(errno);
    close(fd);
    freeaddrinfo(found);
    return std::unexpected(reason);
  }
  freeaddrinfo(found);
  return fd;
}

void accept_api_connections(int listen_fd, ApiConnections& connections, const std::function<void(int)>& serve,
                            const log::Logger& log) {
  const uid_t own_uid = geteuid();
  const SocketTable socket_table;
  bool accept_failing = false;  // each run of failures is logged once, and its end once
  bool at_limit = false;
  // Other users' connections are refused one by one, but warned about at most once per interval.
  std::optional<std::chrono::steady_clock::time_point> last_foreign_log;
  std::size_t foreign_unlogged = 0;
  for (;;) {
    sockaddr_storage peer{};
    socklen_t peer_len = sizeof peer;
    const int fd = accept4(listen_fd, reinterpret_cast<sockaddr*>(&peer), &peer_len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      const int error = errno;
      if (error == EINTR || error == ECONNABORTED || error == EAGAIN) continue;
      if (!accept_failing) log.error("Accepting an API connection failed: {}; trying again", std::strerror(error));
      accept_failing = true;
      // Without descriptors the waiting connection stays queued and accept would fail again at
      // once; the pause keeps the loop from spinning.
      std::this_thread::sleep_for(kAcceptRetryPause);
      continue;
    }
    if (accept_failing) log.info("Accepting API connections again");
    accept_failing = false;

    const auto owner = socket_table.peer_socket_owner(fd);
    // A socket with no owner found counts as foreign and is refused.
    const bool own_user = owner && *owner == own_uid;
    if (!own_user) {
      // Closed before a byte of HTTP/2 is read: another user's frames cost the node nothing.
      close(fd);
      const auto now = std::chrono::steady_clock::now();
      // With refusals at 0, 3, 7 and 12 seconds, the first is logged, the next two are counted,
      // and the last is logged with "2 more refused".
      if (!last_foreign_log || now - *last_foreign_log >= kForeignLogInterval) {
        log.warn("API connection from {} is refused: its socket belongs to {}, and this node serves only uid {}{}",
                 address_text(peer), owner ? fmt::format("uid {}", *owner) : std::string("no local user"), own_uid,
                 foreign_unlogged ? fmt::format(" ({} more refused since the last warning)", foreign_unlogged) : std::string());
        last_foreign_log = now;
        foreign_unlogged = 0;
      } else {
        ++foreign_unlogged;
      }
      continue;
    }
    const auto live = connections.live();
    // Counted before this connection is added: with 63 live it becomes the 64th, with 64 it is
    // closed.
    if (live.own_user >= kMaxApiConnections) {
      if (!at_limit) log.warn("API connection limit of {} reached: refusing new connections", kMaxApiConnections);
      at_limit = true;
      close(fd);
      continue;
    }
    at_limit = false;
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Must come before serve: each call looks its descriptor up here and is denied if there is no
    // entry.
    connections.add(fd, true);
    serve(fd);
  }
}

}  // namespace dropnote::api_server
