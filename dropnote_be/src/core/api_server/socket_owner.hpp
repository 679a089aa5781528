// Who is at the other end of an accepted API connection: the user that owns the connecting
// socket, as the kernel's socket table (sock_diag) records it. Only sockets of this network
// namespace are in that table, so a connection from another host or namespace has no owner.
#pragma once

#include <sys/types.h>

#include <optional>

namespace dropnote::api_server {

// The owner of the socket whose local end is `accepted_fd`'s peer address and whose remote end
// is `accepted_fd`'s local address; none when the kernel knows no such socket (gone already,
// or not on this machine's namespace).
std::optional<uid_t> peer_socket_owner(int accepted_fd);

}  // namespace dropnote::api_server
