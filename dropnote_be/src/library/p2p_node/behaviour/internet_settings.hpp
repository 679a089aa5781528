// What the "internet" network mode reaches out to: the DHT's bootstrap peers and the DNS
// upstream. By default the four public bootstrap peers under the public bootstrap service's
// dnsaddr address, resolved through Google Public DNS. Two settings meant for tests replace them
// (documented in the README), so that tests only ever reach peers and servers of their own lab:
//   DROPNOTE_TEST_BOOTSTRAP     comma-separated multiaddrs ending in /p2p/<id>
//   DROPNOTE_TEST_DNS_UPSTREAM  comma-separated "ip[:port]" / "[ip6][:port]" DNS servers
#pragma once

#include <vector>

#include "libp2p/core/multiaddr.hpp"
#include "libp2p/dns/resolver.hpp"

namespace dropnote {

struct BootstrapPeer {
  libp2p::PeerId peer;
  libp2p::Multiaddr address;
};

struct InternetSettings {
  std::vector<BootstrapPeer> bootstrap;
  libp2p::dns::ResolverConfig dns;
};

inline constexpr const char* kTestBootstrapVariable = "DROPNOTE_TEST_BOOTSTRAP";
inline constexpr const char* kTestDnsUpstreamVariable = "DROPNOTE_TEST_DNS_UPSTREAM";

// The public bootstrap peers and DNS upstream.
InternetSettings public_internet_settings();
// The public settings with the test settings applied; a test setting that does not parse is an
// error (a test must never fall back to the public peers).
libp2p::Result<InternetSettings> internet_settings_from_environment();
// One test setting's text as bootstrap peers.
libp2p::Result<std::vector<BootstrapPeer>> parse_bootstrap_peers(std::string_view text);

}  // namespace dropnote
