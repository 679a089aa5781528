// Request-response over one protocol: one stream per request. The requester writes the request,
// closes its write side and reads the response to the end of the stream; the responder reads
// the request to the end, hands it to the application with a ResponseChannel, writes the
// answer and closes. Both reads are bounded by the direction's size limit; a message beyond it
// fails that exchange. The timeout covers the whole exchange on the requesting side and, on the
// responding side, reading the request plus the application's answer.
//
// Requests to a peer without a connection wait in that peer's queue, and each one asks the
// swarm to dial the peer (DialOpts::peer_id, default condition). They are sent on the first
// connection established to the peer. A dial failure of kind DialPeerConditionFalse leaves the
// queue alone (another dial to the peer is under way); any other dial failure that names the
// peer fails the whole queue with DialFailure, in order, and every dial failure prints one line
// ("Transport error: [..]", "Dial aborted", ...) through the swarm's printer.
//
// Exchanges beyond max_concurrent_streams on a connection wait for a free slot, in either
// direction: outbound requests unsent, inbound streams unread (up to max_waiting_inbound; more
// are reset). Inbound requests draw on a per-connection and a node-wide byte budget while they
// are read and answered; a stream that the budget cannot take is reset (request_budget.hpp).
//
// With prepare_next_stream, each outbound request also opens the connection's next stream once
// its own is written, before anything is known about the next request: a muxer grants a stream
// more than its initial window only in its answer to the stream's opening, so a request of more
// than that window would otherwise wait a round trip for it. The spare carries nothing until a
// request takes it (the peer sees a stream that is opened and only later negotiated); one left
// unused for spare_stream_idle is reset before the peer's negotiation timeout could end it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "libp2p/protocol/request_budget.hpp"
#include "libp2p/protocol/request_response_event.hpp"
#include "libp2p/swarm/behaviour.hpp"

namespace libp2p::request_response {

enum class ProtocolSupport { Inbound, Outbound, Full };

struct Config {
  std::string protocol;
  ProtocolSupport support = ProtocolSupport::Full;
  std::chrono::milliseconds request_timeout{10000};
  size_t max_concurrent_streams = 100;      // per connection, both directions counted apart
  size_t request_size_limit = 1 << 20;      // 1 MiB
  size_t response_size_limit = 10 << 20;    // 10 MiB
  // What inbound requests may hold (request_budget.hpp): per connection, and for the node.
  size_t connection_request_budget = kConnectionRequestBudget;
  std::shared_ptr<ByteBudget> node_request_budget = shared_request_budget();
  size_t max_waiting_inbound = kMaxWaitingInboundStreams;  // per connection, beyond max_concurrent_streams
  // False: requests never go over a relayed connection (a relay limits what may cross it). A
  // request to a peer reached only through a relay waits for a direct connection (hole
  // punching) and fails with Timeout when none comes within request_timeout.
  bool use_relayed_connections = true;
  // Set, with use_relayed_connections false: a relayed connection is used all the same once it
  // has been established this long without a direct one (the hole punch had its time and
  // failed); a request meanwhile waits for whichever comes first.
  std::optional<std::chrono::milliseconds> relayed_after = std::nullopt;
  bool prepare_next_stream = false;
  std::chrono::milliseconds spare_stream_idle{2000};
  // Set: every inbound request's parts go to a new assembler of this as they are read (on the
  // stream's executor), and the Request carries it instead of the joined bytes.
  std::function<std::shared_ptr<RequestAssembler>()> request_assembler{};
};

// Not final: a node with two request-response protocols gives each its own type, so that both
// can be reached by type in one composition (struct FilePush : RequestResponse {...}).
class Behaviour : public swarm::Behaviour<Event> {
 public:
  explicit Behaviour(Config cfg);
  ~Behaviour() override;

  const Config& config() const;

  // Sends now when connected, else queues and asks for a dial. Call on the swarm's strand.
  OutboundRequestId send_request(const PeerId& peer, Bytes request);
  // Answers an inbound request; gives the bytes back when the channel is no longer open
  // (answered, timed out, connection gone). ResponseSent follows once the answer is written.
  libp2p::expected<void, Bytes> send_response(ResponseChannel channel, Bytes response);

  bool is_connected(const PeerId& peer) const;
  bool is_pending_outbound(const PeerId& peer, OutboundRequestId id) const;
  size_t queued_requests(const PeerId& peer) const;  // waiting for a connection
  // Addresses offered for dials to the peer (when no discovery behaviour supplies them).
  void add_address(const PeerId& peer, Multiaddr addr);
  bool remove_address(const PeerId& peer, const Multiaddr& addr);

  // NetworkBehaviour
  void attach(swarm::SwarmContext& ctx) override;
  std::vector<std::string> inbound_protocols() const override;
  void on_inbound_stream(const PeerId& peer, swarm::ConnectionId id, const std::string& protocol,
                         std::shared_ptr<MuxedStream> stream) override;
  Result<std::vector<Multiaddr>> handle_pending_outbound_connection(swarm::ConnectionId id,
                                                                    const std::optional<PeerId>& peer,
                                                                    const std::vector<Multiaddr>& addresses) override;
  void on_swarm_event(const swarm::FromSwarm& ev) override;
  bool connection_keep_alive(swarm::ConnectionId id) const override;

  struct State;

 private:
  std::shared_ptr<State> st_;
};

}  // namespace libp2p::request_response

namespace libp2p {
using RequestResponse = request_response::Behaviour;
}
