// The QUIC transport: /ip4|ip6/<addr>/udp/<port>/quic-v1 listeners and dials. Each listen address
// gets one QuicEndpoint whose socket also carries the dials to peers of its address family, so a
// dial leaves from the listening port (hole punching relies on it); without a listener of that
// family a dial uses a dial-only endpoint on an ephemeral port. The handshake deadline is the
// host's set-up deadline.
#pragma once

#include "libp2p/transport/quic/quic.hpp"
#include "libp2p/transport/transport.hpp"

namespace libp2p::quic {

TransportFactory transport(QuicConfig cfg = {});

}  // namespace libp2p::quic
