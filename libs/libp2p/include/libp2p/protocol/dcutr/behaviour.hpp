// DCUtR ("/libp2p/dcutr"): turning a relayed connection into a direct one by a synchronised
// simultaneous dial. Of the two ends of a relayed connection, the one that accepted it (B)
// starts; the one that dialled through the relay (A) answers.
//
//   B: open the stream, send CONNECT (our addresses), time it; read A's CONNECT; the round trip
//      is the relay's RTT; send SYNC; wait RTT/2; dial A's addresses, answering the connection
//      set-up as its listener (A is the client of a TCP simultaneous open).
//   A: read CONNECT; answer CONNECT (our addresses); read SYNC; dial B's addresses at once.
//
// A punch ends when a direct connection to the peer is established (success, with its id) or
// when the dial fails; B tries the whole exchange up to kMaxAttempts times. Dials leave from
// the listening ports (the transports reuse them), TCP and QUIC alike. Each punch is reported
// once, as an Event. After a successful punch the relayed connection is closed as soon as no
// stream is open on it (checked every kRelayedCloseCheck), instead of staying until it is idle.
//
// We offer only public addresses: loopback, LAN and link-local ones lead nowhere across the
// internet, and tell strangers about our network (Config::also_public adds ranges). A peer names
// the addresses we dial, so a punch is no way to aim us at another host: of a CONNECT's
// addresses only public ones are dialled (address_scope.hpp), only those on the IP of its first
// such address (one IP per IP version: a peer's observed addresses show its one public IP), at
// most kMaxPunchAddrs of them; and a peer gets at most kMaxPunchesPerPeer dialling rounds, all
// peers together kMaxPunches, per kPunchWindow.
#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <ostream>

#include "libp2p/core/address_scope.hpp"
#include "libp2p/protocol/dcutr/message.hpp"
#include "libp2p/swarm/behaviour.hpp"

namespace libp2p::dcutr {

inline constexpr int kMaxAttempts = 3;
inline constexpr size_t kMaxObservedCandidates = 16;
inline constexpr std::chrono::milliseconds kRelayedCloseCheck{500};
inline constexpr size_t kMaxPunchAddrs = 4;
inline constexpr size_t kMaxPunchesPerPeer = 6;  // two punches of kMaxAttempts rounds
inline constexpr size_t kMaxPunches = 64;
inline constexpr std::chrono::minutes kPunchWindow{10};

struct Event {
  PeerId remote_peer_id;
  Result<swarm::ConnectionId> result;  // the direct connection, or why there is none
};
std::ostream& operator<<(std::ostream& os, const Event& e);
// Event { remote_peer_id: PeerId(".."), result: Ok(ConnectionId(4)) } / Err(Error { .. })

struct Config {
  std::chrono::milliseconds exchange_timeout{10000};
  std::vector<IpRange> also_public;  // ranges whose addresses count as public (a test lab, loopback tests)
};

// Of the addresses a peer offered, those a punch dials (rules above), in the order offered.
std::vector<Multiaddr> punch_targets(const std::vector<Multiaddr>& offered, std::span<const IpRange> also_public);

class Behaviour : public swarm::Behaviour<Event> {
 public:
  explicit Behaviour(Config cfg = {});
  ~Behaviour() override;
  std::vector<std::string> inbound_protocols() const override { return {kProtocol}; }
  void on_inbound_stream(const PeerId& peer, swarm::ConnectionId id, const std::string& protocol,
                         std::shared_ptr<MuxedStream> stream) override;
  void on_swarm_event(const swarm::FromSwarm& ev) override;

  // The addresses we offer in CONNECT: external and observed ones, then listen addresses,
  // only public ones (Config::also_public counts too), none relayed. Strand only.
  std::vector<Multiaddr> own_addresses() const;

  struct Punch;

 private:
  void start_exchange(const PeerId& peer, swarm::ConnectionId relayed);
  void exchange_done(const PeerId& peer, Result<std::vector<Multiaddr>> remote, Role role);
  void finish(const PeerId& peer, Result<swarm::ConnectionId> result);

  // Whether the peer may have one more dialling round now; counts it when it may.
  bool take_round(const PeerId& peer);

  Config cfg_;
  std::map<PeerId, std::shared_ptr<Punch>> punches_;
  std::map<PeerId, std::deque<std::chrono::steady_clock::time_point>> rounds_;  // within kPunchWindow
  std::deque<std::chrono::steady_clock::time_point> all_rounds_;
  std::vector<Multiaddr> observed_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace libp2p::dcutr
