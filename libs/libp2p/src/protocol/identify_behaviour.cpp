/*
 * Runs the identify exchange for the swarm's connections and reports the outcome as events. A new
 * connection starts a task that awaits the remote's info, an inbound stream is served as a request
 * or a push, and a changed listen address can trigger pushes to the connections on record. The
 * network work runs on the io executor, so the tasks touch no members of the behaviour: they get
 * shared handles as arguments and send results back through emit_later.
 */
#include "libp2p/core/spawn.hpp"
#include "libp2p/protocol/identify_behaviour.hpp"

#include <asio/co_spawn.hpp>
#include <iostream>
#include <map>

namespace libp2p::identify {

namespace {

// Emits on the strand while the swarm lives; tasks run off the strand.
using Ctx = std::shared_ptr<const swarm::SwarmContext>;
using Sink = std::shared_ptr<const Behaviour::EventSink>;

void emit_later(const Ctx& ctx, Sink sink, Event ev) {
  ctx->post([ctx = ctx.get(), sink = std::move(sink), ev = std::move(ev)]() mutable {
    // The candidate is announced before the event is moved into the sink, because afterwards ev
    // can no longer be relied on to hold its address.
    if (auto* r = std::get_if<Received>(&ev); r && r->info.observed_addr)
      ctx->new_external_addr_candidate(*r->info.observed_addr);
    if (*sink) (*sink)(std::move(ev));
  });
}

}  // namespace

Behaviour::Behaviour(BehaviourConfig cfg) : cfg_(cfg) {}
Behaviour::~Behaviour() = default;

std::vector<std::string> Behaviour::inbound_protocols() const {
  return {std::string(kProtocolId), std::string(kPushProtocolId)};
}

void Behaviour::on_inbound_stream(const PeerId& peer, swarm::ConnectionId id, const std::string& protocol,
                                  std::shared_ptr<MuxedStream> stream) {
  auto conn = ctx_->connection(id);
  if (!conn || !ctx_->host()) {
    stream->reset();
    return;
  }
  const bool push = protocol == kPushProtocolId;
  // Everything the task needs is passed as a parameter, since a coroutine keeps its parameters in
  // its own frame, while captures would vanish with the temporary lambda at the end of this
  // statement.
  spawn(ctx_->io_executor(), [](Ctx ctx, std::shared_ptr<Host> host, Sink sink, std::shared_ptr<MuxedStream> s,
                                std::shared_ptr<Connection> conn, PeerId peer, swarm::ConnectionId id,
                                bool push) -> Task<void> {
    if (push) {
      auto info = co_await host->serve_identify_push(std::move(s), conn);
      if (info) emit_later(ctx, sink, Received{peer, id, std::move(*info)});
      else emit_later(ctx, sink, Error{peer, id, info.error()});
    } else {
      auto r = co_await host->serve_identify(std::move(s), conn);
      if (r) emit_later(ctx, sink, Sent{peer, id});
      else emit_later(ctx, sink, Error{peer, id, r.error()});
    }
  }(ctx_->share(), ctx_->host(), event_sink(), std::move(stream), std::move(conn), peer, id, push));
}

void Behaviour::on_swarm_event(const swarm::FromSwarm& ev) {
  using namespace swarm::from_swarm;
  if (auto* e = std::get_if<ConnectionEstablished>(&ev)) {
    auto conn = ctx_->connection(e->connection_id);
    if (!conn) return;
    // Recorded so that listen address changes know whom to push to; removed again on
    // ConnectionClosed.
    connections_[e->connection_id] = e->peer;
    spawn(ctx_->io_executor(), [](Ctx ctx, std::shared_ptr<Host> host, Sink sink, std::shared_ptr<Connection> conn,
                                  swarm::ConnectionId id) -> Task<void> {
      (void)host;
      auto info = co_await conn->identify_info();
      if (info) emit_later(ctx, sink, Received{conn->remote_peer(), id, std::move(*info)});
      else emit_later(ctx, sink, Error{conn->remote_peer(), id, info.error()});
    }(ctx_->share(), ctx_->host(), event_sink(), std::move(conn), e->connection_id));
  } else if (auto* c = std::get_if<ConnectionClosed>(&ev)) {
    connections_.erase(c->connection_id);
  } else if (std::holds_alternative<NewListenAddr>(ev) || std::holds_alternative<ExpiredListenAddr>(ev)) {
    if (!cfg_.push_listen_addr_updates) return;
    for (auto& [id, peer] : connections_) {
      auto conn = ctx_->connection(id);
      // An id the context no longer knows is skipped; its entry stays until ConnectionClosed
      // removes it.
      if (!conn) continue;
      spawn(ctx_->io_executor(), [](Ctx ctx, std::shared_ptr<Host> host, Sink sink,
                                    std::shared_ptr<Connection> conn, swarm::ConnectionId id) -> Task<void> {
        auto r = co_await host->push_identify(conn);
        // Only a push that went through is reported; a failed one produces no event.
        if (r) emit_later(ctx, sink, Pushed{conn->remote_peer(), id, host->local_identify(*conn)});
      }(ctx_->share(), ctx_->host(), event_sink(), std::move(conn), id));
    }
  }
}

}  // namespace libp2p::identify
