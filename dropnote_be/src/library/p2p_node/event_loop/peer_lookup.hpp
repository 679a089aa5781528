// Reaching the peers that files wait for, in internet mode. A dial of a peer with pending files
// that fails (no address known, or none answered) starts the DHT's iterative lookup of that peer
// id, one lookup per peer at a time; so lookups come no more often than the sending attempts of
// the retry schedule. When the lookup finds the peer, its files are offered at once, and the dial
// gets the addresses found, direct and relayed. Once the first bootstrap of the DHT has ended,
// every peer with pending files is offered its files (those queued at start-up among them, and
// those queued later by InitialFilesToSend), and a peer with pending files is offered them again
// whenever a connection to it is established. In local-network mode none of this runs.
#pragma once

#include <set>
#include <vector>

#include "libp2p/core/multiaddr.hpp"
#include "library/p2p_node/event_loop/event_loop_shared.hpp"

namespace dropnote {

// Starts the lookup of the peer when it has pending files and none runs for it.
void spawn_peer_lookup(const SharedState& shared, const PeerId& peer);
// The lookup of the peer ended; `found` holds its addresses, empty when it was not found.
void peer_lookup_done(const SharedState& shared, const PeerId& peer, std::vector<libp2p::Multiaddr> found);
// The DHT's bootstrap ended; the first time, every peer with pending files is offered them.
void dht_bootstrap_done(const SharedState& shared);
// A connection to the peer is up: its pending files, if any, are offered (internet mode).
void spawn_offer_pending_files(const SharedState& shared, const PeerId& peer);
// Whether files queued now for the peer are offered at once rather than at the next occasion:
// after the DHT's first bootstrap, or when mDNS has already found the peer.
bool offers_queued_files_at_once(const SharedState& shared, const PeerId& peer);
// mDNS found the peer, or saw it expire.
void peer_on_local_network(const SharedState& shared, const PeerId& peer, bool present);

}  // namespace dropnote
