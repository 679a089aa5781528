// Request-response state lives on the swarm's strand; the stream I/O of each exchange runs in a
// task of its own and posts its outcome back. Every exchange ends exactly once, by whichever comes
// first: its I/O finishing, its deadline, or its connection closing; later outcomes find it gone.
#include "libp2p/core/spawn.hpp"
#include "libp2p/multistream/multistream.hpp"
#include "libp2p/protocol/request_response.hpp"

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <deque>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>

namespace libp2p::request_response {

namespace {

// A stream handle that either the exchange's task or its deadline may reset.
struct StreamSlot {
  // Needed because set() runs in the exchange's task on the connection's executor, while cancel()
  // is called from the swarm's strand.
  std::mutex mu;
  std::shared_ptr<MuxedStream> stream;
  // Stays true once set, so a stream that finishes opening after the cancel is refused by set()
  // instead of living on unnoticed.
  bool cancelled = false;
  // Returns false when already cancelled (the caller then resets `s`).
  bool set(std::shared_ptr<MuxedStream> s) {
    std::lock_guard lk(mu);
    if (cancelled) return false;
    stream = std::move(s);
    return true;
  }
  void cancel() {
    // The stream is copied out under the lock and reset after it is released, so reset() never
    // runs with mu held.
    std::shared_ptr<MuxedStream> s;
    {
      std::lock_guard lk(mu);
      cancelled = true;
      s = stream;
    }
    if (s) s->reset();
  }
};

// The stream a connection keeps opened ahead for its next request (prepare_next_stream). Used
// only on the connection's strand.
struct SpareStream {
  std::shared_ptr<MuxedStream> stream;
  uint64_t generation = 0;  // an expiry meant for an earlier spare leaves a newer one alone

  // Leaves the slot empty and returns null when there was no spare. The generation moves on in
  // either case, which disarms the expiry timer of the stream being taken.
  std::shared_ptr<MuxedStream> take() {
    ++generation;
    return std::move(stream);
  }
};

// Opens the connection's next stream unless one is waiting; resets it when no request has taken
// it within `idle`.
Task<void> refill_spare(std::shared_ptr<Connection> conn, std::shared_ptr<SpareStream> spare, std::chrono::milliseconds idle) {
  if (spare->stream || conn->closed()) co_return;
  auto s = co_await conn->muxed().open_stream();
  // The slot is checked again because another refill may have filled it while this one waited for
  // its stream; the surplus stream is reset.
  if (!s || spare->stream) {
    if (s) (*s)->reset();
    co_return;
  }
  spare->stream = std::move(*s);
  // The timer is not cancelled when the spare is taken; the number makes it harmless. A spare
  // stored as generation 1 and taken (2) may be followed by one stored as 3, and the first timer,
  // still holding 1, then does nothing.
  const auto generation = ++spare->generation;
  auto timer = std::make_shared<asio::steady_timer>(conn->executor(), idle);
  // The handler captures the timer itself, which keeps it alive until it fires.
  timer->async_wait([spare, generation, timer](asio::error_code ec) {
    if (ec || spare->generation != generation) return;
    if (auto unused = spare->take()) unused->reset();
  });
}

// The order decides the kind: an unsupported protocol is reported as such even when the connection
// has closed since, and any other error on a closed connection counts as ConnectionClosed. Only
// what remains becomes Io, with the error's text.
OutboundError outbound_error(const Error& e, bool connection_closed) {
  if (e.code == Errc::ProtocolNotSupported) return {OutboundError::Kind::UnsupportedProtocols, {}};
  if (connection_closed || e.code == Errc::ConnectionClosed) return {OutboundError::Kind::ConnectionClosed, {}};
  return {OutboundError::Kind::Io, e.message()};
}

}  // namespace

// The shared part of an inbound exchange: the response channel's copies hold the Holder; when
// the last one goes unanswered, the exchange fails with ResponseOmission.
struct ResponseChannel::Holder {
  // Weak, so a channel the application holds on to does not keep the behaviour's state alive.
  std::weak_ptr<Behaviour::State> state;
  // A copy of the executor lets the destructor post without first having to lock the state.
  asio::any_io_executor strand;
  InboundRequestId id;
  // True until the exchange is answered or ends. It is atomic because copies of the channel may be
  // used or dropped off the strand.
  std::atomic<bool> open{true};
  ~Holder();
};

// False too for a channel without a holder.
bool ResponseChannel::is_open() const { return h_ && h_->open.load(); }

struct Behaviour::State : std::enable_shared_from_this<Behaviour::State> {
  Config cfg;
  std::shared_ptr<const swarm::SwarmContext> ctx;
  std::shared_ptr<const Behaviour::EventSink> sink;
  // Ids start at 1 and are not reused. The two directions count separately, so the same number can
  // appear once in each.
  uint64_t next_outbound = 1, next_inbound = 1;

  // A request that has not started: it sits in queued or in a connection's waiting list, and has
  // no stream and no deadline in ActiveOutbound yet.
  struct Outbound {
    OutboundRequestId id;
    PeerId peer;
    Bytes request;
  };
  // Exists from start_outbound to finish_outbound. Taking it out of the map is what ends the
  // exchange, so whichever outcome comes second finds nothing.
  struct ActiveOutbound {
    swarm::ConnectionId conn;
    PeerId peer;
    std::shared_ptr<StreamSlot> slot;
    std::shared_ptr<asio::steady_timer> timer;
    // Copied from the connection because a failure reports it after the connection's entry may be
    // gone.
    bool relayed = false;
  };
  struct ActiveInbound {
    swarm::ConnectionId conn;
    PeerId peer;
    std::shared_ptr<MuxedStream> stream;
    std::shared_ptr<StreamSlot> slot;
    std::shared_ptr<asio::steady_timer> timer;
    // Set once a response is accepted for writing; from then on, dropping the channel no longer
    // counts as an omission.
    bool answered = false;
    // Must stay weak: a strong reference would keep the holder from being destroyed, and an
    // unanswered request would then be noticed only by its deadline.
    std::weak_ptr<ResponseChannel::Holder> holder;
    BudgetReservation request_bytes;  // the request's bytes, held until the exchange ends
  };
  struct ConnInfo {
    PeerId peer;
    // These equal the number of this connection's entries in outbound and inbound, so each start
    // must be paired with one decrement at the end.
    size_t outbound_active = 0, inbound_active = 0;
    std::deque<Outbound> waiting;  // beyond the stream limit
    // Inbound streams beyond the limit wait unread, up to max_waiting_inbound.
    std::deque<std::pair<PeerId, std::shared_ptr<MuxedStream>>> inbound_waiting;
    std::shared_ptr<ByteBudget> request_budget;  // draws on the node's
    bool relayed = false;  // through a relay's circuit, with the relay's limits
    std::chrono::steady_clock::time_point established{};
    std::shared_ptr<SpareStream> spare;  // with prepare_next_stream
  };

  std::unordered_map<PeerId, std::deque<Outbound>> queued;  // no connection yet
  std::map<swarm::ConnectionId, ConnInfo> conns;
  std::map<OutboundRequestId, ActiveOutbound> outbound;
  std::map<InboundRequestId, ActiveInbound> inbound;
  std::unordered_map<PeerId, std::vector<Multiaddr>> addresses;

  void emit(Event ev) {
    if (*sink) (*sink)(std::move(ev));
  }

  // A direct connection when there is one (after hole punching the relayed one lingers, and a
  // relay limits what may cross it); a relayed one only when nothing else exists.
  // With relayed_after, a relayed connection only once it is that old.
  std::optional<swarm::ConnectionId> pick_connection(const PeerId& peer, uint64_t salt) const {
    // Returns nothing when the peer has no connection a request may use now, even if a relayed one
    // that is still too young exists.
    std::vector<swarm::ConnectionId> direct, relayed;
    const auto now = std::chrono::steady_clock::now();
    for (auto& [id, c] : conns) {
      if (c.peer != peer) continue;
      if (!c.relayed) direct.push_back(id);
      else if (cfg.use_relayed_connections || (cfg.relayed_after && now - c.established >= *cfg.relayed_after))
        relayed.push_back(id);
    }
    const auto& v = direct.empty() ? relayed : direct;
    if (v.empty()) return std::nullopt;
    // The salt spreads requests over equal connections: with two direct ones, request 5 takes
    // index 1 and request 6 takes index 0.
    return v[salt % v.size()];
  }

  // How long a request to `peer`, connected through relays only, waits before it fails (or,
  // with relayed_after, before its oldest relayed connection may take it).
  std::chrono::steady_clock::duration relayed_wait(const PeerId& peer) const {
    if (!cfg.relayed_after) return cfg.request_timeout;
    std::optional<std::chrono::steady_clock::time_point> oldest;
    for (auto& [id, c] : conns)
      if (c.peer == peer && c.relayed && (!oldest || c.established < *oldest)) oldest = c.established;
    if (!oldest) return cfg.request_timeout;
    // With relayed_after at 30 seconds and the oldest relayed connection 10 seconds old, 20
    // seconds are left; at 40 seconds old the result is negative and is raised to zero below. The
    // oldest counts because it is the first to qualify.
    const auto left = *oldest + *cfg.relayed_after - std::chrono::steady_clock::now();
    return std::max<std::chrono::steady_clock::duration>(left, std::chrono::steady_clock::duration::zero());
  }

  // The connection must be in conns, since at() throws otherwise. A request over the stream limit
  // waits here and is started by finish_outbound when an earlier one ends.
  void dispatch(swarm::ConnectionId cid, Outbound req) {
    auto& c = conns.at(cid);
    if (c.outbound_active >= cfg.max_concurrent_streams) {
      c.waiting.push_back(std::move(req));
      return;
    }
    start_outbound(cid, std::move(req));
  }

  // Counts the exchange, registers it with its deadline, then runs the stream work on the
  // connection's executor. The caller has already checked the stream limit.
  void start_outbound(swarm::ConnectionId cid, Outbound req) {
    auto conn = ctx->connection(cid);
    auto& c = conns.at(cid);
    ++c.outbound_active;
    auto slot = std::make_shared<StreamSlot>();
    // The deadline runs from here, so time spent queued or waiting for a free stream is not part
    // of it.
    auto timer = std::make_shared<asio::steady_timer>(ctx->executor(), cfg.request_timeout);
    outbound[req.id] = ActiveOutbound{cid, req.peer, slot, timer, c.relayed};
    // The timer and the task hold only a weak reference, so neither keeps the state alive after
    // the behaviour is gone.
    std::weak_ptr<State> weak = weak_from_this();
    auto id = req.id;
    timer->async_wait([weak, id](asio::error_code ec) {
      if (ec) return;
      if (auto st = weak.lock()) st->finish_outbound(id, libp2p::unexpected(OutboundError{OutboundError::Kind::Timeout, {}}));
    });
    if (!conn) {
      // Posted rather than called, so that send_request can return the id before the failure for
      // it is emitted, and finish_outbound does not start the next waiting request from inside
      // this call.
      asio::post(ctx->executor(), [weak, id] {
        if (auto st = weak.lock())
          st->finish_outbound(id, libp2p::unexpected(OutboundError{OutboundError::Kind::ConnectionClosed, {}}));
      });
      return;
    }
    // The lambda captures nothing and takes all it needs as parameters: those are copied into the
    // coroutine's frame, whereas captures would die with the temporary lambda at the first
    // suspension.
    spawn(conn->executor(),
          [](std::shared_ptr<Connection> conn, std::shared_ptr<StreamSlot> slot, std::string protocol, Bytes request,
             size_t limit, std::weak_ptr<State> weak, OutboundRequestId id, std::shared_ptr<SpareStream> spare,
             std::chrono::milliseconds spare_idle) -> Task<void> {
            auto r = co_await exchange(conn, slot, protocol, std::move(request), limit, std::move(spare), spare_idle);
            auto st = weak.lock();
            if (!st) co_return;
            // The map may only be touched on the strand, so the result is posted there. The
            // handler locks the weak pointer afresh because the state may go away before it runs.
            st->ctx->post([weak, id, r = std::move(r)]() mutable {
              if (auto st = weak.lock()) st->finish_outbound(id, std::move(r));
            });
          }(conn, slot, cfg.protocol, std::move(req.request), cfg.response_size_limit, weak, id, c.spare,
            cfg.spare_stream_idle));
  }

  // The spare stream when one is waiting (with the protocol proposed on it), else a new stream.
  static Task<Result<std::shared_ptr<MuxedStream>>> stream_for_request(std::shared_ptr<Connection> conn,
                                                                        const std::shared_ptr<SpareStream>& spare,
                                                                        const std::string& protocol) {
    // Taking the spare empties the slot, so two requests cannot end up on the same stream.
    if (spare) {
      if (auto s = spare->take()) {
        if (auto w = co_await multistream::propose_lazy(*s, protocol); w) co_return s;
        s->reset();  // gone meanwhile (reset by the peer, say): a new stream may still work
      }
    }
    co_return co_await conn->open_stream_lazy(protocol);
  }

  // Runs one request from stream to response. It touches no behaviour state, only the slot and the
  // spare, and hands its result back to the task that start_outbound spawned.
  static Task<libp2p::expected<Bytes, OutboundError>> exchange(std::shared_ptr<Connection> conn,
                                                                std::shared_ptr<StreamSlot> slot, std::string protocol,
                                                                Bytes request, size_t limit,
                                                                std::shared_ptr<SpareStream> spare,
                                                                std::chrono::milliseconds spare_idle) {
    auto s = co_await stream_for_request(conn, spare, protocol);
    if (!s) co_return libp2p::unexpected(outbound_error(s.error(), conn->closed()));
    auto& stream = *s;
    // The slot was cancelled while the stream was opening, so the exchange has already ended. The
    // Timeout returned here is dropped, because finish_outbound no longer finds the id.
    if (!slot->set(stream)) {
      stream->reset();
      co_return libp2p::unexpected(OutboundError{OutboundError::Kind::Timeout, {}});
    }
    auto written = co_await stream->write(request);
    // Closing the write side marks the end of the request; a responder that reads to the stream's
    // end would otherwise keep waiting.
    if (written) written = co_await stream->close_write();
    // The request is out: open the next one's stream while this one is answered.
    if (written && spare) co_await refill_spare(conn, spare, spare_idle);
    // The listener's answer to the proposal comes first. It explains a failed write too: a
    // listener that refused the protocol may have reset the stream while we were still writing.
    auto confirmed = co_await multistream::confirm_lazy(*stream, protocol);
    // Checked before written, so a refused protocol is reported as unsupported and not as the
    // write error it caused.
    if (!confirmed) {
      stream->reset();
      co_return libp2p::unexpected(outbound_error(confirmed.error(), conn->closed()));
    }
    if (!written) co_return libp2p::unexpected(outbound_error(written.error(), conn->closed()));
    auto resp = co_await stream->read_to_end(limit);
    if (!resp) {
      stream->reset();
      co_return libp2p::unexpected(outbound_error(resp.error(), conn->closed()));
    }
    // It follows that an empty response cannot be told from none and is reported as a failure.
    if (resp->empty())  // the responder closed without answering (it could not read the request)
      co_return libp2p::unexpected(OutboundError{OutboundError::Kind::Io, "stream ended without a response"});
    co_return std::move(*resp);
  }

  // The single end of an outbound exchange, reached from its I/O, its deadline or the closing of
  // its connection. The first call removes the entry; later ones return at once.
  void finish_outbound(OutboundRequestId id, libp2p::expected<Bytes, OutboundError> r) {
    auto it = outbound.find(id);
    if (it == outbound.end()) return;  // already ended
    // Moved out before the erase, because the fields are needed until the event at the end.
    auto a = std::move(it->second);
    outbound.erase(it);
    a.timer->cancel();
    // Only a failure resets the stream; after a success it has been read to its end.
    if (!r) a.slot->cancel();
    // The connection is missing here when on_closed is the caller, which keeps a waiting request
    // from starting on a closed connection.
    if (auto c = conns.find(a.conn); c != conns.end()) {
      --c->second.outbound_active;
      // The freed place goes to the request that has waited longest. With a limit of 2, the count
      // drops from 2 to 1 and start_outbound brings it back to 2.
      if (!c->second.waiting.empty() && c->second.outbound_active < cfg.max_concurrent_streams) {
        auto next = std::move(c->second.waiting.front());
        c->second.waiting.pop_front();
        start_outbound(a.conn, std::move(next));
      }
    }
    if (r) emit(Message{a.peer, a.conn, Response{id, std::move(*r)}});
    else emit(OutboundFailure{a.peer, a.conn, id, r.error(), a.relayed});
  }

  // Starts reading a request, or parks its stream when the connection is at its limit.
  // inbound_done calls it again for a parked stream, which gets its id and deadline only then.
  void on_inbound_stream(const PeerId& peer, swarm::ConnectionId cid, std::shared_ptr<MuxedStream> stream) {
    auto c = conns.find(cid);
    if (c == conns.end() || cfg.support == ProtocolSupport::Outbound) {
      stream->reset();
      return;
    }
    if (c->second.inbound_active >= cfg.max_concurrent_streams) {
      // With the waiting list full as well, the new stream is reset and no event is emitted, since
      // no exchange has begun.
      if (c->second.inbound_waiting.size() >= cfg.max_waiting_inbound) {
        stream->reset();
        return;
      }
      c->second.inbound_waiting.emplace_back(peer, std::move(stream));
      return;
    }
    ++c->second.inbound_active;
    InboundRequestId id{next_inbound++};
    auto slot = std::make_shared<StreamSlot>();
    // Unlike an outbound stream this one is already open, so it goes into the slot before the
    // deadline can fire and cancel() will find it.
    slot->set(stream);
    // One deadline covers reading the request, waiting for the application's answer and writing
    // the response.
    auto timer = std::make_shared<asio::steady_timer>(ctx->executor(), cfg.request_timeout);
    inbound[id] = ActiveInbound{cid, peer, stream, slot, timer, false, {}, {}};
    std::weak_ptr<State> weak = weak_from_this();
    timer->async_wait([weak, id](asio::error_code ec) {
      if (ec) return;
      if (auto st = weak.lock()) st->finish_inbound(id, InboundError{InboundError::Kind::Timeout, {}});
    });
    auto assembler = cfg.request_assembler ? cfg.request_assembler() : nullptr;
    spawn(stream->executor(), [](std::shared_ptr<MuxedStream> s, size_t limit, std::weak_ptr<State> weak,
                              InboundRequestId id, std::shared_ptr<ByteBudget> budget,
                              std::shared_ptr<RequestAssembler> assembler) -> Task<void> {
      auto reservation = std::make_shared<BudgetReservation>(std::move(budget));
      // With an assembler the bytes go there and r stays empty, so an empty request in the event
      // does not mean that nothing was read.
      Result<Bytes> r = Bytes{};
      if (assembler) {
        auto read = co_await read_request_into(*s, limit, *reservation, *assembler);
        if (!read) r = libp2p::unexpected(read.error());
      } else {
        r = co_await read_request_within_budget(*s, limit, *reservation);
      }
      auto st = weak.lock();
      if (!st) co_return;
      st->ctx->post([weak, id, r = std::move(r), reservation, assembler = std::move(assembler)]() mutable {
        if (auto st = weak.lock()) st->on_request_read(id, std::move(r), std::move(*reservation), std::move(assembler));
      });
    }(stream, cfg.request_size_limit, weak, id, c->second.request_budget, std::move(assembler)));
  }

  // Called once for each inbound exchange that ends, after its entry has left the map. It frees
  // the place and starts the stream that has waited longest.
  void inbound_done(swarm::ConnectionId cid) {
    auto c = conns.find(cid);
    // on_closed removes the connection before ending its exchanges, and has already reset the
    // parked streams.
    if (c == conns.end()) return;
    --c->second.inbound_active;
    if (c->second.inbound_waiting.empty()) return;
    auto [peer, s] = std::move(c->second.inbound_waiting.front());
    c->second.inbound_waiting.pop_front();
    on_inbound_stream(peer, cid, std::move(s));
  }

  void on_request_read(InboundRequestId id, Result<Bytes> r, BudgetReservation request_bytes,
                       std::shared_ptr<RequestAssembler> assembled) {
    auto it = inbound.find(id);
    // The exchange timed out or its connection closed while the request was being read.
    if (it == inbound.end()) return;
    it->second.request_bytes = std::move(request_bytes);
    if (!r) {
      finish_inbound(id, InboundError{r.error().code == Errc::ConnectionClosed ? InboundError::Kind::ConnectionClosed
                                                                                : InboundError::Kind::Io,
                                      r.error().message()});
      return;
    }
    auto h = std::make_shared<ResponseChannel::Holder>();
    h->state = weak_from_this();
    h->strand = ctx->executor();
    h->id = id;
    // Stored before the event goes out, so that an exchange ended later by its deadline can close
    // the channel the application holds.
    it->second.holder = h;
    emit(Message{it->second.peer, it->second.conn, Request{id, std::move(*r), ResponseChannel(h), std::move(assembled)}});
  }

  // Ends an inbound exchange without a response having been written.
  void finish_inbound(InboundRequestId id, InboundError e) {
    auto it = inbound.find(id);
    if (it == inbound.end()) return;
    auto a = std::move(it->second);
    inbound.erase(it);
    a.timer->cancel();
    // Resets the stream, which also stops a read or write still in progress on it.
    a.slot->cancel();
    // Closing the channel makes a late respond() give the bytes back, and keeps the holder's
    // destructor from reporting an omission.
    if (auto h = a.holder.lock()) h->open = false;
    inbound_done(a.conn);
    emit(InboundFailure{a.peer, a.conn, id, std::move(e)});
  }

  // An accepted response returns success before anything is written; the outcome comes later as
  // ResponseSent or InboundFailure. On refusal the caller gets its bytes back.
  libp2p::expected<void, Bytes> respond(const std::shared_ptr<ResponseChannel::Holder>& h, Bytes response) {
    // The exchange lets exactly one of the channel's copies answer; a second call finds false and
    // is refused.
    if (!h || !h->open.exchange(false)) return libp2p::unexpected(std::move(response));
    auto it = inbound.find(h->id);
    if (it == inbound.end() || it->second.answered) return libp2p::unexpected(std::move(response));
    it->second.answered = true;
    std::weak_ptr<State> weak = weak_from_this();
    auto id = h->id;
    spawn(it->second.stream->executor(), [](std::shared_ptr<MuxedStream> s, Bytes response, std::weak_ptr<State> weak,
                              InboundRequestId id) -> Task<void> {
      auto w = co_await s->write(response);
      if (w) w = co_await s->close_write();
      auto st = weak.lock();
      if (!st) co_return;
      st->ctx->post([weak, id, w] {
        if (auto st = weak.lock()) st->on_response_written(id, w);
      });
    }(it->second.stream, std::move(response), weak, id));
    return {};
  }

  // Ends an answered exchange. If the deadline or a close came first, the entry is gone and the
  // write's outcome is ignored.
  void on_response_written(InboundRequestId id, Result<void> w) {
    auto it = inbound.find(id);
    if (it == inbound.end()) return;
    if (!w) {
      finish_inbound(id, InboundError{w.error().code == Errc::ConnectionClosed ? InboundError::Kind::ConnectionClosed
                                                                                : InboundError::Kind::Io,
                                      w.error().message()});
      return;
    }
    // The slot is not cancelled on this path, because that would reset a stream whose response has
    // just been written.
    auto a = std::move(it->second);
    inbound.erase(it);
    a.timer->cancel();
    inbound_done(a.conn);
    emit(ResponseSent{a.peer, a.conn, id});
  }

  // Posted by the holder's destructor, so the exchange may have ended by the time it runs.
  void omitted(InboundRequestId id) {
    auto it = inbound.find(id);
    if (it == inbound.end() || it->second.answered) return;
    finish_inbound(id, InboundError{InboundError::Kind::ResponseOmission, {}});
  }

  // Fails the peer's queued requests, then prints one line describing the error. A dial without a
  // known peer has no requests to fail and is only printed.
  void on_dial_failure(const swarm::from_swarm::DialFailure& f) {
    using K = swarm::DialError::Kind;
    // Another dial to the peer is under way: its requests wait for that dial's outcome.
    if (f.error.kind == K::DialPeerConditionFalse) return;
    if (f.peer) {
      auto it = queued.find(*f.peer);
      if (it != queued.end()) {
        // Taken out of the map before any event is emitted, so a request the application sends in
        // reply to a failure starts a new queue and does not disturb this loop.
        auto reqs = std::move(it->second);
        queued.erase(it);
        for (auto& r : reqs)
          emit(OutboundFailure{r.peer, f.connection_id, r.id, OutboundError{OutboundError::Kind::DialFailure, {}}});
      }
    }
    std::string line;
    switch (f.error.kind) {
      case K::LocalPeerId:
        line = "Peer IDs don't match. Endpoint: " + (f.error.endpoint ? swarm::to_debug_string(*f.error.endpoint) : "") + "\n";
        break;
      case K::NoAddresses: line = "No addresses to dial\n"; break;
      case K::Aborted: line = "Dial aborted\n"; break;
      case K::WrongPeerId:
        line = "Wrong peer id: " + (f.error.obtained ? swarm::to_debug_string(*f.error.obtained) : "") + "\n";
        break;
      case K::Denied: line = "Dial denied: " + (f.error.cause ? swarm::to_debug_string(*f.error.cause) : "") + "\n"; break;
      case K::Transport: {
        std::ostringstream os;
        os << '[';
        // Lists the attempts as pairs, such as "[(address, error), (address, error)]".
        for (size_t i = 0; i < f.error.transport_errors.size(); ++i)
          os << (i ? ", " : "") << "(" << f.error.transport_errors[i].first << ", " << f.error.transport_errors[i].second
             << ")";
        os << ']';
        line = "Transport error: " + os.str() + "\n";
        break;
      }
      case K::DialPeerConditionFalse: return;
    }
    ctx->print(line);
  }

  // Records the connection, then sends it the peer's queued requests. A relayed connection gets
  // them at once only where the configuration allows.
  void on_established(const swarm::from_swarm::ConnectionEstablished& e) {
    // Must come before the dispatch below, which looks the connection up with at().
    conns[e.connection_id] = ConnInfo{e.peer, 0, 0, {}, {},
                                      std::make_shared<ByteBudget>(cfg.connection_request_budget, cfg.node_request_budget),
                                      swarm::is_relayed(e.endpoint), std::chrono::steady_clock::now(),
                                      cfg.prepare_next_stream ? std::make_shared<SpareStream>() : nullptr};
    if (swarm::is_relayed(e.endpoint) && !cfg.use_relayed_connections) {
      // Requests queued before the connection came wait for a direct one as long as it may take.
      if (cfg.relayed_after && queued.count(e.peer)) {
        // The connection's time was recorded above, before this timer starts, so when it fires the
        // connection is old enough for pick_connection.
        auto timer = std::make_shared<asio::steady_timer>(ctx->executor(), *cfg.relayed_after);
        timer->async_wait([timer, weak = weak_from_this(), peer = e.peer](asio::error_code ec) {
          if (auto st = weak.lock(); st && !ec) st->send_queued(peer);
        });
      }
      return;
    }
    auto it = queued.find(e.peer);
    if (it == queued.end()) return;
    auto reqs = std::move(it->second);
    queued.erase(it);
    // Those over the stream limit move to the connection's waiting list: with a limit of 2, five
    // queued requests become two started and three waiting.
    for (auto& r : reqs) dispatch(e.connection_id, std::move(r));
  }

  // The peer's queued requests, on a connection they may take now, if there is one.
  void send_queued(const PeerId& peer) {
    auto it = queued.find(peer);
    if (it == queued.end()) return;
    auto cid = pick_connection(peer, 0);
    // The requests stay in the queue when no connection may take them yet.
    if (!cid) return;
    auto reqs = std::move(it->second);
    queued.erase(it);
    for (auto& r : reqs) dispatch(*cid, std::move(r));
  }

  // Ends everything tied to the connection: started exchanges, requests still waiting for a
  // stream, and parked inbound streams. Waiting requests fail here and are not moved to another
  // connection.
  void on_closed(const swarm::from_swarm::ConnectionClosed& e) {
    auto c = conns.find(e.connection_id);
    if (c == conns.end()) return;
    auto waiting = std::move(c->second.waiting);
    for (auto& [p, st] : c->second.inbound_waiting) st->reset();
    // Erased before the exchanges are finished, so that finish_outbound and finish_inbound find no
    // connection and start nothing more on it.
    conns.erase(c);
    // The ids are gathered first because finish_outbound erases from the map, which would
    // invalidate the iterator of a loop over it.
    std::vector<OutboundRequestId> outs;
    for (auto& [id, a] : outbound)
      if (a.conn == e.connection_id) outs.push_back(id);
    for (auto id : outs) finish_outbound(id, libp2p::unexpected(OutboundError{OutboundError::Kind::ConnectionClosed, {}}));
    // These never started and have no entry in outbound, so finish_outbound could not report them.
    for (auto& r : waiting)
      emit(OutboundFailure{r.peer, e.connection_id, r.id, OutboundError{OutboundError::Kind::ConnectionClosed, {}}});
    std::vector<InboundRequestId> ins;
    for (auto& [id, a] : inbound)
      if (a.conn == e.connection_id) ins.push_back(id);
    for (auto id : ins) finish_inbound(id, InboundError{InboundError::Kind::ConnectionClosed, {}});
  }
};

// An open flag at this point means that no copy answered and the exchange has not ended, so an
// omission is reported.
ResponseChannel::Holder::~Holder() {
  if (!open.load()) return;
  // The last copy may be dropped on any thread, hence the post to the strand. The handler takes
  // copies because this object is gone when it runs.
  asio::post(strand, [w = state, id = id] {
    if (auto st = w.lock()) st->omitted(id);
  });
}

// The state is held by a shared pointer because its tasks and timers refer to it through
// weak_from_this.
Behaviour::Behaviour(Config cfg) : st_(std::make_shared<State>()) { st_->cfg = std::move(cfg); }
Behaviour::~Behaviour() = default;
const Config& Behaviour::config() const { return st_->cfg; }

// Sends on a usable connection, or else queues the request and dials. The returned id is the one
// that the later response or failure event carries.
OutboundRequestId Behaviour::send_request(const PeerId& peer, Bytes request) {
  OutboundRequestId id{st_->next_outbound++};
  State::Outbound req{id, peer, std::move(request)};
  if (auto cid = st_->pick_connection(peer, id.value)) {
    st_->dispatch(*cid, std::move(req));
    return id;
  }
  // No usable connection was found, so a peer that is connected all the same can be reached only
  // through relays that may not be used yet.
  const bool relayed_only = !st_->cfg.use_relayed_connections && ctx_->is_connected(peer);
  // Queued before the dial, so that the dial's outcome finds the request there.
  st_->queued[peer].push_back(std::move(req));
  ctx_->dial(swarm::DialOpts::peer_id(peer));
  if (relayed_only) {
    // Connected through a relay only: the request waits a bounded time for a direct connection,
    // then takes the relayed one where that is allowed, else fails.
    auto timer = std::make_shared<asio::steady_timer>(ctx_->executor(), st_->relayed_wait(peer));
    timer->async_wait([timer, weak = std::weak_ptr<State>(st_), peer, id](asio::error_code ec) {
      auto st = weak.lock();
      if (ec || !st) return;
      auto it = st->queued.find(peer);
      if (it == st->queued.end()) return;
      auto& q = it->second;
      // Looked up by id because other requests may have joined or left the queue since the timer
      // was set.
      auto r = std::find_if(q.begin(), q.end(), [&](const State::Outbound& o) { return o.id == id; });
      if (r == q.end()) return;  // sent or failed meanwhile
      auto req = std::move(*r);
      q.erase(r);
      // An empty queue is removed, as on_established takes the mere presence of the key to mean
      // that requests are waiting.
      if (q.empty()) st->queued.erase(it);
      if (auto cid = st->pick_connection(peer, id.value)) {
        st->dispatch(*cid, std::move(req));
        return;
      }
      // The id is a default one because no connection was ever chosen for this request.
      st->emit(OutboundFailure{peer, swarm::ConnectionId{}, id, OutboundError{OutboundError::Kind::Timeout, {}}});
    });
  }
  return id;
}

libp2p::expected<void, Bytes> Behaviour::send_response(ResponseChannel channel, Bytes response) {
  return st_->respond(channel.h_, std::move(response));
}

// Asks whether a request could be sent now, so a peer reached only through a relay that may not be
// used yet counts as not connected.
bool Behaviour::is_connected(const PeerId& peer) const { return st_->pick_connection(peer, 0).has_value(); }

// A request lives in one of three places: started, queued for the peer, or waiting on a connection
// for a free stream.
bool Behaviour::is_pending_outbound(const PeerId& peer, OutboundRequestId id) const {
  if (auto it = st_->outbound.find(id); it != st_->outbound.end()) return it->second.peer == peer;
  if (auto q = st_->queued.find(peer); q != st_->queued.end())
    for (auto& r : q->second)
      if (r.id == id) return true;
  for (auto& [cid, c] : st_->conns)
    for (auto& r : c.waiting)
      if (r.id == id) return r.peer == peer;
  return false;
}

// Counts only requests without a connection; those waiting on a connection's stream limit are not
// included.
size_t Behaviour::queued_requests(const PeerId& peer) const {
  auto q = st_->queued.find(peer);
  return q == st_->queued.end() ? 0 : q->second.size();
}

void Behaviour::add_address(const PeerId& peer, Multiaddr addr) {
  auto& v = st_->addresses[peer];
  if (std::find(v.begin(), v.end(), addr) == v.end()) v.push_back(std::move(addr));
}

// Returns whether the address was known. A peer's entry goes with its last address.
bool Behaviour::remove_address(const PeerId& peer, const Multiaddr& addr) {
  auto it = st_->addresses.find(peer);
  if (it == st_->addresses.end()) return false;
  auto n = std::erase(it->second, addr);
  if (it->second.empty()) st_->addresses.erase(it);
  return n > 0;
}

// Must run before requests are sent or events arrive, since both use the context and the sink set
// here. The raw pointer requires the context to outlive its use by the behaviour.
void Behaviour::attach(swarm::SwarmContext& ctx) {
  ctx_ = &ctx;
  st_->ctx = ctx.share();
  st_->sink = event_sink();
}

// With outbound support only, no protocol is offered; State::on_inbound_stream resets a stream
// that arrives regardless.
std::vector<std::string> Behaviour::inbound_protocols() const {
  if (st_->cfg.support == ProtocolSupport::Outbound) return {};
  return {st_->cfg.protocol};
}

void Behaviour::on_inbound_stream(const PeerId& peer, swarm::ConnectionId id, const std::string&,
                                  std::shared_ptr<MuxedStream> stream) {
  st_->on_inbound_stream(peer, id, std::move(stream));
}

// Supplies the addresses stored by add_address for a dial. An unknown peer gives an empty list,
// not an error, so the dial is not refused here.
Result<std::vector<Multiaddr>> Behaviour::handle_pending_outbound_connection(swarm::ConnectionId,
                                                                             const std::optional<PeerId>& peer,
                                                                             const std::vector<Multiaddr>&) {
  if (!peer) return std::vector<Multiaddr>{};
  auto it = st_->addresses.find(*peer);
  if (it == st_->addresses.end()) return std::vector<Multiaddr>{};
  return it->second;
}

void Behaviour::on_swarm_event(const swarm::FromSwarm& ev) {
  if (auto* e = std::get_if<swarm::from_swarm::ConnectionEstablished>(&ev)) st_->on_established(*e);
  else if (auto* c = std::get_if<swarm::from_swarm::ConnectionClosed>(&ev)) st_->on_closed(*c);
  else if (auto* f = std::get_if<swarm::from_swarm::DialFailure>(&ev)) st_->on_dial_failure(*f);
}

// Active exchanges and those waiting for a stream keep the connection alive. A spare stream does
// not, and neither do requests queued for the peer without a connection.
bool Behaviour::connection_keep_alive(swarm::ConnectionId id) const {
  auto c = st_->conns.find(id);
  if (c == st_->conns.end()) return false;
  return c->second.outbound_active > 0 || c->second.inbound_active > 0 || !c->second.waiting.empty() ||
         !c->second.inbound_waiting.empty();
}

}  // namespace libp2p::request_response
