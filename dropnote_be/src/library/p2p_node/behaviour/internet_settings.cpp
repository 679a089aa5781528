/*
 * Builds the settings the node uses to reach the public network: bootstrap peers, DNS upstream,
 * AutoNAT timing and ranges, and the Kademlia bootstrap interval.
 * internet_settings_from_environment starts from public_internet_settings and lets each test
 * variable that is set replace one value. The first value that does not parse ends the call with
 * its error, so a caller never receives partly applied settings.
 */
#include "library/p2p_node/behaviour/internet_settings.hpp"

#include "libp2p/core/codec.hpp"

#include <charconv>
#include <cstdlib>
#include <string>

namespace dropnote {

namespace {
// The public bootstrap service and the ids of its four peers (RSA keys).
constexpr const char* kPublicBootstrapAddress = "/dnsaddr/bootstrap.libp2p.io";
constexpr const char* kPublicBootstrapPeers[] = {
    "QmNnooDu7bfjPFoTZYxMNLWUQJyrVwtbZg5gBMjTezGAJN",
    "QmQCU2EcMqAqQPR2i9bChDtGNJchTbq5TbXJJ16u19uLTa",
    "QmbLHAnMoJPWSCR5Zhtx6BHJX9KiKNN6tpvbUcqanj75Nb",
    "QmcZf59bWwK5XFi76CZX8cbJ4BhTzzA3gU1ZjYZcYW3dwt",
};

// Accepts a whole decimal number from 1 to 86400000, which is 24 hours. The end pointer must reach
// the end of the text, so `1500` gives 1500 ms while `1500ms`, ` 1500`, `-5`, empty text and an
// overflowing number are refused. The variable's name goes into the error to show which setting
// was wrong.
libp2p::Result<std::chrono::milliseconds> parse_millis(const char* name, std::string_view text) {
  std::uint64_t ms = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
  if (ec != std::errc{} || end != text.data() + text.size() || ms == 0 || ms > 24ull * 3600 * 1000)
    return libp2p::fail(libp2p::Errc::InvalidArgument, std::string(name) + " is not a number of milliseconds: " + std::string(text));
  return std::chrono::milliseconds(ms);
}
}  // namespace

// The parse results are dereferenced unchecked, so the constants above must remain valid. All the
// peers share one address and differ only in their id.
InternetSettings public_internet_settings() {
  InternetSettings s;
  auto address = *libp2p::Multiaddr::from_string(kPublicBootstrapAddress);
  for (const char* id : kPublicBootstrapPeers) s.bootstrap.push_back({*libp2p::PeerId::from_string(id), address});
  s.dns.upstream = libp2p::dns::public_upstream();
  return s;
}

libp2p::Result<std::vector<BootstrapPeer>> parse_bootstrap_peers(std::string_view text) {
  std::vector<BootstrapPeer> out;
  for (auto item : libp2p::comma_separated_items(text)) {
    auto addr = libp2p::Multiaddr::from_string(item);
    if (!addr) return libp2p::unexpected(addr.error());
    auto peer = addr->peer_id();
    if (!peer) return libp2p::fail(libp2p::Errc::InvalidArgument, "bootstrap address without /p2p/<id>: " + std::string(item));
    out.push_back({*peer, addr->without_peer_id()});
  }
  if (out.empty()) return libp2p::fail(libp2p::Errc::InvalidArgument, "no bootstrap peer given");
  return out;
}

libp2p::Result<InternetSettings> internet_settings_from_environment() {
  auto s = public_internet_settings();
  // Replaces the public peers instead of adding to them, so a test network does not also contact
  // those. A variable that is set but empty still counts as set and is parsed.
  if (const char* v = std::getenv(kTestBootstrapVariable)) {
    auto peers = parse_bootstrap_peers(v);
    if (!peers) return libp2p::unexpected(peers.error());
    s.bootstrap = std::move(*peers);
  }
  if (const char* v = std::getenv(kTestDnsUpstreamVariable)) {
    auto servers = libp2p::dns::parse_upstream(v);
    if (!servers) return libp2p::unexpected(servers.error());
    s.dns.upstream = std::move(*servers);
  }
  if (const char* v = std::getenv(kTestAutonatFirstProbeVariable)) {
    auto ms = parse_millis(kTestAutonatFirstProbeVariable, v);
    if (!ms) return libp2p::unexpected(ms.error());
    s.autonat.first_probe_delay = *ms;
  }
  if (const char* v = std::getenv(kTestAutonatIntervalVariable)) {
    auto ms = parse_millis(kTestAutonatIntervalVariable, v);
    if (!ms) return libp2p::unexpected(ms.error());
    s.autonat.probe_interval = *ms;
  }
  if (const char* v = std::getenv(kTestPublicRangesVariable)) {
    auto ranges = libp2p::parse_ip_ranges(v);
    if (!ranges) return libp2p::unexpected(ranges.error());
    s.autonat.also_public = std::move(*ranges);
  }
  if (const char* v = std::getenv(kTestKadBootstrapVariable)) {
    auto ms = parse_millis(kTestKadBootstrapVariable, v);
    if (!ms) return libp2p::unexpected(ms.error());
    s.kad_bootstrap_interval = *ms;
  }
  return s;
}

}  // namespace dropnote
