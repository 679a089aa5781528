// The synchronous half of DNS for multiaddrs: reading DNS answers (A, AAAA, TXT) with c-ares's
// parsers, picking the "dnsaddr=" entries of TXT records, and reading a hosts file. Nothing here
// does I/O on the network, so the parsers can be fuzzed on their own.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "libp2p/core/error.hpp"
#include "libp2p/core/multiaddr.hpp"

namespace libp2p::dns {

// What one answer may contribute; the rest is dropped.
inline constexpr size_t kMaxAnswerRecords = 64;
// Longest TXT record (all its strings joined) that is considered.
inline constexpr size_t kMaxTxtRecordBytes = 4096;

using Ip4 = std::array<uint8_t, 4>;
using Ip6 = std::array<uint8_t, 16>;
using IpAddress = std::variant<Ip4, Ip6>;

// The addresses of an answer to an A (family 4) or AAAA (family 6) query, in answer order,
// following CNAMEs inside the answer.
Result<std::vector<IpAddress>> parse_address_answer(BytesView answer, int family);
// The records of an answer to a TXT query, each record's strings joined.
Result<std::vector<std::string>> parse_txt_answer(BytesView answer);

// The multiaddrs of "dnsaddr=<multiaddr>" records. With a suffix (the components after the
// /dnsaddr/<host> component of the address being resolved, usually /p2p/<id>) only entries ending
// with that suffix are kept. Records of other kinds and entries that do not parse are skipped.
std::vector<Multiaddr> dnsaddr_entries(const std::vector<std::string>& records,
                                       const std::vector<MultiaddrComponent>& suffix);

// The addresses a hosts file gives `name` (case-insensitive), of the family 4 or 6, in file order.
// A missing or unreadable file gives none.
std::vector<IpAddress> hosts_file_lookup(const std::filesystem::path& file, std::string_view name, int family);
// The same on the file's text (for tests and fuzzing).
std::vector<IpAddress> hosts_text_lookup(std::string_view text, std::string_view name, int family);

// The multiaddr component of an address: /ip4/.. or /ip6/..
MultiaddrComponent ip_component(const IpAddress& ip);

}  // namespace libp2p::dns
