// The AutoNAT v2 client as a swarm behaviour: it asks connected servers (peers whose identify
// lists "/libp2p/autonat/2/dial-request") to dial one of up to ClientConfig::max_candidates of our
// addresses back, answers the servers' dial-backs on "/libp2p/autonat/2/dial-back" when they carry
// the nonce of a test in flight, and pays a server's dial-data request (amplification protection)
// up to ClientConfig::max_dial_data_bytes. Each finished test is one ClientEvent; an address a
// server reached becomes a confirmed external address of the swarm, and a confirmed address a
// server could not reach expires.
//
// Candidates, in the order tested: addresses never tested, then confirmed ones, then those no
// server reached, the least tested first; then addresses peers observed us at (identify; also
// with the observed IP and our listen port, for connections that did not leave from it), most
// often seen first, then our listen addresses. Only public addresses qualify (libp2p/core/address_scope.hpp); relayed ones
// never do.
//
// The first test runs ClientConfig::first_probe_delay after the behaviour is attached, then one
// every ClientConfig::probe_interval, each to the next server (in turn) without a test in flight.
// So that every test of the schedule finds a server, the behaviour keeps one server connection
// open (its first), and remembers the servers it met (up to kMaxKnownServers, with the address
// it dialled them on or at most kMaxServerAddrs public addresses they announce): a test that
// finds no server connected dials the next remembered one, and runs once it is identified.
// State lives on the swarm's strand; stream I/O runs on the I/O executor and posts its outcome.
#pragma once

#include <asio/steady_timer.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "libp2p/core/address_scope.hpp"
#include "libp2p/protocol/autonat/message.hpp"
#include "libp2p/swarm/behaviour.hpp"

namespace libp2p::autonat {

inline constexpr size_t kMaxKeptCandidates = 64;  // addresses remembered for testing
inline constexpr size_t kMaxKnownServers = 16;    // servers remembered for later tests
inline constexpr size_t kMaxServerAddrs = 4;      // addresses remembered per server

struct ClientConfig {
  size_t max_candidates = kMaxDialRequestAddrs;
  std::chrono::milliseconds first_probe_delay{120000};
  std::chrono::milliseconds probe_interval{120000};
  // A test that has not finished by then fails (a server may take its time to dial).
  std::chrono::milliseconds probe_timeout{45000};
  uint64_t max_dial_data_bytes = kMaxDialDataBytes;
  std::vector<IpRange> also_public;  // ranges that count as public (a test lab)
};

// One finished test: the address the server chose (the first candidate when it chose none),
// the dial data we paid, the server, and whether the server reached us at that address.
struct ClientEvent {
  Multiaddr tested_addr;
  uint64_t bytes_sent = 0;
  PeerId server;
  Result<void> result;
};
std::ostream& operator<<(std::ostream& os, const ClientEvent& e);

// An observed address with its IP kept and its port replaced by that of `listen`, when both are
// the same kind of address (IP, then TCP or UDP, then the same protocols) and the ports differ.
std::optional<Multiaddr> translate_observed(const Multiaddr& observed, const Multiaddr& listen);

class ClientBehaviour final : public swarm::Behaviour<ClientEvent> {
 public:
  explicit ClientBehaviour(ClientConfig cfg = {});
  ~ClientBehaviour() override;

  void attach(swarm::SwarmContext& ctx) override;
  std::vector<std::string> inbound_protocols() const override { return {kDialBackProtocol}; }
  void on_inbound_stream(const PeerId& peer, swarm::ConnectionId id, const std::string& protocol,
                         std::shared_ptr<MuxedStream> stream) override;
  void on_swarm_event(const swarm::FromSwarm& ev) override;
  bool connection_keep_alive(swarm::ConnectionId id) const override;

  // Starts one test now; false when there is no candidate or no free server.
  bool probe();
  // What the next test would ask for, in order (at most max_candidates).
  std::vector<Multiaddr> candidates() const;
  std::vector<PeerId> servers() const;
  const ClientConfig& config() const { return cfg_; }

  // What a test found, before it becomes an event. Public for the stream task.
  struct Outcome {
    std::optional<size_t> addr_idx;
    uint64_t bytes_sent = 0;
    Result<void> result;
  };

 private:
  struct Candidate {
    Multiaddr addr;
    size_t seen = 0;       // times observed by peers
    bool listen = false;   // one of our listen addresses
    bool confirmed = false;
    size_t tests = 0;      // tests in which a server chose it
    uint64_t first = 0;    // arrival order, for ties
  };
  // Nonces of tests in flight; the dial-back task marks the one it was sent (off the strand).
  struct Nonces {
    std::mutex mu;
    std::map<uint64_t, bool> dialled_back;
  };

  void add_candidate(const Multiaddr& a, bool listen);
  void server_identified(const PeerId& peer, swarm::ConnectionId id, std::vector<Multiaddr> addrs);
  bool dial_known_server();
  void finish(const PeerId& server, swarm::ConnectionId cid, uint64_t nonce, std::vector<Multiaddr> asked, Outcome o);
  static Task<void> run_timer(std::shared_ptr<asio::steady_timer> timer, ClientConfig cfg, std::weak_ptr<bool> alive,
                              ClientBehaviour* self);

  ClientConfig cfg_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::shared_ptr<Nonces> nonces_ = std::make_shared<Nonces>();
  std::shared_ptr<asio::steady_timer> timer_;
  std::map<Bytes, Candidate> candidates_;  // by the address's bytes
  std::vector<Multiaddr> listen_addrs_;     // all of them, public or not (for translation)
  uint64_t arrivals_ = 0;
  std::map<PeerId, std::set<swarm::ConnectionId>> servers_;  // with their direct connections
  std::map<swarm::ConnectionId, PeerId> connections_;
  std::set<PeerId> testing_;                 // servers with a test in flight
  std::map<swarm::ConnectionId, size_t> busy_;
  std::optional<PeerId> last_server_;
  std::map<PeerId, std::vector<Multiaddr>> known_servers_;  // how to reach them again
  std::optional<swarm::ConnectionId> kept_;  // the server connection kept open
  std::optional<PeerId> dialling_;           // a server dialled for a test that runs once it is identified
  std::chrono::steady_clock::time_point dialled_at_{};
};

}  // namespace libp2p::autonat

namespace libp2p {
using AutonatClientBehaviour = autonat::ClientBehaviour;
}
