// Events of the identify behaviour.
#pragma once

#include "libp2p/protocol/identify.hpp"
#include "libp2p/swarm/types.hpp"

namespace libp2p::identify {

struct Received {  // the peer's answer to our identify request, or a push from it
  PeerId peer;
  swarm::ConnectionId connection_id;
  IdentifyInfo info;
};
struct Sent {  // we answered the peer's identify request
  PeerId peer;
  swarm::ConnectionId connection_id;
};
struct Pushed {  // we pushed our changed information to the peer
  PeerId peer;
  swarm::ConnectionId connection_id;
  IdentifyInfo info;
};
struct Error {  // identify with the peer failed
  PeerId peer;
  swarm::ConnectionId connection_id;
  libp2p::Error error;
};
using Event = std::variant<Received, Sent, Pushed, Error>;

std::ostream& operator<<(std::ostream& os, const Received& e);
std::ostream& operator<<(std::ostream& os, const Sent& e);
std::ostream& operator<<(std::ostream& os, const Pushed& e);
std::ostream& operator<<(std::ostream& os, const Error& e);
std::ostream& operator<<(std::ostream& os, const Event& e);

}  // namespace libp2p::identify

namespace libp2p {
using IdentifyEvent = identify::Event;
}
