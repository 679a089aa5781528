/*
 * Runs many streams over one connection, with flow control per stream. Stream calls and the reader
 * task change StreamState under the session's mu_ and put frames in out_, which the writer task
 * drains in batches to the connection. The reader routes incoming frames to their streams and
 * wakes waiting calls through Notify objects; waiters check the state again after waking. The lock
 * is released before a co_await, and methods ending in _locked expect it to be held. An orderly
 * end sets closing_ and lets out_ drain, while shutdown_locked sets closed_ and ends everything at
 * once.
 */
#include "libp2p/muxer/yamux/yamux.hpp"

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <cstdio>
#include <cstring>

namespace libp2p::yamux {

namespace {
constexpr size_t kWriteBatch = 256 * 1024;
constexpr auto kCloseGrace = std::chrono::seconds(2);
}  // namespace

// Shared by the session's streams_ map, accept_queue_ and the Stream handle, and guarded by the
// session's mu_. The handle's reference keeps it alive after the session has dropped the stream,
// so a late reader can still drain the buffer and learn reset_reason.
struct StreamState {
  StreamState(uint32_t i, const asio::any_io_executor& ex) : id(i), readable(ex), writable(ex) {}
  const uint32_t id;
  // Received data not yet read: the frames' payloads as they came, the first from front_pos on.
  // Keeping whole payloads avoids copying each frame into one growing buffer.
  std::deque<Bytes> bufs;
  size_t front_pos = 0;
  size_t buffered_bytes = 0;
  uint32_t window = kInitialWindow;       // the window we grant this stream
  uint32_t boost = 0;                     // the part of it taken from the session's boost budget
  uint32_t recv_window = kInitialWindow;  // what the peer may still send us
  uint32_t unacked_consumed = 0;          // read bytes not yet granted back as window
  uint64_t send_window = kInitialWindow;  // what we may still send
  bool need_syn = false, need_ack = false;
  // abandoned means the Stream is gone after its FIN while the peer may still send; handle_frame
  // then discards the data and grants the window back at once.
  bool local_fin = false, remote_fin = false, reset = false, abandoned = false;
  Error reset_reason{Errc::StreamReset, {}};
  Notify readable, writable;

  size_t buffered() const { return buffered_bytes; }
  void drop_buffers() {
    bufs.clear();
    front_pos = 0;
    buffered_bytes = 0;
  }
  // Hands up to `max` buffered bytes in order to put(data, length), a run at a time; returns how
  // many.
  template <class Put>
  size_t consume(size_t max, Put put) {
    size_t done = 0;
    // With buffers of 5 and 4 bytes, front_pos 2 and max 6, put gets 3 bytes, then 3 more;
    // front_pos ends at 3 and buffered_bytes drops by 6.
    while (done < max && !bufs.empty()) {
      Bytes& f = bufs.front();
      size_t n = std::min(max - done, f.size() - front_pos);
      put(f.data() + front_pos, n);
      done += n;
      front_pos += n;
      if (front_pos == f.size()) {
        bufs.pop_front();
        front_pos = 0;
      }
    }
    buffered_bytes -= done;
    return done;
  }
  // Copies up to out.size() buffered bytes into `out`; returns how many.
  size_t take(std::span<uint8_t> out) {
    uint8_t* to = out.data();
    return consume(out.size(), [&to](const uint8_t* data, size_t len) {
      std::memcpy(to, data, len);
      to += len;
    });
  }
  uint16_t first_flags() {
    uint16_t f = (need_syn ? kSyn : 0) | (need_ack ? kAck : 0);
    // Cleared on use, so that the pending flags ride only on the first frame that asks for them.
    need_syn = need_ack = false;
    return f;
  }
};


// ---- Stream ----

Stream::~Stream() {
  std::lock_guard lk(session_->mu_);
  auto& st = *st_;
  st.drop_buffers();
  if (st.reset || (st.local_fin && st.remote_fin) || session_->closed_) return;
  if (!st.local_fin) {
    session_->queue_control({FrameType::WindowUpdate, static_cast<uint16_t>(st.first_flags() | kRst), st.id, 0});
    st.reset = true;
    session_->erase_stream_locked(st);
  } else {
    // Our side is finished; let the peer finish too, discarding what it still sends.
    st.abandoned = true;
    if (st.unacked_consumed > 0) {
      session_->queue_control({FrameType::WindowUpdate, 0, st.id, st.unacked_consumed});
      st.recv_window += st.unacked_consumed;
      st.unacked_consumed = 0;
    }
  }
}

uint32_t Stream::id() const { return st_->id; }
const asio::any_io_executor& Stream::executor() const { return session_->executor(); }

Task<Result<size_t>> Stream::read_some(std::span<uint8_t> out) {
  auto& s = *session_;
  auto& st = *st_;
  for (;;) {
    {
      std::lock_guard lk(s.mu_);
      // Buffered data comes before the end conditions, so bytes that arrived ahead of a FIN, reset
      // or close are still delivered. remote_fin comes next because a fully received stream ends
      // cleanly even if the session later closes.
      if (st.buffered() > 0) {
        size_t n = st.take(out);
        s.consumed_locked(st, n);
        co_return n;
      }
      if (st.remote_fin) co_return size_t{0};
      if (st.reset) co_return libp2p::unexpected(st.reset_reason);
      if (s.closed_) co_return libp2p::unexpected(s.close_reason_);
    }
    co_await st.readable.wait();
  }
}

Task<Result<Bytes>> Stream::read_part(size_t max) {
  auto& s = *session_;
  auto& st = *st_;
  for (;;) {
    {
      std::lock_guard lk(s.mu_);
      if (st.buffered() > 0) {
        Bytes out;
        Bytes& f = st.bufs.front();
        // A payload of 1000 bytes with max 400 takes the copying branch and leaves front_pos at
        // 400; the following call copies too, since only an untouched payload can be moved out.
        if (st.front_pos == 0 && f.size() <= max) {
          // A whole frame's payload changes hands as it is.
          out = std::move(f);
          st.bufs.pop_front();
          st.buffered_bytes -= out.size();
        } else {
          out.reserve(std::min(max, st.buffered()));
          st.consume(max, [&out](const uint8_t* data, size_t len) { out.insert(out.end(), data, data + len); });
        }
        s.consumed_locked(st, out.size());
        co_return out;
      }
      if (st.remote_fin) co_return Bytes{};
      if (st.reset) co_return libp2p::unexpected(st.reset_reason);
      if (s.closed_) co_return libp2p::unexpected(s.close_reason_);
    }
    co_await st.readable.wait();
  }
}

Task<Result<Bytes>> Stream::read_to_end(size_t limit) {
  auto& s = *session_;
  auto& st = *st_;
  std::vector<Bytes> parts;
  size_t total = 0;
  for (;;) {
    {
      std::lock_guard lk(s.mu_);
      if (st.buffered() > 0) {
        size_t n = st.buffered();
        // Checked before this data is taken, so a refused read leaves it buffered and grants no
        // window for it. A total equal to limit passes.
        if (total + n > limit) {
          co_return fail(Errc::Oversized, "message exceeds the limit of " + std::to_string(limit) + " bytes");
        }
        if (st.front_pos > 0) {
          Bytes& f = st.bufs.front();
          f.erase(f.begin(), f.begin() + static_cast<ptrdiff_t>(st.front_pos));
          st.front_pos = 0;
        }
        for (auto& f : st.bufs) parts.push_back(std::move(f));
        st.bufs.clear();
        st.buffered_bytes = 0;
        total += n;
        s.consumed_locked(st, n);
        continue;
      }
      if (st.remote_fin) break;
      if (st.reset) co_return libp2p::unexpected(st.reset_reason);
      if (s.closed_) co_return libp2p::unexpected(s.close_reason_);
    }
    co_await st.readable.wait();
  }
  if (parts.size() == 1) co_return std::move(parts.front());
  Bytes out;
  out.reserve(total);
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  co_return out;
}

// Completes once all of data is queued, not when it has been sent. data is a view that must stay
// valid across the waits, and an empty one succeeds without any state check.
Task<Result<void>> Stream::write(BytesView data) {
  auto& s = *session_;
  auto& st = *st_;
  while (!data.empty()) {
    {
      std::lock_guard lk(s.mu_);
      if (st.reset) co_return libp2p::unexpected(st.reset_reason);
      if (s.closed_) co_return libp2p::unexpected(s.close_reason_);
      if (st.local_fin) co_return fail(Errc::InvalidArgument, "write after close_write");
      if (st.send_window > 0 && s.out_data_bytes_ < s.cfg_.write_queue_limit) {
        // With 100 bytes to send, a window of 60 and max_data_frame 50, this queues 50, then 10,
        // then waits for a WindowUpdate.
        size_t n = std::min<size_t>({data.size(), static_cast<size_t>(st.send_window), s.cfg_.max_data_frame});
        Bytes frame;
        frame.reserve(kHeaderSize + n);
        append_header(frame, {FrameType::Data, st.first_flags(), st.id, static_cast<uint32_t>(n)});
        frame.insert(frame.end(), data.begin(), data.begin() + static_cast<ptrdiff_t>(n));
        st.send_window -= n;
        s.queue_frame(std::move(frame), n);
        data = data.subspan(n);
        continue;
      }
      // Only a writer held back by the full queue registers here; one without window is woken by a
      // WindowUpdate in handle_frame.
      if (st.send_window > 0) s.space_waiters_.push_back(st_);
    }
    co_await st.writable.wait();
  }
  co_return Result<void>{};
}

Task<Result<void>> Stream::close_write() {
  auto& s = *session_;
  auto& st = *st_;
  std::lock_guard lk(s.mu_);
  if (st.reset) co_return libp2p::unexpected(st.reset_reason);
  if (st.local_fin) co_return Result<void>{};
  if (s.closed_) co_return libp2p::unexpected(s.close_reason_);
  Bytes frame;
  // FIN travels on an empty Data frame, which uses no window and goes through queue_frame, behind
  // data already queued and outside the control frame count.
  append_header(frame, {FrameType::Data, static_cast<uint16_t>(st.first_flags() | kFin), st.id, 0});
  s.queue_frame(std::move(frame), 0);
  st.local_fin = true;
  s.forget_if_done(st);
  co_return Result<void>{};
}

void Stream::reset() {
  auto& s = *session_;
  auto& st = *st_;
  std::lock_guard lk(s.mu_);
  if (st.reset || (st.local_fin && st.remote_fin)) return;
  if (!s.closed_) s.queue_control({FrameType::WindowUpdate, static_cast<uint16_t>(st.first_flags() | kRst), st.id, 0});
  st.reset = true;
  st.reset_reason = Error{Errc::StreamReset, "reset locally"};
  s.erase_stream_locked(st);
  st.readable.signal();
  st.writable.signal();
}

// ---- Session ----

Session::Session(std::unique_ptr<ByteStream> conn, bool is_client, asio::any_io_executor strand,
                 Config cfg)
    : conn_(std::move(conn)),
      is_client_(is_client),
      strand_(strand),
      cfg_(cfg),
      next_id_(is_client ? 1 : 2),
      boost_left_(cfg.boost_budget),
      writer_wake_(strand),
      accept_wake_(strand),
      closed_wake_(strand) {}

Session::~Session() = default;

// Must run after the session is owned by a shared_ptr. Both tasks hold a reference, so the session
// lives until they have ended, even if its owner lets go without close or reset.
void Session::start() {
  auto self = shared_from_this();
  // Errors are values here; an exception escaping (say, bad_alloc) ends the session instead.
  auto on_exit = [self](std::exception_ptr e) {
    if (!e) return;
    std::fprintf(stderr, "libp2p: yamux task failed\n");
    std::lock_guard lk(self->mu_);
    self->shutdown_locked(Errc::ConnectionClosed, "internal error");
  };
  asio::co_spawn(strand_, [self]() -> Task<void> { co_await self->reader(); }, on_exit);
  asio::co_spawn(strand_, [self]() -> Task<void> { co_await self->writer(); }, on_exit);
}

// Needs mu_. data_bytes must equal the length field in the frame's header, because the writer
// subtracts that field from out_data_bytes_ when it takes the frame.
void Session::queue_frame(Bytes frame, size_t data_bytes) {
  out_data_bytes_ += data_bytes;
  out_.push_back(std::move(frame));
  writer_wake_.signal();
}

// Needs mu_. May call shutdown_locked, which empties streams_, so callers must not keep iterators
// into that map and need their own reference to a StreamState they use afterwards.
void Session::queue_control(const Header& h) {
  if (closed_) return;
  if (++out_control_frames_ > cfg_.max_control_frames) {
    // The peer makes us answer faster than it reads: it gets no more.
    shutdown_locked(Errc::ProtocolViolation, "peer floods control frames");
    return;
  }
  Bytes frame;
  append_header(frame, h);
  out_.push_back(std::move(frame));
  writer_wake_.signal();
}

// The first call fixes the final close_reason_; later calls do nothing. Pending pings are only
// signalled, as each ping call erases its own entry.
void Session::shutdown_locked(Errc why, const std::string& detail) {
  if (closed_) return;
  closed_ = true;
  close_reason_ = Error{why, detail};
  for (auto& [id, st] : streams_) {
    if (!st->remote_fin || !st->local_fin) {
      st->reset = true;
      st->reset_reason = close_reason_;
    }
    st->readable.signal();
    st->writable.signal();
  }
  streams_.clear();
  accept_queue_.clear();
  for (auto& [id, p] : pings_) p.done->signal();
  writer_wake_.signal();
  accept_wake_.signal();
  closed_wake_.signal();
  // Posted so that the connection is reset on the strand and not under mu_; self keeps the session
  // alive until then.
  asio::post(strand_, [self = shared_from_this()] { self->conn_->reset(); });
}

void Session::protocol_error(const std::string& detail) {
  std::lock_guard lk(mu_);
  if (closed_) return;
  // Best effort: tell the peer why before the connection goes.
  Bytes frame;
  append_header(frame, {FrameType::GoAway, 0, 0, kProtocolError});
  out_.push_back(std::move(frame));
  // closed_ stays false so that the writer can still send the GoAway; it calls shutdown_locked
  // once out_ is empty, or the timer does if the peer does not read.
  closing_ = true;
  close_reason_ = Error{Errc::ProtocolViolation, detail};
  for (auto& [id, st] : streams_) {
    st->reset = true;
    st->reset_reason = close_reason_;
    st->readable.signal();
    st->writable.signal();
  }
  streams_.clear();
  writer_wake_.signal();
  arm_close_timer_locked();
}

// Read bytes are granted back in lots of at least half the window, which saves WindowUpdate
// frames. While the stream is open, recv_window, buffered_bytes and unacked_consumed add up to
// window. With a window of 1000, 600 bytes received and 500 read, this grants 500: recv_window
// goes from 400 to 900, and 100 bytes stay buffered.
void Session::consumed_locked(StreamState& st, size_t n) {
  st.unacked_consumed += static_cast<uint32_t>(n);
  if (!st.remote_fin && !st.reset && !closed_ && st.unacked_consumed >= st.window / 2) {
    queue_control({FrameType::WindowUpdate, st.first_flags(), st.id, st.unacked_consumed});
    st.recv_window += st.unacked_consumed;
    st.unacked_consumed = 0;
  }
}

void Session::forget_if_done(StreamState& st) {
  if (st.local_fin && st.remote_fin) erase_stream_locked(st);
}

// st is used after it leaves the map, so the caller must hold its own shared_ptr. Zeroing boost
// keeps a second call from returning the same budget twice.
void Session::erase_stream_locked(StreamState& st) {
  streams_.erase(st.id);
  boost_left_ += st.boost;
  st.boost = 0;
}

std::shared_ptr<StreamState> Session::new_stream_locked(uint32_t id) {
  auto st = std::make_shared<StreamState>(id, strand_);
  st->window = cfg_.receive_window;
  // A boost is given in full or not at all. With receive_window 256 KiB, boosted_window 1 MiB and
  // a budget of 2 MiB, each boost costs 768 KiB: two streams get one, and the third finds 512 KiB
  // left and stays at 256 KiB.
  if (cfg_.boosted_window > cfg_.receive_window && boost_left_ >= cfg_.boosted_window - cfg_.receive_window) {
    st->boost = cfg_.boosted_window - cfg_.receive_window;
    st->window = cfg_.boosted_window;
    boost_left_ -= st->boost;
  }
  st->recv_window = st->window;
  streams_.emplace(id, st);
  ++streams_opened_;
  return st;
}

bool Session::closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

Error Session::close_reason() const {
  std::lock_guard lk(mu_);
  return close_reason_;
}

size_t Session::stream_count() const {
  std::lock_guard lk(mu_);
  return streams_.size();
}

uint64_t Session::streams_opened() const {
  std::lock_guard lk(mu_);
  return streams_opened_;
}

size_t Session::buffered_bytes() const {
  std::lock_guard lk(mu_);
  size_t n = 0;
  for (auto& [id, st] : streams_) n += st->buffered();
  return n;
}

Task<void> Session::wait_closed() {
  for (;;) {
    {
      std::lock_guard lk(mu_);
      if (closed_) {
        closed_wake_.signal();  // pass the wake-up on to other waiters
        co_return;
      }
    }
    co_await closed_wake_.wait();
  }
}

void Session::close() {
  std::lock_guard lk(mu_);
  if (closed_ || closing_) return;
  // Frames queued earlier still go out before the GoAway, and the writer shuts the session down
  // once the queue is empty.
  closing_ = true;
  Bytes frame;
  append_header(frame, {FrameType::GoAway, 0, 0, kNormal});
  out_.push_back(std::move(frame));
  writer_wake_.signal();
  arm_close_timer_locked();
}

void Session::reset() {
  std::lock_guard lk(mu_);
  shutdown_locked(Errc::ConnectionClosed, "reset locally");
}

void Session::arm_close_timer_locked() {
  // A peer that reads nothing must not keep the connection open past the grace period.
  auto timer = std::make_shared<asio::steady_timer>(strand_, kCloseGrace);
  // The handler owns the timer, which would otherwise be destroyed, and so cancelled, when this
  // method returns. It runs shutdown_locked whatever the error code; that does nothing if the
  // session has already closed.
  timer->async_wait([self = shared_from_this(), timer](asio::error_code) {
    std::lock_guard lk(self->mu_);
    self->shutdown_locked(self->close_reason_.code == Errc::ProtocolViolation ? Errc::ProtocolViolation
                                                                              : Errc::ConnectionClosed,
                          self->close_reason_.detail.empty() ? "closed locally" : self->close_reason_.detail);
  });
}

Task<Result<std::shared_ptr<Stream>>> Session::open_stream() {
  std::lock_guard lk(mu_);
  if (closed_ || closing_) co_return libp2p::unexpected(closed_ ? close_reason_ : Error{Errc::ConnectionClosed, "closing"});
  if (remote_goaway_) co_return fail(Errc::ConnectionClosed, "peer sent GoAway");
  if (streams_.size() >= cfg_.max_streams) co_return fail(Errc::TooManyStreams);
  // Ids step by two, so a client's last one is 0xfffffffd and a server's 0xfffffffc; stopping
  // there keeps next_id_ from wrapping round.
  if (next_id_ > 0xfffffffd) co_return fail(Errc::TooManyStreams, "stream ids exhausted");
  uint32_t id = next_id_;
  next_id_ += 2;
  auto st = new_stream_locked(id);
  queue_control({FrameType::WindowUpdate, kSyn, id, st->window - kInitialWindow});
  co_return std::make_shared<Stream>(shared_from_this(), st);
}

Task<Result<std::shared_ptr<Stream>>> Session::accept_stream() {
  for (;;) {
    {
      std::lock_guard lk(mu_);
      if (!accept_queue_.empty()) {
        auto st = std::move(accept_queue_.front());
        accept_queue_.pop_front();
        if (!accept_queue_.empty()) accept_wake_.signal();
        co_return std::make_shared<Stream>(shared_from_this(), std::move(st));
      }
      // Checked after the queue, so streams that arrived before close are still handed out until
      // shutdown_locked clears them; the signal passes the wake-up on to other waiters.
      if (closed_ || closing_) {
        accept_wake_.signal();
        co_return libp2p::unexpected(closed_ ? close_reason_ : Error{Errc::ConnectionClosed, "closing"});
      }
    }
    co_await accept_wake_.wait();
  }
}

Task<Result<std::chrono::nanoseconds>> Session::ping() {
  std::shared_ptr<Notify> done;
  uint32_t id;
  {
    std::lock_guard lk(mu_);
    if (closed_) co_return libp2p::unexpected(close_reason_);
    if (pings_.size() >= cfg_.max_pending_pings) co_return fail(Errc::TooManyStreams, "too many pending pings");
    id = next_ping_++;
    done = std::make_shared<Notify>(strand_);
    pings_[id] = PendingPing{Clock::now(), done};
    queue_control({FrameType::Ping, kSyn, 0, id});
  }
  for (;;) {
    co_await done->wait();
    std::lock_guard lk(mu_);
    auto it = pings_.find(id);
    // Only this call erases its entry, so the lookup succeeds. An answer is preferred over a
    // close, and the time runs until this coroutine resumes, not until the ACK was read.
    if (it->second.answered) {
      auto rtt = Clock::now() - it->second.sent;
      pings_.erase(it);
      co_return std::chrono::duration_cast<std::chrono::nanoseconds>(rtt);
    }
    if (closed_) {
      pings_.erase(it);
      co_return libp2p::unexpected(close_reason_);
    }
  }
}

Task<void> Session::writer() {
  // Frames are taken out of the queue in batches and handed to the connection as they are:
  // the Noise layer seals them straight from these buffers.
  std::vector<Bytes> batch;
  std::vector<BytesView> views;
  for (;;) {
    bool finish = false;
    {
      std::unique_lock lk(mu_);
      if (closed_) break;
      if (out_.empty()) {
        if (closing_) {
          finish = true;
        } else {
          lk.unlock();
          co_await writer_wake_.wait();
          continue;
        }
      }
      batch.clear();
      size_t batch_bytes = 0;
      // The size is tested before each frame is added, so a batch can pass kWriteBatch by part of
      // a frame: 200 KiB followed by 100 KiB makes 300 KiB.
      while (!out_.empty() && batch_bytes < kWriteBatch) {
        Bytes& f = out_.front();
        auto h = parse_header(BytesView(f).first(kHeaderSize));
        // Undoes the counting of queue_frame and queue_control. GoAway frames enter out_
        // uncounted, hence the test against zero.
        if (h && h->type == FrameType::Data) out_data_bytes_ -= h->length;
        else if (out_control_frames_ > 0) --out_control_frames_;
        batch_bytes += f.size();
        batch.push_back(std::move(f));
        out_.pop_front();
      }
      if (out_data_bytes_ < cfg_.write_queue_limit) {
        for (auto& w : space_waiters_)
          if (auto st = w.lock()) st->writable.signal();
        space_waiters_.clear();
      }
    }
    if (finish) {
      std::lock_guard lk(mu_);
      shutdown_locked(close_reason_.code == Errc::ProtocolViolation ? Errc::ProtocolViolation : Errc::ConnectionClosed,
                      close_reason_.detail.empty() ? "closed locally" : close_reason_.detail);
      break;
    }
    views.assign(batch.begin(), batch.end());
    auto r = co_await conn_->write_gather(views);
    if (!r) {
      std::lock_guard lk(mu_);
      shutdown_locked(Errc::ConnectionClosed, r.error().message());
      break;
    }
  }
}

Task<void> Session::reader() {
  uint8_t hdr[kHeaderSize];
  for (;;) {
    auto r = co_await read_exact(*conn_, hdr);
    if (!r) {
      std::lock_guard lk(mu_);
      shutdown_locked(Errc::ConnectionClosed, r.error().message());
      break;
    }
    auto h = parse_header(BytesView(hdr, kHeaderSize));
    if (!h) {
      protocol_error(h.error().message());
      break;
    }
    auto handled = co_await handle_frame(*h);
    if (!handled) {
      protocol_error(handled.error().message());
      break;
    }
    {
      std::lock_guard lk(mu_);
      if (closed_ || (closing_ && close_reason_.code == Errc::ProtocolViolation)) break;
    }
  }
}

// An error returned from here makes the reader call protocol_error, so frames that may merely be
// late must end in success. The payload is read in full before the lock is taken and the stream is
// looked up, because even a dropped frame must leave the connection at the next header.
Task<Result<void>> Session::handle_frame(const Header& h) {
  Bytes payload;
  if (h.type == FrameType::Data) {
    // Nothing legitimate exceeds our window: refuse before buffering it.
    const bool can_boost = cfg_.boosted_window > cfg_.receive_window && cfg_.boost_budget >= cfg_.boosted_window - cfg_.receive_window;
    if (h.length > (can_boost ? cfg_.boosted_window : cfg_.receive_window))
      co_return fail(Errc::ProtocolViolation, "data frame beyond the window");
    // Appended by the layer below, which copies its plaintext once and fills nothing first.
    if (auto r = co_await conn_->read_exact_append(payload, h.length); !r) co_return libp2p::unexpected(r.error());
  }
  std::lock_guard lk(mu_);
  if (closed_) co_return Result<void>{};
  switch (h.type) {
    case FrameType::Ping:
      // The ping's id sits in length: a SYN is echoed with the same value, and an ACK is matched
      // to pings_; one without an entry is ignored.
      if (h.flags & kSyn) {
        queue_control({FrameType::Ping, kAck, 0, h.length});
      } else if (h.flags & kAck) {
        if (auto it = pings_.find(h.length); it != pings_.end()) {
          it->second.answered = true;
          it->second.done->signal();
        }
      }
      co_return Result<void>{};
    case FrameType::GoAway:
      remote_goaway_ = true;
      co_return Result<void>{};
    default:
      break;
  }

  std::shared_ptr<StreamState> st;
  if (auto it = streams_.find(h.stream_id); it != streams_.end()) st = it->second;
  if (h.flags & kSyn) {
    if (st) co_return fail(Errc::ProtocolViolation, "SYN for an open stream");
    // Clients use odd ids and servers even ones. On a client, stream 4 gives false != true and is
    // accepted; stream 5 gives true != true and is a violation.
    bool remote_parity = (h.stream_id % 2 == 1) != is_client_;
    if (!remote_parity) co_return fail(Errc::ProtocolViolation, "stream id of the wrong parity");
    // A refused stream gets an RST and no state, so its later frames end at the lookup check
    // below.
    if (closing_ || remote_goaway_ || streams_.size() >= cfg_.max_streams || accept_queue_.size() >= cfg_.accept_backlog) {
      if (!(h.flags & kRst)) queue_control({FrameType::WindowUpdate, kRst, h.stream_id, 0});
      co_return Result<void>{};
    }
    st = new_stream_locked(h.stream_id);
    // Any window beyond kInitialWindow is announced at once together with the ACK; otherwise the
    // ACK waits for the first frame that calls first_flags.
    if (st->window > kInitialWindow)
      queue_control({FrameType::WindowUpdate, kAck, h.stream_id, st->window - kInitialWindow});
    else
      st->need_ack = true;
    accept_queue_.push_back(st);
    accept_wake_.signal();
  }
  if (!st) co_return Result<void>{};  // a stream already closed or reset: its late frames are dropped

  if (h.type == FrameType::Data && h.length > 0) {
    if (h.length > st->recv_window) co_return fail(Errc::ProtocolViolation, "data beyond the stream window");
    st->recv_window -= h.length;
    if (st->abandoned) {
      queue_control({FrameType::WindowUpdate, 0, st->id, h.length});
      st->recv_window += h.length;
    } else if (!st->remote_fin) {
      st->buffered_bytes += payload.size();
      st->bufs.push_back(std::move(payload));
      st->readable.signal();
    }
  } else if (h.type == FrameType::WindowUpdate && h.length > 0) {
    st->send_window += h.length;
    // send_window has 64 bits, so the sum can pass the 32-bit limit here without wrapping and be
    // caught.
    if (st->send_window > 0xffffffffull) co_return fail(Errc::ProtocolViolation, "send window overflow");
    st->writable.signal();
  }
  // Handled after the payload, so data in the same frame as an RST or FIN is buffered first.
  if (h.flags & kRst) {
    st->reset = true;
    st->reset_reason = Error{Errc::StreamReset, "reset by peer"};
    erase_stream_locked(*st);
    st->readable.signal();
    st->writable.signal();
  } else if (h.flags & kFin) {
    st->remote_fin = true;
    st->readable.signal();
    // Without our own FIN the stream stays in the map, so the peer's WindowUpdates still reach its
    // writer.
    forget_if_done(*st);
  }
  co_return Result<void>{};
}

}  // namespace libp2p::yamux
