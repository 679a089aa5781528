// What the "internet" network mode reaches out to: the DHT's bootstrap peers and the DNS
// upstream. By default the four public bootstrap peers under the public bootstrap service's
// dnsaddr address, resolved through Google Public DNS. Two settings meant for tests replace them
// (documented in the README), so that tests only ever reach peers and servers of their own lab:
//   DROPNOTE_TEST_BOOTSTRAP     comma-separated multiaddrs ending in /p2p/<id>
//   DROPNOTE_TEST_DNS_UPSTREAM  comma-separated "ip[:port]" / "[ip6][:port]" DNS servers
// and three let a lab's reachability tests run in seconds on the lab's reserved addresses:
//   DROPNOTE_TEST_AUTONAT_FIRST_PROBE_MS  the wait before the first reachability test (120 s)
//   DROPNOTE_TEST_AUTONAT_INTERVAL_MS     the wait between tests (120 s)
//   DROPNOTE_TEST_PUBLIC_RANGES           comma-separated IP ranges ("198.18.0.0/15") whose
//                                         addresses count as public, which reserved ones do not
// and one lets a lab see the DHT's periodic bootstrap (which reconnects to the peers it knows,
// relays among them) without waiting minutes:
//   DROPNOTE_TEST_KAD_BOOTSTRAP_MS        the wait between Kademlia bootstraps (5 min)
#pragma once

#include <chrono>
#include <optional>
#include <vector>

#include "libp2p/core/multiaddr.hpp"
#include "libp2p/dns/resolver.hpp"
#include "libp2p/protocol/autonat/client.hpp"

namespace dropnote {

struct BootstrapPeer {
  libp2p::PeerId peer;
  libp2p::Multiaddr address;
};

struct InternetSettings {
  std::vector<BootstrapPeer> bootstrap;
  libp2p::dns::ResolverConfig dns;
  libp2p::autonat::ClientConfig autonat;  // at most 10 candidates, a test 120 s after set-up and every 120 s
  std::optional<std::chrono::milliseconds> kad_bootstrap_interval;  // Kademlia's own (5 min) unless a test sets it
};

inline constexpr const char* kTestBootstrapVariable = "DROPNOTE_TEST_BOOTSTRAP";
inline constexpr const char* kTestDnsUpstreamVariable = "DROPNOTE_TEST_DNS_UPSTREAM";
inline constexpr const char* kTestAutonatFirstProbeVariable = "DROPNOTE_TEST_AUTONAT_FIRST_PROBE_MS";
inline constexpr const char* kTestAutonatIntervalVariable = "DROPNOTE_TEST_AUTONAT_INTERVAL_MS";
inline constexpr const char* kTestPublicRangesVariable = "DROPNOTE_TEST_PUBLIC_RANGES";
inline constexpr const char* kTestKadBootstrapVariable = "DROPNOTE_TEST_KAD_BOOTSTRAP_MS";

// The public bootstrap peers and DNS upstream.
InternetSettings public_internet_settings();
// The public settings with the test settings applied; a test setting that does not parse is an
// error (a test must never fall back to the public peers).
libp2p::Result<InternetSettings> internet_settings_from_environment();
// One test setting's text as bootstrap peers.
libp2p::Result<std::vector<BootstrapPeer>> parse_bootstrap_peers(std::string_view text);

}  // namespace dropnote
