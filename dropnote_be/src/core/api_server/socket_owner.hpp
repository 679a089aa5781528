// Who is at the other end of an accepted API connection: the user that owns the connecting
// socket, as the kernel's socket table (sock_diag) records it. Only sockets of this network
// namespace are in that table, so a connection from another host or namespace has no owner.
#pragma once

#include <sys/types.h>

#include <optional>

namespace dropnote::api_server {

// A sock_diag socket kept open, so that looking up an owner needs no new descriptor (the lookup
// must work while the process is out of descriptors). Use it from one thread at a time.
class SocketTable {
 public:
  SocketTable();
  ~SocketTable();
  SocketTable(const SocketTable&) = delete;
  SocketTable& operator=(const SocketTable&) = delete;

  // The owner of the socket whose local end is `accepted_fd`'s peer address and whose remote end
  // is `accepted_fd`'s local address; none when the kernel knows no such socket (gone already,
  // or not in this network namespace).
  std::optional<uid_t> peer_socket_owner(int accepted_fd) const;

 private:
  int netlink_fd_;
};

}  // namespace dropnote::api_server
