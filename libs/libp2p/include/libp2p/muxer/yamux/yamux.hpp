// Yamux stream multiplexing over one secured connection (libp2p yamux specification).
//
// One reader task parses frames and one writer task sends them; both run on the connection's
// strand. User tasks on any thread call Stream methods, which touch only the session's mutex-
// guarded state and wake the tasks through Notify signals. The reader never waits for a user:
// a peer cannot send more than the window we granted, so buffered data per stream is bounded by
// the receive window, and the number of streams by max_streams; a peer exceeding either breaks
// the protocol and loses the connection (GoAway "protocol error").
//
// Stream states (local side / remote side each open or closed):
//   SYN sent/received -> open both ways -> FIN sent (we no longer write) and/or FIN received
//   (reads end after the buffered data) -> closed when both FINs passed; RST from either side,
//   or the session ending, moves every state to reset at once. A handle dropped before its FIN
//   was sent resets the stream.
#pragma once

#include <asio/strand.hpp>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <unordered_map>

#include "libp2p/core/stream.hpp"
#include "libp2p/muxer/muxed.hpp"
#include "libp2p/muxer/yamux/frame.hpp"

namespace libp2p::yamux {

constexpr std::string_view kProtocolId = "/yamux/1.0.0";

struct Config {
  uint32_t max_streams = 256;            // open streams per session, both directions together
  uint32_t receive_window = kInitialWindow;  // per stream: the most a peer may have in flight
  // A few streams at a time get this larger window, so that a message of a megabyte flows without
  // waiting for window updates; their extra windows together stay within boost_budget, so what a
  // peer can make us buffer grows by that much at most.
  uint32_t boosted_window = 1536 * 1024;
  size_t boost_budget = 16 << 20;
  size_t accept_backlog = 256;           // inbound streams not yet accepted
  size_t write_queue_limit = 1 << 20;    // data bytes queued for the writer before writers wait
  size_t max_control_frames = 1024;      // queued control frames before the peer counts as flooding
  size_t max_data_frame = 64 * 1024;     // data frame payload we send
  size_t max_pending_pings = 16;
};

class Session;
struct StreamState;

class Stream final : public MuxedStream {
 public:
  Stream(std::shared_ptr<Session> s, std::shared_ptr<StreamState> st) : session_(std::move(s)), st_(std::move(st)) {}
  ~Stream() override;
  Task<Result<size_t>> read_some(std::span<uint8_t> buf) override;
  // Everything up to the peer's FIN, in one buffer; Oversized as soon as it exceeds `limit`.
  Task<Result<Bytes>> read_to_end(size_t limit) override;
  Task<Result<Bytes>> read_part(size_t max) override;
  Task<Result<void>> write(BytesView data) override;
  Task<Result<void>> close_write() override;
  void reset() override;
  uint32_t id() const;
  Session& session() { return *session_; }
  // The session's strand: tasks doing this stream's I/O run there to avoid thread hand-offs.
  const asio::any_io_executor& executor() const override;

 private:
  std::shared_ptr<Session> session_;
  std::shared_ptr<StreamState> st_;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  // `conn` must be used only on `strand` from now on.
  Session(std::unique_ptr<ByteStream> conn, bool is_client, asio::any_io_executor strand, Config cfg = {});
  ~Session();
  void start();

  Task<Result<std::shared_ptr<Stream>>> open_stream();
  Task<Result<std::shared_ptr<Stream>>> accept_stream();
  Task<Result<std::chrono::nanoseconds>> ping();
  // Sends GoAway (normal), flushes and closes the connection.
  void close();
  // Ends the session at once: every stream is reset, the connection closed.
  void reset();
  bool closed() const;
  // Why the session ended (or is ending); meaningful once closed().
  Error close_reason() const;
  Task<void> wait_closed();
  size_t stream_count() const;
  uint64_t streams_opened() const;
  size_t buffered_bytes() const;  // received data waiting in stream buffers
  const asio::any_io_executor& executor() const { return strand_; }

 private:
  friend class Stream;
  using Clock = std::chrono::steady_clock;

  Task<void> reader();
  Task<void> writer();
  Task<Result<void>> handle_frame(const Header& h);
  // All below: call with mu_ held.
  void queue_control(const Header& h);
  void queue_frame(Bytes frame, size_t data_bytes);
  void shutdown_locked(Errc why, const std::string& detail);
  void forget_if_done(StreamState& st);
  void erase_stream_locked(StreamState& st);
  // Credits `n` read bytes back to the peer once half the window is used up.
  void consumed_locked(StreamState& st, size_t n);
  std::shared_ptr<StreamState> new_stream_locked(uint32_t id);
  void protocol_error(const std::string& detail);
  void arm_close_timer_locked();

  Result<void> stream_ready_to_write(StreamState& st);
  void release(StreamState& st, bool fin_sent);

  std::unique_ptr<ByteStream> conn_;
  const bool is_client_;
  asio::any_io_executor strand_;  // a strand: conn_ is used only there
  const Config cfg_;

  mutable std::mutex mu_;
  bool closed_ = false;
  bool closing_ = false;        // GoAway queued; writer closes after flushing
  bool remote_goaway_ = false;
  Error close_reason_{Errc::ConnectionClosed, {}};
  uint32_t next_id_;
  size_t boost_left_;
  std::unordered_map<uint32_t, std::shared_ptr<StreamState>> streams_;
  uint64_t streams_opened_ = 0;
  std::deque<std::shared_ptr<StreamState>> accept_queue_;
  std::deque<Bytes> out_;
  size_t out_data_bytes_ = 0;
  size_t out_control_frames_ = 0;
  std::vector<std::weak_ptr<StreamState>> space_waiters_;
  uint32_t next_ping_ = 1;
  struct PendingPing {
    Clock::time_point sent;
    std::shared_ptr<Notify> done;
    bool answered = false;
  };
  std::map<uint32_t, PendingPing> pings_;

  Notify writer_wake_;
  Notify accept_wake_;
  Notify closed_wake_;
};

// A Yamux session over a secured connection as a MuxedConnection: the session and who is on the
// other end. The session is started.
class MuxedSession final : public MuxedConnection {
 public:
  struct Peer {
    PeerId peer;
    PublicKey key;
    Multiaddr local, remote;
    bool relayed = false;
  };
  MuxedSession(std::shared_ptr<Session> s, Peer p) : s_(std::move(s)), p_(std::move(p)) {}

  Task<Result<std::shared_ptr<MuxedStream>>> open_stream() override;
  Task<Result<std::shared_ptr<MuxedStream>>> accept_stream() override;
  void close() override { s_->close(); }
  void reset() override;
  bool closed() const override { return s_->closed(); }
  Error close_reason() const override { return s_->close_reason(); }
  Task<void> wait_closed() override { return s_->wait_closed(); }
  size_t stream_count() const override { return s_->stream_count(); }
  uint64_t streams_opened() const override { return s_->streams_opened(); }
  const PeerId& remote_peer() const override { return p_.peer; }
  const PublicKey& remote_public_key() const override { return p_.key; }
  const Multiaddr& local_addr() const override { return p_.local; }
  const Multiaddr& remote_addr() const override { return p_.remote; }
  bool is_relayed() const override { return p_.relayed; }
  const asio::any_io_executor& executor() const override { return s_->executor(); }

  Session& session() { return *s_; }

 private:
  std::shared_ptr<Session> s_;
  Peer p_;
};

}  // namespace libp2p::yamux
