// Host: one identity, its TCP listeners and its upgraded connections. A raw TCP connection is
// upgraded with multistream-select to "/noise", the Noise XX handshake, multistream-select to
// "/yamux/1.0.0" and a Yamux session; the whole upgrade must finish within upgrade_timeout (10 s)
// for dialled and accepted connections alike, or the socket is closed. On every connection the
// host runs identify both ways, answers identify, identify push and ping, and hands inbound
// streams of registered protocols to their handlers.
#pragma once

#include <asio/any_io_executor.hpp>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>

#include "libp2p/core/connection_limits.hpp"
#include "libp2p/muxer/yamux.hpp"
#include "libp2p/protocol/identify.hpp"
#include "libp2p/transport/tcp.hpp"

namespace libp2p {

using identify::IdentifyInfo;

struct HostConfig {
  std::string agent_version = "dropnote-libp2p/0.1.0";
  std::string protocol_version = "/ipfs/id/1.0.0";
  std::chrono::milliseconds upgrade_timeout{10000};
  std::chrono::milliseconds negotiation_timeout{10000};  // inbound stream protocol selection
  std::chrono::milliseconds identify_timeout{10000};
  // Bounds on accepted sockets still upgrading (more are closed at once) and on established
  // inbound connections (enforced by the swarm).
  ConnectionLimits limits;
  TcpConfig tcp;
  yamux::Config yamux;
};

enum class Direction { Outbound, Inbound };

class Host;

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  struct OpenedStream {
    std::shared_ptr<yamux::Stream> stream;
    std::string protocol;
  };

  const PeerId& remote_peer() const { return remote_peer_; }
  const PublicKey& remote_key() const { return remote_key_; }
  const Multiaddr& remote_addr() const { return remote_addr_; }
  const Multiaddr& local_addr() const { return local_addr_; }
  Direction direction() const { return direction_; }

  // Opens a stream and selects the first of `protocols` the peer supports.
  Task<Result<OpenedStream>> open_stream(std::vector<std::string> protocols);
  // Opens a stream and proposes `protocol` without waiting for the answer (one round trip less);
  // the caller reads it with multistream::confirm_lazy before the protocol's own data.
  Task<Result<std::shared_ptr<yamux::Stream>>> open_stream_lazy(const std::string& protocol);
  // The peer's identify information; waits for the first exchange to finish.
  Task<Result<IdentifyInfo>> identify_info();
  // Round trip of "/ipfs/ping/1.0.0".
  Task<Result<std::chrono::nanoseconds>> ping();
  void close() { session_->close(); }
  bool closed() const { return session_->closed(); }
  Task<void> wait_closed() { return session_->wait_closed(); }
  yamux::Session& session() { return *session_; }
  // The connection's strand, where its reader and writer run; stream I/O belongs there too.
  const asio::any_io_executor& executor() const { return session_->executor(); }

 private:
  friend class Host;
  Connection(std::shared_ptr<yamux::Session> s, PeerId peer, PublicKey key, Multiaddr remote, Multiaddr local,
             Direction d, asio::any_io_executor ex)
      : session_(std::move(s)), remote_peer_(std::move(peer)), remote_key_(std::move(key)),
        remote_addr_(std::move(remote)), local_addr_(std::move(local)), direction_(d), identified_(ex) {}
  void set_identify(Result<IdentifyInfo> info);
  void apply_push(const IdentifyInfo& push);

  std::shared_ptr<yamux::Session> session_;
  PeerId remote_peer_;
  PublicKey remote_key_;
  Multiaddr remote_addr_, local_addr_;
  Direction direction_;
  mutable std::mutex mu_;
  std::optional<Result<IdentifyInfo>> identify_;
  Notify identified_;
};

using StreamHandler = std::function<Task<void>(std::shared_ptr<yamux::Stream>, std::shared_ptr<Connection>)>;
// Sees the outcome of an upgrade before the connection's session starts, so that whoever tracks
// connections knows of it before any of its streams reaches a handler. Returning false closes the
// connection at once: no identify, no streams served.
using UpgradeCallback = std::function<bool(const Result<std::shared_ptr<Connection>>&)>;
// Told of every accepted socket; returns the callback for its upgrade (may be empty).
struct InboundObserver {
  std::function<UpgradeCallback(const Multiaddr& local, const Multiaddr& remote)> accepted;
  std::function<void(const Multiaddr& listen_addr, const Error& error)> listener_error;
};

class Host : public std::enable_shared_from_this<Host> {
 public:
  static std::shared_ptr<Host> create(asio::any_io_executor ex, Ed25519KeyPair identity, HostConfig cfg = {});
  ~Host();

  const PeerId& peer_id() const { return peer_id_; }
  const Ed25519KeyPair& identity() const { return identity_; }
  const HostConfig& config() const { return cfg_; }

  // Listens on an /ip4|ip6/.../tcp/<port> address (port 0 picks one); returns the bound address.
  Result<Multiaddr> listen(const Multiaddr& addr);
  // Stops the listener bound to `bound` (as listen returned it); false when there is none.
  bool unlisten(const Multiaddr& bound);
  // Listen addresses, a wildcard listener's expanded into the interfaces' addresses.
  std::vector<Multiaddr> listen_addrs() const;
  // Dials and upgrades. The expected peer is `expected`, else the address's /p2p component.
  Task<Result<std::shared_ptr<Connection>>> dial(Multiaddr addr, std::optional<PeerId> expected = std::nullopt,
                                                 UpgradeCallback before_start = {});
  void set_inbound_observer(InboundObserver observer);

  void set_handler(std::string protocol, StreamHandler handler);
  void remove_handler(const std::string& protocol);
  // The built-in identify answer and push receiver, for a behaviour that serves them itself.
  Task<Result<void>> serve_identify(std::shared_ptr<yamux::Stream> s, std::shared_ptr<Connection> conn);
  // Returns the peer's information with the push applied.
  Task<Result<IdentifyInfo>> serve_identify_push(std::shared_ptr<yamux::Stream> s, std::shared_ptr<Connection> conn);
  std::vector<std::string> protocols() const;
  // Called for every connection once upgraded, inbound and outbound.
  void on_connection(std::function<void(std::shared_ptr<Connection>)> cb);
  std::vector<std::shared_ptr<Connection>> connections() const;
  Task<Result<void>> push_identify(std::shared_ptr<Connection> conn);
  IdentifyInfo local_identify(const Connection& conn) const;

  void stop();

 private:
  Host(asio::any_io_executor ex, Ed25519KeyPair identity, HostConfig cfg);
  Task<void> accept_loop(std::shared_ptr<TcpListener> l);
  Task<Result<std::shared_ptr<Connection>>> upgrade(asio::ip::tcp::socket sock, Direction d, std::optional<PeerId> expected,
                                                    UpgradeCallback before_start);
  Task<Result<std::shared_ptr<Connection>>> upgrade_steps(std::unique_ptr<TcpSocketStream> raw, Direction d,
                                                         std::optional<PeerId> expected, Multiaddr remote, Multiaddr local,
                                                         asio::any_io_executor strand);
  void start_connection(std::shared_ptr<Connection> conn, const UpgradeCallback& before_start);
  Task<void> serve_streams(std::shared_ptr<Connection> conn);
  Task<void> serve_stream(std::shared_ptr<yamux::Stream> s, std::shared_ptr<Connection> conn);
  Task<void> run_identify(std::shared_ptr<Connection> conn);
  void install_builtin_handlers();

  asio::any_io_executor ex_;
  Ed25519KeyPair identity_;
  PeerId peer_id_;
  HostConfig cfg_;
  mutable std::mutex mu_;
  bool stopped_ = false;
  PendingInbound pending_inbound_;
  std::vector<std::shared_ptr<TcpListener>> listeners_;
  std::vector<Multiaddr> listen_addrs_;
  std::map<std::string, StreamHandler> handlers_;
  std::vector<std::weak_ptr<Connection>> connections_;
  std::function<void(std::shared_ptr<Connection>)> on_connection_;
  InboundObserver observer_;
};

}  // namespace libp2p
