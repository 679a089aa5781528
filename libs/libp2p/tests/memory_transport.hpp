// A transport for tests: /memory/<n> addresses within one process, connected by in-memory pipes
// and set up with the same stream upgrade (Noise + Yamux) as any byte stream. It shows that the
// host, the swarm and the behaviours need nothing of TCP.
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <atomic>
#include <map>
#include <mutex>

#include "libp2p/core/spawn.hpp"
#include "libp2p/muxer/yamux/upgrade.hpp"
#include "libp2p/transport/transport.hpp"

namespace libp2p::test::memory {

// One direction of a pipe, bounded: a writer waits while `kCapacity` bytes are unread.
struct PipeBuffer {
  // The limit counts unread bytes, data.size() - pos. Bytes already read stay in front of pos
  // until the buffer is drained, so data itself may be longer.
  static constexpr size_t kCapacity = 256 * 1024;
  explicit PipeBuffer(const asio::any_io_executor& ex) : readable(ex), writable(ex) {}
  std::mutex mu;
  Bytes data;
  size_t pos = 0;
  // eof lets the reader finish what is buffered first, while reset fails reads and writes at once
  // and so drops unread bytes.
  bool eof = false, reset = false;
  // readable is signalled for new data, eof and reset, writable for freed space and reset.
  Notify readable, writable;
};

class PipeEnd final : public ByteStream {
 public:
  // This end reads from `in` and writes to `out`. Shared ownership keeps both buffers valid after
  // the other end is gone.
  PipeEnd(std::shared_ptr<PipeBuffer> in, std::shared_ptr<PipeBuffer> out) : in_(std::move(in)), out_(std::move(out)) {}
  // Marks the pipe broken without waking anyone: an end is destroyed from inside the destruction
  // of pending waits (an io_context shutting down), where signalling is unsafe. Owners reset an
  // end they are done with (a Yamux session does), which wakes the other side.
  ~PipeEnd() override {
    mark_reset(*in_);
    mark_reset(*out_);
  }

  // Returns what is there, without waiting to fill `buf`. With 10 bytes unread and a 4-byte `buf`,
  // three calls give 4, 4 and 2, and the last one empties the buffer. A result of 0 means end of
  // stream, unless `buf` itself was empty.
  Task<Result<size_t>> read_some(std::span<uint8_t> buf) override {
    for (;;) {
      {
        std::lock_guard lk(in_->mu);
        if (in_->reset) co_return fail(Errc::ConnectionClosed, "pipe reset");
        size_t avail = in_->data.size() - in_->pos;
        if (avail > 0) {
          size_t n = std::min(avail, buf.size());
          std::copy_n(in_->data.begin() + static_cast<ptrdiff_t>(in_->pos), n, buf.begin());
          in_->pos += n;
          // Storage is dropped only once everything is read, so a partial read never shifts the
          // remaining bytes.
          if (in_->pos == in_->data.size()) {
            in_->data.clear();
            in_->pos = 0;
          }
          in_->writable.signal();
          co_return n;
        }
        // Tested after the data, so that bytes written before close_write still arrive.
        if (in_->eof) co_return size_t{0};
      }
      // The lock is released before suspending, or the other end could not get in to add data.
      // After waking, the loop checks all the state again.
      co_await in_->readable.wait();
    }
  }
  // Completes when all bytes are buffered, not when they are read. Writing 300 KiB into an empty
  // pipe stores 256 KiB at once and the other 44 KiB as the reader frees space. After a failure,
  // part of `data` may already have been delivered. Empty `data` succeeds even on a closed pipe.
  Task<Result<void>> write(BytesView data) override {
    while (!data.empty()) {
      {
        std::lock_guard lk(out_->mu);
        if (out_->reset || out_->eof) co_return fail(Errc::ConnectionClosed, "pipe closed");
        // With 200 KiB unread this leaves 56 KiB. The min keeps the unsigned subtraction from
        // wrapping.
        size_t space = PipeBuffer::kCapacity - std::min(PipeBuffer::kCapacity, out_->data.size() - out_->pos);
        if (space > 0) {
          size_t n = std::min(space, data.size());
          out_->data.insert(out_->data.end(), data.begin(), data.begin() + static_cast<ptrdiff_t>(n));
          data = data.subspan(n);
          out_->readable.signal();
          continue;
        }
      }
      co_await out_->writable.wait();
    }
    co_return Result<void>{};
  }
  // Closes one direction only: the other end can still write to us, and we can still read it.
  Task<Result<void>> close_write() override {
    std::lock_guard lk(out_->mu);
    out_->eof = true;
    out_->readable.signal();
    co_return Result<void>{};
  }
  // Both notifiers of both buffers are signalled, because either end may be waiting in a read or
  // in a write.
  void reset() override {
    for (auto* b : {in_.get(), out_.get()}) {
      mark_reset(*b);
      b->readable.signal();
      b->writable.signal();
    }
  }

 private:
  static void mark_reset(PipeBuffer& b) {
    std::lock_guard lk(b.mu);
    b.reset = true;
  }
  std::shared_ptr<PipeBuffer> in_, out_;
};

// The buffers are crossed: the first end writes to `ab`, which the second reads, and `ba` goes the
// other way.
inline std::pair<std::unique_ptr<PipeEnd>, std::unique_ptr<PipeEnd>> pipe(const asio::any_io_executor& ex) {
  auto ab = std::make_shared<PipeBuffer>(ex), ba = std::make_shared<PipeBuffer>(ex);
  return {std::make_unique<PipeEnd>(ba, ab), std::make_unique<PipeEnd>(ab, ba)};
}

inline Multiaddr address(uint64_t n) { return *Multiaddr::from_string("/memory/" + std::to_string(n)); }
// Takes /memory/<n>, optionally followed by one p2p component, whose id is not looked at. The
// value is eight bytes, most significant first: six zeros, then 1 and 2, give 258.
inline std::optional<uint64_t> port_of(const Multiaddr& a) {
  auto& c = a.components();
  if (c.empty() || c[0].code != proto::kMemory || c[0].value.size() != 8) return std::nullopt;
  if (c.size() > 2 || (c.size() == 2 && c[1].code != proto::kP2p)) return std::nullopt;
  uint64_t n = 0;
  for (uint8_t b : c[0].value) n = (n << 8) | b;
  return n;
}

class Transport;

// The process's listeners by port.
class Hub {
 public:
  // One hub for the process, so transports of separate hosts find each other, and two tests
  // running at once must not bind the same number.
  static Hub& global() {
    static Hub h;
    return h;
  }
  struct Entry {
    // Weak, so that a registration does not keep its transport alive; dial refuses the connection
    // once the owner is gone.
    std::weak_ptr<Transport> owner;
    InboundHandler handler;
  };
  // A `want` of 0 picks the next number from the counter. The result 0 means the port is taken.
  uint64_t bind(uint64_t want, Entry e) {
    std::lock_guard lk(mu_);
    uint64_t port = want ? want : next_++;
    if (listeners_.count(port)) return 0;
    listeners_[port] = std::move(e);
    return port;
  }
  void unbind(uint64_t port) {
    std::lock_guard lk(mu_);
    listeners_.erase(port);
  }
  // Returns a copy, so the caller can run the handler without holding the lock.
  std::optional<Entry> find(uint64_t port) {
    std::lock_guard lk(mu_);
    auto it = listeners_.find(port);
    if (it == listeners_.end()) return std::nullopt;
    return it->second;
  }
  // Names the dialing side without registering it. Sharing the counter with bind keeps the number
  // from being handed to a later listener on port 0.
  uint64_t ephemeral() {
    std::lock_guard lk(mu_);
    return next_++;
  }

 private:
  std::mutex mu_;
  uint64_t next_ = 1'000'000;
  std::map<uint64_t, Entry> listeners_;
};

class Listener final : public TransportListener {
 public:
  explicit Listener(uint64_t port) : port_(port), addr_(memory::address(port)) {}
  ~Listener() override { close(); }
  const Multiaddr& address() const override { return addr_; }
  void close() override {
    // Unbinds once only: a repeated close, or the destructor after a close, could otherwise remove
    // a new listener that has since taken the same port.
    if (!closed_.exchange(true)) Hub::global().unbind(port_);
  }

 private:
  uint64_t port_;
  Multiaddr addr_;
  std::atomic<bool> closed_{false};
};

// Must be owned by a shared_ptr: listen stores weak_from_this(), which is empty otherwise, and
// each dial to it would be refused.
class Transport final : public libp2p::Transport, public std::enable_shared_from_this<Transport> {
 public:
  explicit Transport(TransportContext ctx) : ctx_(std::move(ctx)) {}
  std::string_view name() const override { return "memory"; }
  bool can_dial(const Multiaddr& a) const override { return port_of(a).has_value(); }
  bool can_listen(const Multiaddr& a) const override { return port_of(a).has_value(); }

  Result<std::shared_ptr<TransportListener>> listen(const Multiaddr& addr, InboundHandler handler) override {
    auto want = port_of(addr);
    if (!want) return fail(Errc::Unsupported, "not a memory address: " + addr.to_string());
    uint64_t port = Hub::global().bind(*want, Hub::Entry{weak_from_this(), std::move(handler)});
    if (!port) return fail(Errc::Io, "address in use: " + addr.to_string());
    // Built from the port that was bound, not the one requested, so listening on /memory/0 reports
    // the number picked.
    return std::shared_ptr<TransportListener>(std::make_shared<Listener>(port));
  }

  // Looks up the listener, joins both sides with a pipe and runs the two upgrades concurrently,
  // since each handshake needs the other's messages. The result is our side's alone; the listener
  // learns of its own through `done`.
  Task<Result<std::shared_ptr<MuxedConnection>>> dial(Multiaddr addr, TransportDialOpts opts) override {
    auto port = port_of(addr);
    if (!port) co_return fail(Errc::Unsupported, "not a memory address: " + addr.to_string());
    auto entry = Hub::global().find(*port);
    auto listener = entry ? entry->owner.lock() : nullptr;
    if (!listener) co_return fail(Errc::Io, "Connection refused");
    const Multiaddr local = address(Hub::global().ephemeral()), remote = address(*port);
    auto [ours, theirs] = pipe(ctx_.executor);
    // The accepting side, as a listener would run it.
    std::function<void(Result<std::shared_ptr<MuxedConnection>>)> done;
    // The addresses are swapped for the listener: our remote is its local. It hears of the
    // connection before the upgrade starts.
    if (entry->handler.incoming) done = entry->handler.incoming(remote, local);
    asio::any_io_executor their_strand = asio::make_strand(ctx_.executor);
    // Capturing `listener` keeps the accepting transport alive until its upgrade ends. Its own
    // opts are used, so the handshake presents the listener's identity, not the dialer's.
    spawn(their_strand, [listener, s = std::move(theirs), remote, local, their_strand,
                         done = std::move(done)]() mutable -> Task<void> {
      auto conn = co_await yamux::upgrade(std::move(s), listener->opts(Role::Listener, std::nullopt, remote, local,
                                                                      their_strand, nullptr));
      // A failed upgrade is reported too. Without a callback nobody takes the connection, so it is
      // closed.
      if (done) done(std::move(conn));
      else if (conn) (*conn)->close();
    });
    asio::any_io_executor our_strand = asio::make_strand(ctx_.executor);
    auto task = yamux::upgrade(std::move(ours), opts_for(opts, local, remote, our_strand));
    // The upgrade runs on the connection's strand, while this coroutine resumes on its own
    // executor.
    co_return co_await asio::co_spawn(our_strand, std::move(task), asio::use_awaitable);
  }

  yamux::UpgradeOpts opts(Role role, std::optional<PeerId> expected, Multiaddr local, Multiaddr remote,
                          asio::any_io_executor strand, std::shared_ptr<CancelToken> cancel) const {
    yamux::UpgradeOpts o;
    o.role = role;
    o.identity = ctx_.identity;
    o.expected_peer = std::move(expected);
    o.local_addr = std::move(local);
    o.remote_addr = std::move(remote);
    o.strand = std::move(strand);
    o.timeout = ctx_.upgrade_timeout;
    o.cancel = std::move(cancel);
    return o;
  }

 private:
  yamux::UpgradeOpts opts_for(const TransportDialOpts& d, Multiaddr local, Multiaddr remote,
                              asio::any_io_executor strand) const {
    // The role comes from the dial options and is not fixed to the dialer here.
    return opts(d.role, d.expected_peer, std::move(local), std::move(remote), std::move(strand), d.cancel);
  }
  TransportContext ctx_;
};

inline TransportFactory transport() {
  return [](const TransportContext& ctx) -> Result<std::shared_ptr<libp2p::Transport>> {
    return std::shared_ptr<libp2p::Transport>(std::make_shared<Transport>(ctx));
  };
}

}  // namespace libp2p::test::memory
