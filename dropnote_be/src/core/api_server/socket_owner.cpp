/*
 * Finds the user id that owns the client's end of an accepted TCP connection, when that end is on
 * this machine. `endpoint_of` brings both ends of the connection into one form, and
 * `peer_socket_owner` asks the kernel's socket diagnostics for the socket with those ends. A
 * failed step gives an empty result. Request and reply pass through the one netlink socket the
 * object owns, so calls on one object must not overlap.
 */
#include "core/api_server/socket_owner.hpp"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace dropnote::api_server {
namespace {

// One end of a TCP connection in the form sock_diag takes it: family, address words, port.
struct Endpoint {
  int family = AF_UNSPEC;
  // Network byte order; an IPv4 address fills only the first word and the rest stay zero.
  __be32 address[4] = {};
  __be16 port = 0;
};

std::optional<Endpoint> endpoint_of(const sockaddr_storage& s) {
  Endpoint e;
  if (s.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(s);
    e.family = AF_INET;
    e.address[0] = in.sin_addr.s_addr;
    e.port = in.sin_port;
    return e;
  }
  if (s.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(s);
    e.port = in6.sin6_port;
    if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) {
      // An IPv4 client of a dual-stack listener: its own socket is an IPv4 one.
      e.family = AF_INET;
      std::memcpy(&e.address[0], &in6.sin6_addr.s6_addr[12], 4);
    } else {
      e.family = AF_INET6;
      std::memcpy(e.address, &in6.sin6_addr, 16);
    }
    return e;
  }
  return std::nullopt;
}

}  // namespace

// A failed open leaves -1, which a lookup turns into an empty result.
SocketTable::SocketTable() : netlink_fd_(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)) {}

SocketTable::~SocketTable() {
  if (netlink_fd_ >= 0) close(netlink_fd_);
}

std::optional<uid_t> SocketTable::peer_socket_owner(int accepted_fd) const {
  sockaddr_storage peer{}, local{};
  socklen_t peer_len = sizeof peer, local_len = sizeof local;
  if (getpeername(accepted_fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) return std::nullopt;
  if (getsockname(accepted_fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0) return std::nullopt;
  auto client = endpoint_of(peer);
  auto server = endpoint_of(local);
  // The request has one family field, so both ends must agree.
  if (!client || !server || client->family != server->family) return std::nullopt;

  if (netlink_fd_ < 0) return std::nullopt;

  // An exact lookup of the client's socket: its source is the client's end, its destination ours.
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  // No dump flag: one socket is asked for, not a listing.
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.request.sdiag_family = static_cast<__u8>(client->family);
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = ~0u;
  // With client port 40000 and server port 50051 the source is 40000; swapped, the lookup would
  // find the node's own accepted socket.
  message.request.id.idiag_sport = client->port;
  message.request.id.idiag_dport = server->port;
  std::memcpy(message.request.id.idiag_src, client->address, sizeof client->address);
  std::memcpy(message.request.id.idiag_dst, server->address, sizeof server->address);
  // The socket's cookie is not known, so it is left out of the match.
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(netlink_fd_, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
    return std::nullopt;

  alignas(nlmsghdr) char answer[8192];
  const ssize_t got = recv(netlink_fd_, answer, sizeof answer, 0);
  if (got <= 0) return std::nullopt;
  auto length = static_cast<unsigned>(got);
  for (auto* h = reinterpret_cast<nlmsghdr*>(answer); NLMSG_OK(h, length); h = NLMSG_NEXT(h, length)) {
    // The kernel reports an error when it has no such socket, as for a client on another machine.
    if (h->nlmsg_type == NLMSG_ERROR || h->nlmsg_type == NLMSG_DONE) return std::nullopt;
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
    const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
    // The kernel answers the exact lookup with that socket only; check its ends all the same.
    if (found->id.idiag_sport != client->port || found->id.idiag_dport != server->port) continue;
    return static_cast<uid_t>(found->idiag_uid);
  }
  return std::nullopt;
}

}  // namespace dropnote::api_server
