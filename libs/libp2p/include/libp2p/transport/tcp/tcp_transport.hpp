// The TCP transport: /ip4|ip6/<addr>/tcp/<port> listeners and dials, each connection upgraded with
// Noise and Yamux (muxer/yamux/upgrade.hpp) under the host's set-up deadline. With port reuse a
// dial binds to the port of one of this transport's listeners, so the remote observes our
// listening address.
#pragma once

#include "libp2p/muxer/yamux/yamux.hpp"
#include "libp2p/transport/tcp/tcp.hpp"
#include "libp2p/transport/transport.hpp"

namespace libp2p::tcp {

struct TransportConfig {
  TcpConfig tcp;
  yamux::Config yamux;
};

// The factory a host is given; the host's default transport list is this one alone.
TransportFactory transport(TransportConfig cfg = {});

}  // namespace libp2p::tcp
