// The state shared by the event loop and every task it starts. Each task holds a reference; the
// state lives as long as its last holder. Lock order where two are needed in one task:
// own_contact_id, identity, session_builders, sessions (UpdateIdentity takes them one at a time).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>

#include "library/p2p_node/event_loop/incoming_transfer_slots.hpp"
#include "core/brain/actions.hpp"
#include "core/domain_models/domain_models.hpp"
#include "libp2p/crypto/peer_id.hpp"
#include "libp2p/protocol/identify_event.hpp"
#include "libp2p/protocol/request_response_event.hpp"
#include "library/p2p_node/crypto/shared_session.hpp"
#include "library/p2p_node/event_loop/expiring_map.hpp"
#include "library/p2p_node/event_loop/handle_dropnote_event/received_file.hpp"
#include "library/p2p_node/event_loop/inner_event.hpp"
#include "library/p2p_node/event_loop/outgoing_transfers.hpp"
#include "library/runtime/async_mutex.hpp"
#include "library/runtime/channel.hpp"
#include "library/runtime/shared_locked.hpp"

namespace dropnote {

using libp2p::PeerId;

// A relay through whose circuit the node listens.
struct RelayConnection {
  PeerId relay_peer_id;
  std::uint64_t listener_id = 0;
};

struct DcutrPeerStats {
  std::uint64_t successes = 0;
  std::uint64_t failures = 0;
};

// Exponentially weighted share of failed reachability tests, in 32-bit floats: from the start,
// three failures in a row give 0.275, 0.2991666, 0.3225277 (only the third is above the
// threshold); a success lowers the rate by the factor 29/30.
struct ReachabilityEstimate {
  float smoothing = 1.0f / 30.0f;
  float threshold = 0.3f;
  float failure_rate = 0.25f;

  void record_test(bool succeeded) {
    const float kept = (1.0f - smoothing) * failure_rate;
    failure_rate = succeeded ? kept : kept + smoothing;
  }
  bool above_threshold() const { return failure_rate > threshold; }
};

// The DHT lookups of peers that files wait for (peer_lookup.hpp).
struct PeerLookups {
  std::set<PeerId> running;   // peers being looked up
  bool bootstrapped = false;  // the DHT's first bootstrap has ended
  // Peers mDNS has found and not seen expire: files queued for them later need no new discovery.
  std::set<PeerId> on_local_network;
};

// The identity that signs new sessions.
struct NodeIdentity {
  std::string contact_id;
  ContactKeys keys;
};

struct SessionBuilder;
struct IncomingTransfer;

inline constexpr std::size_t kSessionMapThreshold = 8;
inline constexpr auto kSessionMapLifetime = std::chrono::seconds(1860);
inline constexpr auto kSessionBuilderLifetime = std::chrono::seconds(60);

struct EventLoopShared {
  EventLoopShared(asio::any_io_executor executor, NodeIdentity self, unsigned __int128 start_timestamp,
                  ActionSender brain_sender, InnerEventSender inner_event_sender, std::string output_dir)
      : executor(executor),
        identity(self),
        own_contact_id(self.contact_id),
        start_timestamp(start_timestamp),
        sessions(executor, kSessionMapThreshold, kSessionMapLifetime),
        session_builders(executor, kSessionMapThreshold, kSessionBuilderLifetime),
        incoming_transfers(executor),
        dcutr_stats(executor),
        outgoing_transfers(executor),
        brain_sender(std::move(brain_sender)),
        inner_event_sender(std::move(inner_event_sender)),
        output_dir(std::move(output_dir)) {}

  asio::any_io_executor executor;  // where the loop's tasks run
  runtime::SharedLocked<std::map<PeerId, RelayConnection>> relay_connections;
  // Relays met so far, by their identify answers (relay_policy.hpp).
  runtime::SharedLocked<std::vector<libp2p::identify::Received>> known_relays;
  runtime::SharedLocked<NodeIdentity> identity;
  runtime::SharedLocked<std::string> own_contact_id;
  const unsigned __int128 start_timestamp;  // milliseconds since the Unix epoch
  runtime::Locked<ExpiringMap<PeerId, SharedSecureSession>> sessions;
  runtime::Locked<ExpiringMap<PeerId, std::shared_ptr<SessionBuilder>>> session_builders;
  runtime::Locked<std::map<std::string, std::shared_ptr<IncomingTransfer>>> incoming_transfers;
  const std::shared_ptr<IncomingTransferSlots> incoming_transfer_slots = std::make_shared<IncomingTransferSlots>();
  ConnectionAddresses connection_addresses;  // live connections' remote addresses, kept by the event loop
  runtime::Locked<std::map<PeerId, DcutrPeerStats>> dcutr_stats;
  runtime::SharedLocked<ReachabilityEstimate> reachability;
  runtime::SharedLocked<PeerLookups> peer_lookups;
  runtime::Locked<OutgoingTransfers> outgoing_transfers;
  ActionSender brain_sender;
  InnerEventSender inner_event_sender;
  const std::string output_dir;
  ReservedNames reserved_names;  // names in output_dir that no received file may take; set before sharing
  NameLocks final_steps;         // held by a received file from the search for an earlier copy to its record
  SpareTemporaries spare_temporaries;  // temporaries in output_dir made before a first chunk needs one
};

using SharedState = std::shared_ptr<EventLoopShared>;

enum class SessionPurpose { Sending, Receiving };

// The peer's session, replacing any earlier one.
asio::awaitable<void> store_session(SharedState shared, PeerId peer, SharedSecureSession session);
// Drops the peer's session, so that the next exchange negotiates a new one.
asio::awaitable<void> forget_session(SharedState shared, PeerId peer);

// A usable session for the peer: valid in the map, satisfying the requirement when one is given,
// and within its time limit for the purpose.
asio::awaitable<std::optional<SharedSecureSession>> lookup_session(const SharedState& shared, const PeerId& peer,
                                                                   std::optional<AuthenticationRequirement> requirement,
                                                                   SessionPurpose purpose,
                                                                   const WallClock& clock = system_wall_clock());

}  // namespace dropnote
