// A transport that dials /dns4, /dns6, /dns and /dnsaddr addresses: it resolves them (resolver.hpp)
// and dials the resolved addresses one after another with the transports it wraps, the first
// that gets a connection winning. Every other address, and every listen, goes straight to the
// wrapped transports. A host without this transport cannot dial DNS addresses at all.
#pragma once

#include "libp2p/dns/resolver.hpp"
#include "libp2p/transport/transport.hpp"

namespace libp2p::dns {

// `inner` empty: the TCP transport with its defaults.
TransportFactory transport(ResolverConfig cfg, std::vector<TransportFactory> inner = {});

}  // namespace libp2p::dns
