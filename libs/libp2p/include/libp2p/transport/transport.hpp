// The transport interface: how the host listens on and dials addresses of one kind, getting back
// connections that are already authenticated and multiplexed (MuxedConnection). A transport owns
// its whole connection set-up (for TCP: connect, multistream-select, Noise, multistream-select,
// Yamux) and abandons a set-up that has not finished within TransportContext::upgrade_timeout,
// dialled and accepted alike.
//
// Threading: can_dial/can_listen/listen may be called from any thread; listener callbacks run on
// the transport's threads (post to your own strand); a dial's task runs wherever the caller
// awaits it and may resume elsewhere.
#pragma once

#include <asio/any_io_executor.hpp>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "libp2p/core/cancel.hpp"
#include "libp2p/core/connection_limits.hpp"
#include "libp2p/core/multiaddr.hpp"
#include "libp2p/crypto/keys.hpp"
#include "libp2p/muxer/muxed.hpp"

namespace libp2p {

// The role a side takes in the connection set-up (security and muxer negotiation). A dial
// normally upgrades as Dialer; hole punching makes one of the two dialling sides the Listener.
enum class Role { Dialer, Listener };
std::ostream& operator<<(std::ostream& os, Role r);  // Dialer / Listener

// Where connections do their own work (socket, security, muxer, stream I/O). A new connection
// goes to the executor with the fewest live connections, the host's own on a tie: one busy
// connection stays beside the host's work, where their many hand-offs per message cost no
// thread wake-ups, while further ones run side by side on other threads.
class ConnectionExecutors : public std::enable_shared_from_this<ConnectionExecutors> {
 public:
  struct Placement {
    asio::any_io_executor executor;
    std::shared_ptr<void> lease;  // counts the connection there until dropped
  };
  // `spare`: the executors besides the host's.
  static std::shared_ptr<ConnectionExecutors> make(std::vector<asio::any_io_executor> spare);
  Placement place(const asio::any_io_executor& host);
  // Live connections per executor, the host's first.
  std::vector<size_t> counts() const;
  const std::vector<asio::any_io_executor>& spare() const { return spare_; }

 private:
  explicit ConnectionExecutors(std::vector<asio::any_io_executor> spare);
  std::vector<asio::any_io_executor> spare_;
  std::unique_ptr<std::atomic<size_t>[]> live_;  // [0]: the host's
};

// What every transport of a host shares.
struct TransportContext {
  asio::any_io_executor executor;  // the host's executor (a thread pool's, or an io_context's)
  std::shared_ptr<const Ed25519KeyPair> identity;
  std::chrono::milliseconds upgrade_timeout{10000};
  // Accepted connections still setting up, in all, from one remote IP address and from one
  // /24 or /64 prefix, so that one host or one network cannot hold every slot (see
  // PendingInbound for what happens beyond them).
  size_t max_pending_inbound = kMaxPendingInbound;
  size_t max_pending_inbound_per_address = kMaxPendingInboundPerAddress;
  size_t max_pending_inbound_per_prefix = kMaxPendingInboundPerPrefix;
  // Where a new TCP connection does its work; a QUIC listener also puts an endpoint of its port
  // on each spare executor. Null: everything on `executor`.
  std::shared_ptr<ConnectionExecutors> connection_executors;

  ConnectionExecutors::Placement place_connection() const {
    return connection_executors ? connection_executors->place(executor) : ConnectionExecutors::Placement{executor, nullptr};
  }
};

struct TransportDialOpts {
  // A remote proving another identity fails the dial with WrongPeerId.
  std::optional<PeerId> expected_peer;
  Role role = Role::Dialer;
  // When cancelled, the dial gives up at once (Aborted) and releases what it holds; null: never.
  std::shared_ptr<CancelToken> cancel;
};

// What a listener reports to its owner. Both may be called from the transport's threads.
struct InboundHandler {
  // A connection was accepted and starts its set-up; the returned function gets the outcome
  // (exactly once). Empty result: nobody wants it; a connection that still gets set up is closed.
  std::function<std::function<void(Result<std::shared_ptr<MuxedConnection>>)>(const Multiaddr& local_addr,
                                                                              const Multiaddr& send_back_addr)>
      incoming;
  // Accepting failed (e.g. out of descriptors); the listener goes on.
  std::function<void(const Error&)> error;
  // The listener ended by itself (a relay that refused or lost our reservation), not by close();
  // it accepts nothing more. May be empty.
  std::function<void(const Error&)> closed;
};

class TransportListener {
 public:
  virtual ~TransportListener() = default;
  // The bound address (port 0 resolved); a wildcard address stays a wildcard.
  virtual const Multiaddr& address() const = 0;
  // Stops accepting; connections already accepted live on. Idempotent.
  virtual void close() = 0;
};

class Transport {
 public:
  virtual ~Transport() = default;
  virtual std::string_view name() const = 0;  // "tcp", "quic", ... for diagnostics
  // Whether this transport handles the address (a trailing /p2p/<id> is allowed and ignored).
  virtual bool can_dial(const Multiaddr& addr) const = 0;
  virtual bool can_listen(const Multiaddr& addr) const = 0;
  virtual Result<std::shared_ptr<TransportListener>> listen(const Multiaddr& addr, InboundHandler handler) = 0;
  virtual Task<Result<std::shared_ptr<MuxedConnection>>> dial(Multiaddr addr, TransportDialOpts opts) = 0;
};

// Makes a transport for a host; a host is given a list of them (the first that can handle an
// address gets it).
using TransportFactory = std::function<Result<std::shared_ptr<Transport>>(const TransportContext&)>;

// A listen address on 0.0.0.0 (or ::) as the addresses of the interfaces that are up, with the
// same further components (port, protocol); any other address as itself.
std::vector<Multiaddr> expand_unspecified(const Multiaddr& addr);

}  // namespace libp2p
