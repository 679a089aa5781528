// Host: one identity, its transports, their listeners and the connections they set up. Each
// transport hands over connections already secured and multiplexed (MuxedConnection), within
// upgrade_timeout (10 s) for dialled and accepted connections alike; the default transport is
// TCP with Noise and Yamux. On every connection the host runs identify both ways, answers
// identify, identify push and ping, and hands inbound streams of registered protocols to their
// handlers, after negotiating the protocol with multistream-select.
#pragma once

#include <asio/any_io_executor.hpp>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>

#include <mutex>

#include "libp2p/core/address_scope.hpp"
#include "libp2p/core/connection_limits.hpp"
#include "libp2p/muxer/muxed.hpp"
#include "libp2p/protocol/identify.hpp"
#include "libp2p/transport/transport.hpp"

namespace libp2p {

using identify::IdentifyInfo;

struct HostConfig {
  std::string agent_version = "dropnote-libp2p/0.1.0";
  std::string protocol_version = "/ipfs/id/1.0.0";
  std::chrono::milliseconds upgrade_timeout{10000};
  std::chrono::milliseconds negotiation_timeout{10000};  // inbound stream protocol selection
  std::chrono::milliseconds identify_timeout{10000};
  // Bounds on accepted connections still setting up (kept by each transport; more are closed at
  // once) and on established inbound connections (enforced by the swarm).
  ConnectionLimits limits;
  // In order of preference: the first that can dial (or listen on) an address gets it. Empty:
  // TCP with Noise and Yamux, default settings.
  std::vector<TransportFactory> transports;
  // Where connections do their work (TransportContext::connection_executors); null: every
  // connection works on the host's executor.
  std::shared_ptr<ConnectionExecutors> connection_executors;
  // Ranges whose addresses count as public (address_scope.hpp): identify tells each peer only
  // the listen addresses it can use from where it is.
  std::vector<IpRange> also_public;
};

enum class Direction { Outbound, Inbound };

class Host;

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  struct OpenedStream {
    std::shared_ptr<MuxedStream> stream;
    std::string protocol;
  };

  const PeerId& remote_peer() const { return remote_peer_; }
  const PublicKey& remote_key() const { return remote_key_; }
  const Multiaddr& remote_addr() const { return remote_addr_; }
  const Multiaddr& local_addr() const { return local_addr_; }
  Direction direction() const { return direction_; }
  bool is_relayed() const { return muxed_->is_relayed(); }

  // Opens a stream and selects the first of `protocols` the peer supports.
  Task<Result<OpenedStream>> open_stream(std::vector<std::string> protocols);
  // Opens a stream and proposes `protocol` without waiting for the answer (one round trip less);
  // the caller reads it with multistream::confirm_lazy before the protocol's own data.
  Task<Result<std::shared_ptr<MuxedStream>>> open_stream_lazy(const std::string& protocol);
  // The peer's identify information; waits for the first exchange to finish.
  Task<Result<IdentifyInfo>> identify_info();
  // Round trip of "/ipfs/ping/1.0.0".
  Task<Result<std::chrono::nanoseconds>> ping();
  void close() { muxed_->close(); }
  bool closed() const { return muxed_->closed(); }
  Task<void> wait_closed() { return muxed_->wait_closed(); }
  MuxedConnection& muxed() { return *muxed_; }
  // The connection's strand, where its reader and writer run; stream I/O belongs there too.
  const asio::any_io_executor& executor() const { return muxed_->executor(); }

 private:
  friend class Host;
  Connection(std::shared_ptr<MuxedConnection> m, Direction d, asio::any_io_executor ex)
      : muxed_(std::move(m)), remote_peer_(muxed_->remote_peer()), remote_key_(muxed_->remote_public_key()),
        remote_addr_(muxed_->remote_addr()), local_addr_(muxed_->local_addr()), direction_(d), identified_(ex) {}
  void set_identify(Result<IdentifyInfo> info);
  void apply_push(const IdentifyInfo& push);

  std::shared_ptr<MuxedConnection> muxed_;
  PeerId remote_peer_;
  PublicKey remote_key_;
  Multiaddr remote_addr_, local_addr_;
  Direction direction_;
  mutable std::mutex mu_;
  std::optional<Result<IdentifyInfo>> identify_;
  Notify identified_;
};

using StreamHandler = std::function<Task<void>(std::shared_ptr<MuxedStream>, std::shared_ptr<Connection>)>;
// Sees the outcome of an upgrade before the connection's session starts, so that whoever tracks
// connections knows of it before any of its streams reaches a handler. Returning false closes the
// connection at once: no identify, no streams served.
using UpgradeCallback = std::function<bool(const Result<std::shared_ptr<Connection>>&)>;
// Told of every accepted socket; returns the callback for its upgrade (may be empty).
struct InboundObserver {
  std::function<UpgradeCallback(const Multiaddr& local, const Multiaddr& remote)> accepted;
  std::function<void(const Multiaddr& listen_addr, const Error& error)> listener_error;
  // A listener ended by itself; the host has dropped it.
  std::function<void(const Multiaddr& listen_addr, const Error& error)> listener_closed;
};

class Host : public std::enable_shared_from_this<Host> {
 public:
  // Fails when a transport cannot be made.
  static Result<std::shared_ptr<Host>> make(asio::any_io_executor ex, Ed25519KeyPair identity, HostConfig cfg = {});
  // As make(), for settings whose transports cannot fail (the default): a failure throws.
  static std::shared_ptr<Host> create(asio::any_io_executor ex, Ed25519KeyPair identity, HostConfig cfg = {});
  ~Host();

  const PeerId& peer_id() const { return peer_id_; }
  const Ed25519KeyPair& identity() const { return identity_; }
  const HostConfig& config() const { return cfg_; }

  // Listens through the first transport that can (port 0 picks one); returns the bound address.
  // Unsupported ("Multiaddr is not supported: ..") when no transport can.
  Result<Multiaddr> listen(const Multiaddr& addr);
  bool can_listen(const Multiaddr& addr) const;
  bool can_dial(const Multiaddr& addr) const;
  // Stops the listener bound to `bound` (as listen returned it); false when there is none.
  bool unlisten(const Multiaddr& bound);
  // Listen addresses, a wildcard listener's expanded into the interfaces' addresses.
  std::vector<Multiaddr> listen_addrs() const;
  // Dials and upgrades through the first transport that can dial `addr`. The expected peer is
  // `expected`, else the address's /p2p component. A cancelled `cancel` gives the dial up.
  Task<Result<std::shared_ptr<Connection>>> dial(Multiaddr addr, std::optional<PeerId> expected = std::nullopt,
                                                 UpgradeCallback before_start = {}, Role role = Role::Dialer,
                                                 std::shared_ptr<CancelToken> cancel = nullptr);
  void set_inbound_observer(InboundObserver observer);

  void set_handler(std::string protocol, StreamHandler handler);
  void remove_handler(const std::string& protocol);
  // The built-in identify answer and push receiver, for a behaviour that serves them itself.
  Task<Result<void>> serve_identify(std::shared_ptr<MuxedStream> s, std::shared_ptr<Connection> conn);
  // Returns the peer's information with the push applied.
  Task<Result<IdentifyInfo>> serve_identify_push(std::shared_ptr<MuxedStream> s, std::shared_ptr<Connection> conn);
  std::vector<std::string> protocols() const;
  // Called for every connection once upgraded, inbound and outbound.
  void on_connection(std::function<void(std::shared_ptr<Connection>)> cb);
  std::vector<std::shared_ptr<Connection>> connections() const;
  Task<Result<void>> push_identify(std::shared_ptr<Connection> conn);
  IdentifyInfo local_identify(const Connection& conn) const;

  void stop();

 private:
  Host(asio::any_io_executor ex, Ed25519KeyPair identity, HostConfig cfg);
  std::shared_ptr<Transport> transport_for_dial(const Multiaddr& addr) const;
  // The InboundHandler given to every transport listener.
  InboundHandler inbound_handler(std::shared_ptr<Multiaddr> bound);
  void start_connection(std::shared_ptr<Connection> conn, const UpgradeCallback& before_start);
  Task<void> serve_streams(std::shared_ptr<Connection> conn);
  Task<void> serve_stream(std::shared_ptr<MuxedStream> s, std::shared_ptr<Connection> conn);
  Task<void> run_identify(std::shared_ptr<Connection> conn);
  void install_builtin_handlers();

  asio::any_io_executor ex_;
  Ed25519KeyPair identity_;
  PeerId peer_id_;
  HostConfig cfg_;
  mutable std::mutex mu_;
  bool stopped_ = false;
  std::vector<std::shared_ptr<Transport>> transports_;
  std::vector<std::shared_ptr<TransportListener>> listeners_;
  std::vector<Multiaddr> listen_addrs_;
  std::map<std::string, StreamHandler> handlers_;
  std::vector<std::weak_ptr<Connection>> connections_;
  std::function<void(std::shared_ptr<Connection>)> on_connection_;
  InboundObserver observer_;
};

}  // namespace libp2p
