// TCP sockets: listeners and dials on /ip4|ip6/<addr>/tcp/<port> addresses. Sockets get
// TCP_NODELAY and, where the system lets us pick it, the congestion control of TcpConfig;
// listeners a backlog of 1024 and SO_REUSEADDR|SO_REUSEPORT; with port reuse a dial binds to the
// listening port first, so the remote observes our listening address. The TCP transport
// (tcp_transport.hpp) builds on these.
#pragma once

#include <asio/ip/tcp.hpp>
#include <asio/strand.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

#include "libp2p/core/connection_limits.hpp"
#include "libp2p/core/multiaddr.hpp"
#include "libp2p/core/stream.hpp"
#include "libp2p/transport/transport.hpp"

namespace libp2p {

struct TcpConfig {
  bool nodelay = true;
  int backlog = 1024;
  bool port_reuse = true;
  // A connect that neither succeeds nor fails by then (a black-holed address) is given up.
  std::chrono::milliseconds connect_timeout{10000};
  // Asked for on listening and dialing sockets (accepted ones inherit it); when the system refuses
  // it (unknown, or not among those an unprivileged process may pick), its default stays. Empty:
  // the system's default. Not BBR: our traffic is mostly a message of up to a megabyte answered
  // before the next one goes, which leaves the connection idle every round trip; BBR then measures
  // its bandwidth as one message per round trip plus the message's own sending time and paces the
  // next message at that rate, so that each one takes about 1.5 round trips instead of one.
  // A view (of a literal, say), so that the config stays trivially destructible: g++ 12 mishandles
  // temporaries with destructors in co_await expressions, and configs are passed as `{}`.
  std::string_view congestion_control = "cubic";
};

Result<asio::ip::tcp::endpoint> tcp_endpoint(const Multiaddr& addr);
Multiaddr tcp_multiaddr(const asio::ip::tcp::endpoint& ep);
// True for /ip4|ip6/../tcp/.. with an optional trailing /p2p.
bool is_tcp_address(const Multiaddr& addr);

class TcpSocketStream final : public ByteStream {
 public:
  // `keep` lives as long as the stream (a placement's lease, say).
  explicit TcpSocketStream(asio::ip::tcp::socket s, std::shared_ptr<void> keep = nullptr)
      : socket_(std::move(s)), keep_(std::move(keep)) {}
  Task<Result<size_t>> read_some(std::span<uint8_t> buf) override;
  Task<Result<void>> write(BytesView data) override;
  Task<Result<void>> close_write() override;
  void reset() override;
  asio::ip::tcp::socket& socket() { return socket_; }
  // Each read that gets bytes touches the set-up's slot while it lasts (it is then not idle).
  void watch_reads(std::weak_ptr<PendingInbound::Slot> slot) { slot_ = std::move(slot); }

 private:
  asio::ip::tcp::socket socket_;
  std::shared_ptr<void> keep_;
  std::weak_ptr<PendingInbound::Slot> slot_;
};

class TcpListener {
 public:
  TcpListener(asio::any_io_executor ex, const TcpConfig& cfg) : ex_(ex), cfg_(cfg), acceptor_(ex) {}
  Result<Multiaddr> listen(const Multiaddr& addr);
  // Each accepted socket runs on a strand of its own.
  Task<Result<asio::ip::tcp::socket>> accept();
  void close();
  std::optional<asio::ip::tcp::endpoint> local_endpoint() const;

 private:
  asio::any_io_executor ex_;
  TcpConfig cfg_;
  asio::ip::tcp::acceptor acceptor_;
  std::optional<asio::ip::tcp::endpoint> local_;
};

// Connects on a new strand; binds to `reuse_from` (the listening endpoint) when given. A cancel
// closes the socket and fails the dial.
Task<Result<asio::ip::tcp::socket>> tcp_dial(asio::any_io_executor ex, const Multiaddr& addr, const TcpConfig& cfg,
                                             std::optional<asio::ip::tcp::endpoint> reuse_from,
                                             std::shared_ptr<CancelToken> cancel = nullptr);

}  // namespace libp2p
