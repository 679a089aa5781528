// Listening through relays while the node is not reachable from outside: an identify answer from
// a peer that offers the relay hop protocol, received while the share of failed reachability
// tests is above its threshold, makes the node listen on "<relay addr>/p2p/<relay>/p2p-circuit"
// through it, for up to kMaxRelays relays. The relay's address is the one our current
// connection to it was dialled on, else its first advertised address that is neither loopback
// nor link-local, else its first. The count check and the relay's entry are made under one
// write lock (the entry is held with no listener id while the listener starts), so concurrent
// identify answers never add more than kMaxRelays. A relay without an address, with an address
// naming another peer, or whose listener fails to start is logged and left out; the node goes on.
//
// Every relay's identify answer is also remembered (up to kMaxKnownRelays, the oldest dropped
// first; with the address our connection to it was dialled on put first), and each reachability
// test that leaves the share of failures above its threshold runs the same choice for every
// remembered relay: a relay's identify answer comes when a connection to it starts, usually
// long before the tests have failed, and an open connection sends no new one.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "libp2p/core/multiaddr.hpp"
#include "libp2p/protocol/identify_event.hpp"
#include "library/p2p_node/event_loop/event_loop_shared.hpp"

namespace dropnote {

inline constexpr std::size_t kMaxRelays = 10;
inline constexpr std::size_t kMaxKnownRelays = 32;
inline constexpr const char* kRelayHopProtocol = "/libp2p/circuit/relay/0.2.0/hop";
// The listener id of a relay entry whose listener is still starting; the swarm never uses it.
inline constexpr std::uint64_t kListenerStarting = 0;

// The relay address to listen through (rules above); nullopt when there is none at all.
std::optional<libp2p::Multiaddr> choose_relay_address(const std::vector<libp2p::Multiaddr>& advertised,
                                                      const std::optional<libp2p::Multiaddr>& dialled);
// "<addr>/p2p/<relay>/p2p-circuit" (the /p2p part not repeated); an error when `addr` already
// ends in another peer's id.
libp2p::Result<libp2p::Multiaddr> circuit_listen_address(const libp2p::Multiaddr& addr, const libp2p::PeerId& relay);

// Both of the above: what to listen on through `relay`, or why nothing.
libp2p::Result<libp2p::Multiaddr> relay_circuit_address(const libp2p::PeerId& relay,
                                                        const std::vector<libp2p::Multiaddr>& advertised,
                                                        const std::optional<libp2p::Multiaddr>& dialled);

// Starts the listener through `relay` (given its advertised addresses and the connection the
// identify answer came over) and answers its listener id, or why there is none.
using RelayListenStarter = std::function<asio::awaitable<libp2p::Result<std::uint64_t>>(
    libp2p::PeerId relay, std::vector<libp2p::Multiaddr> advertised, std::uint64_t connection_id)>;

// The relay choice for one received identify answer.
asio::awaitable<void> listen_through_relay_if_unreachable(SharedState shared, libp2p::identify::Received received,
                                                          RelayListenStarter start);

// The starter the node uses: a job on the event loop that picks the address and listens.
RelayListenStarter event_loop_relay_starter(SharedState shared);

// Remembers a relay's identify answer (a peer that offers the hop protocol; others are
// ignored), `dialled` (the address our connection to it was dialled on) first among its addresses.
void remember_relay(const SharedState& shared, libp2p::identify::Received received,
                    const std::optional<libp2p::Multiaddr>& dialled);
// The relay choice for every remembered relay, one after another.
asio::awaitable<void> listen_through_known_relays(SharedState shared, RelayListenStarter start);

// An identify answer as the node handles it: remembered when it is a relay's, then the relay choice.
asio::awaitable<void> handle_identify_received(SharedState shared, libp2p::identify::Received received);

}  // namespace dropnote
