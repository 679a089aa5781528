// Kademlia DHT ("/ipfs/kad/1.0.0") as a swarm behaviour, in server mode: it answers FIND_NODE,
// GET_VALUE, PUT_VALUE, GET_PROVIDERS, ADD_PROVIDER and PING from its routing table and its
// bounded record store, and runs iterative FIND_NODE queries (bootstrap: a lookup of our own id,
// on the first insertion into an empty table and then every Config::bootstrap_interval).
//
// Requests to a peer without a connection wait while the swarm dials it by peer id; the
// behaviour supplies the addresses it knows (routing table and peers learned from answers) to
// dials. A peer that answers one of our requests enters the routing table under the address we
// dialled, or, over a connection it opened, under the addresses other peers gave for it. A
// connected peer that shows it speaks the protocol (it opens a Kademlia stream to us) but is not
// in the table is reported once per connection: RoutablePeer at the address we dialled it on,
// PendingRoutablePeer when its bucket is full, UnroutablePeer over a connection it opened. All
// state is touched on the swarm's strand; stream I/O runs on the swarm's I/O executor and posts
// its outcome back.
//
// A query contacts at most Config::alpha peers at a time and at most kMaxQueryRequests in all.
// Answers name peers and addresses that nobody vouches for, so what a query dials is bounded:
// it dials only the peers it queries, each with at most kMaxQueryDialAddrsPerPeer addresses,
// and its address attempts within kDialBudgetWindow are bounded in all (kMaxQueryDialAddrs) and
// per destination IP (kMaxQueryDialAddrsPerIp); a peer none of whose addresses fits is a
// failed candidate. With Config::public_addresses_only (the internet), addresses that answers
// name in loopback, private, link-local and other special ranges are dropped, except ranges in
// Config::also_public.
#pragma once

#include <asio/steady_timer.hpp>
#include <deque>
#include <mutex>
#include <map>
#include <set>
#include <variant>

#include "libp2p/core/address_scope.hpp"
#include "libp2p/protocol/kad/routing_table.hpp"
#include "libp2p/swarm/behaviour.hpp"

namespace libp2p::kad {

inline constexpr size_t kMaxQueryRequests = 100;
inline constexpr size_t kMaxQueryCandidates = 200;
inline constexpr size_t kMaxKnownPeers = 4096;         // addresses learned from answers
inline constexpr size_t kMaxPendingRequestsPerPeer = 16;
inline constexpr size_t kMaxInboundMessagesPerStream = 64;
inline constexpr size_t kMaxQueryDialAddrsPerPeer = 4;   // addresses one query dial of a peer tries
inline constexpr size_t kMaxQueryDialAddrs = 256;        // query dials' addresses per window, in all
inline constexpr size_t kMaxQueryDialAddrsPerIp = 8;     // the same, per destination IP
inline constexpr std::chrono::seconds kDialBudgetWindow{60};
inline constexpr size_t kMaxSuppliedAddrsPerPeer = 8;    // addresses given to another's dial of a peer

struct Config {
  std::string protocol = kProtocol;
  size_t k = kBucketSize;
  size_t alpha = 3;
  std::chrono::milliseconds request_timeout{10000};
  bool automatic_bootstrap = true;
  std::chrono::milliseconds bootstrap_interval{5 * 60 * 1000};
  // Addresses named by other peers are used only when public (or in `also_public`).
  bool public_addresses_only = false;
  std::vector<IpRange> also_public;
  // When set, the automatic bootstrap waits until the swarm listens on an address it accepts
  // (e.g. QUIC, so that QUIC dials leave from the listening port from the first one on).
  std::function<bool(const Multiaddr&)> bootstrap_once_listening_on;
};

struct QueryId {
  uint64_t value = 0;
  auto operator<=>(const QueryId&) const = default;
};

namespace event {
struct RoutingUpdated {
  PeerId peer;
  bool is_new_peer = false;
  std::vector<Multiaddr> addresses;
  std::optional<PeerId> old_peer;  // the entry that made room for it
};
struct RoutablePeer {  // connected and speaking the protocol, reachable at `address`, not added
  PeerId peer;
  Multiaddr address;
};
struct PendingRoutablePeer {  // its bucket is full: of connected peers, or before it answered
  PeerId peer;
  Multiaddr address;
};
struct UnroutablePeer {  // it answered or speaks the protocol, but no address of it is known
  PeerId peer;
};
struct InboundRequest {
  PeerId peer;
  MessageType request = MessageType::Ping;
};
enum class QueryKind { Bootstrap, GetClosestPeers, FindPeer };
struct OutboundQueryProgressed {
  QueryId id;
  QueryKind kind = QueryKind::Bootstrap;
  Bytes key;
  std::vector<PeerId> peers;  // the closest that answered, closest first
  size_t requests = 0;        // requests sent
  size_t failures = 0;        // requests that failed
  // FindPeer: the peer's addresses once it answered or an answer named it; empty: not found.
  std::vector<Multiaddr> found_addresses;
};
}  // namespace event

using KadEvent = std::variant<event::RoutingUpdated, event::RoutablePeer, event::PendingRoutablePeer,
                              event::UnroutablePeer, event::InboundRequest, event::OutboundQueryProgressed>;
std::ostream& operator<<(std::ostream& os, const QueryId& id);
namespace event {  // where argument-dependent lookup finds it for the variant
std::ostream& operator<<(std::ostream& os, const KadEvent& ev);
}

class KadBehaviour : public swarm::Behaviour<KadEvent> {
 public:
  KadBehaviour(PeerId local, Config cfg = {});
  ~KadBehaviour() override;

  // Adds a peer's address to the routing table (its events follow), e.g. a bootstrap peer.
  RoutingTable::Update add_address(const PeerId& peer, const Multiaddr& addr);
  bool remove_peer(const PeerId& peer);
  // A lookup of our own id; std::nullopt when the routing table is empty.
  std::optional<QueryId> bootstrap();
  std::optional<QueryId> get_closest_peers(const PeerId& target);
  // The iterative lookup of one peer: it ends as soon as the peer answers or an answer names it
  // with an address (found_addresses; later dials of the peer get them too), or when the k
  // closest have answered. std::nullopt when the routing table is empty.
  std::optional<QueryId> find_peer(const PeerId& target);

  const RoutingTable& routing_table() const { return state_->table; }
  RecordStore& store() { return state_->store; }
  const Config& config() const { return cfg_; }

  void attach(swarm::SwarmContext& ctx) override;
  std::vector<std::string> inbound_protocols() const override { return {cfg_.protocol}; }
  void on_inbound_stream(const PeerId& peer, swarm::ConnectionId id, const std::string& protocol,
                         std::shared_ptr<MuxedStream> stream) override;
  Result<std::vector<Multiaddr>> handle_pending_outbound_connection(swarm::ConnectionId id,
                                                                    const std::optional<PeerId>& peer,
                                                                    const std::vector<Multiaddr>& addresses) override;
  void on_swarm_event(const swarm::FromSwarm& ev) override;
  bool connection_keep_alive(swarm::ConnectionId id) const override;

  // What the server answers to `request` from `from`; std::nullopt: no answer is sent (ADD_PROVIDER)
  // or the request is refused (the stream is reset). Public for tests.
  struct Answer {
    std::optional<Message> response;
    bool refuse = false;
  };
  Answer answer(const PeerId& from, const Message& request);

 private:
  struct Candidate {
    PeerId peer;
    Key distance;
    enum class State { Waiting, InFlight, Succeeded, Failed } state = State::Waiting;
  };
  struct Query {
    QueryId id;
    event::QueryKind kind;
    Bytes key;
    Key target;
    std::vector<Candidate> candidates;  // by distance
    size_t in_flight = 0, requests = 0, failures = 0;
  };
  using Callback = std::function<void(Result<Message>, std::optional<Multiaddr> dialled)>;
  struct PendingRequest {
    Message request;
    Callback done;
  };
  // What I/O tasks share with the behaviour: the table and store under a lock (the server task
  // reads them off the strand), the liveness of the behaviour.
  struct State {
    explicit State(PeerId local, size_t k) : table(std::move(local), k) {}
    std::mutex mu;
    RoutingTable table;
    RecordStore store;
  };

  std::optional<QueryId> start_query(event::QueryKind kind, Bytes key);
  void step(uint64_t qid);
  void finish(std::map<uint64_t, Query>::iterator it, std::vector<Multiaddr> found);
  std::vector<Multiaddr> addresses_of(const PeerId& peer) const;  // table's first, then learned
  void on_query_answer(uint64_t qid, const PeerId& peer, Result<Message> r, std::optional<Multiaddr> dialled);
  // Without a connection the request waits for a dial: of `dial_addresses` alone when given,
  // else of the addresses the behaviours supply.
  void send_request(const PeerId& peer, Message m, Callback done,
                    std::optional<std::vector<Multiaddr>> dial_addresses = std::nullopt);
  void start_request(const PeerId& peer, swarm::ConnectionId cid, Message m, Callback done);
  void learn(const PeerId& peer, const std::vector<Multiaddr>& addrs);
  // The addresses of `p` that answers name and that may be dialled.
  std::vector<Multiaddr> usable_addresses(const KadPeer& p) const;
  // What a query dials for `peer`: its known addresses that the host can dial and that fit the
  // dial budget (which they are then charged to), at most kMaxQueryDialAddrsPerPeer.
  std::vector<Multiaddr> query_dial_addresses(const PeerId& peer);
  void routing_event(const PeerId& peer, const Multiaddr& addr, RoutingTable::Update u);
  // The peer opened a Kademlia stream on `cid`: reported once per connection unless in the table.
  void report_speaker(const PeerId& peer, swarm::ConnectionId cid);
  void report(KadEvent ev);  // emitted at once, or on attach when it happens before
  void schedule_bootstrap();

  static Answer answer_from(State& st, size_t k, const PeerId& from, const Message& request);
  static Task<void> run_server(std::shared_ptr<MuxedStream> stream, PeerId peer, std::shared_ptr<State> st, size_t k,
                               std::shared_ptr<const swarm::SwarmContext> ctx,
                               std::shared_ptr<const EventSink> sink);
  static Task<void> run_request(std::shared_ptr<Connection> conn, std::string protocol, Message m,
                                std::chrono::milliseconds timeout, std::weak_ptr<bool> alive,
                                std::shared_ptr<const swarm::SwarmContext> ctx, std::function<void(Result<Message>)> done);
  static Task<void> run_bootstrap_timer(std::shared_ptr<asio::steady_timer> timer, std::chrono::milliseconds every,
                                        std::weak_ptr<bool> alive, KadBehaviour* self);

  PeerId local_;
  Config cfg_;
  std::shared_ptr<State> state_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::map<uint64_t, Query> queries_;
  uint64_t next_query_ = 1;
  std::map<PeerId, std::vector<PendingRequest>> waiting_for_dial_;
  std::map<PeerId, std::vector<Multiaddr>> known_;  // learned from answers, for dials
  std::map<swarm::ConnectionId, size_t> busy_;       // requests in flight per connection
  std::map<swarm::ConnectionId, Multiaddr> dialled_; // our outbound connections' addresses
  std::set<swarm::ConnectionId> speakers_reported_;  // connections whose peer report_speaker named
  struct DialCharge {
    std::chrono::steady_clock::time_point at;
    Bytes ip;  // empty: an address without one (a DNS name)
  };
  std::deque<DialCharge> dial_charges_;  // within kDialBudgetWindow, oldest first
  std::shared_ptr<asio::steady_timer> timer_;
  bool bootstrap_scheduled_ = false;
  bool bootstrap_on_attach_ = false;  // due once attached and listening as configured
  bool listening_ = false;            // Config::bootstrap_once_listening_on held for a listen address
  std::vector<KadEvent> before_attach_;  // routing events of the set-up (bounded by the table)
};

}  // namespace libp2p::kad
