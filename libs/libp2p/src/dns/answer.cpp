/*
 * Decodes raw DNS answers with c-ares into IP addresses or TXT strings, picks multiaddrs out of
 * such strings, and looks names up in hosts-format text. An answer without matching data gives an
 * empty list, while a malformed one gives an error. Record counts are capped in both the DNS and
 * the hosts lookups, so oversized input yields a shortened result. The functions keep no state
 * between calls.
 */
#include "libp2p/dns/answer.hpp"

#include <ares.h>
#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <sstream>

namespace libp2p::dns {

namespace {

Error ares_error(int status) { return Error{Errc::Malformed, std::string("DNS answer: ") + ares_strerror(status)}; }

// The casts matter: tolower is undefined for negative values, which a plain char above 0x7F can
// have.
bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// Removes one trailing dot, so "host." and "host" compare equal.
std::string_view strip_dot(std::string_view s) {
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return s;
}

}  // namespace

Result<std::vector<IpAddress>> parse_address_answer(BytesView answer, int family) {
  if (answer.size() > 65535) return fail(Errc::Oversized, "DNS answer");
  std::vector<IpAddress> out;
  // In and out parameter: c-ares takes the capacity of the array here and returns the number of
  // entries it filled.
  int n = static_cast<int>(kMaxAnswerRecords);
  if (family == 4) {
    std::vector<ares_addrttl> ttls(kMaxAnswerRecords);
    int st = ares_parse_a_reply(answer.data(), static_cast<int>(answer.size()), nullptr, ttls.data(), &n);
    if (st == ARES_ENODATA) return out;
    if (st != ARES_SUCCESS) return libp2p::unexpected<Error>(ares_error(st));
    for (int i = 0; i < n; ++i) {
      Ip4 ip;
      // The address is already in network order, so its bytes are copied unchanged.
      std::memcpy(ip.data(), &ttls[i].ipaddr, 4);
      out.emplace_back(ip);
    }
  } else if (family == 6) {
    std::vector<ares_addr6ttl> ttls(kMaxAnswerRecords);
    int st = ares_parse_aaaa_reply(answer.data(), static_cast<int>(answer.size()), nullptr, ttls.data(), &n);
    if (st == ARES_ENODATA) return out;
    if (st != ARES_SUCCESS) return libp2p::unexpected<Error>(ares_error(st));
    for (int i = 0; i < n; ++i) {
      Ip6 ip;
      std::memcpy(ip.data(), &ttls[i].ip6addr, 16);
      out.emplace_back(ip);
    }
  } else {
    return fail(Errc::InvalidArgument, "address family");
  }
  return out;
}

// Joins the chunks of each TXT record into one string, since a single chunk holds at most 255
// bytes. Records that end up empty or exceed the size cap are left out.
Result<std::vector<std::string>> parse_txt_answer(BytesView answer) {
  if (answer.size() > 65535) return fail(Errc::Oversized, "DNS answer");
  ares_txt_ext* txt = nullptr;
  int st = ares_parse_txt_reply_ext(answer.data(), static_cast<int>(answer.size()), &txt);
  std::vector<std::string> out;
  if (st == ARES_ENODATA) return out;
  if (st != ARES_SUCCESS) return libp2p::unexpected<Error>(ares_error(st));
  bool skipping = false;  // the current record grew too long
  for (ares_txt_ext* t = txt; t; t = t->next) {
    if (t->record_start || out.empty()) {
      // Leaves the loop rather than returning, so the c-ares list is still freed below.
      if (out.size() == kMaxAnswerRecords) break;
      out.emplace_back();
      skipping = false;
    }
    if (skipping) continue;
    // An overlong record is emptied and its remaining chunks are skipped until the next record
    // starts. The empty slot still counts toward the record cap and is erased at the end.
    if (out.back().size() + t->length > kMaxTxtRecordBytes) {
      out.back().clear();
      skipping = true;
      continue;
    }
    out.back().append(reinterpret_cast<const char*>(t->txt), t->length);
  }
  ares_free_data(txt);
  std::erase_if(out, [](const std::string& s) { return s.empty(); });
  return out;
}

std::vector<Multiaddr> dnsaddr_entries(const std::vector<std::string>& records,
                                       const std::vector<MultiaddrComponent>& suffix) {
  constexpr std::string_view kPrefix = "dnsaddr=";
  std::vector<Multiaddr> out;
  for (const auto& r : records) {
    if (!r.starts_with(kPrefix)) continue;
    auto addr = Multiaddr::from_string(std::string_view(r).substr(kPrefix.size()));
    if (!addr) continue;
    const auto& c = addr->components();
    // Keeps only addresses ending in the wanted components; an empty suffix accepts every address.
    // The size test comes first so the iterator cannot move before the beginning.
    if (c.size() < suffix.size() || !std::equal(suffix.begin(), suffix.end(), c.end() - suffix.size())) continue;
    out.push_back(std::move(*addr));
  }
  return out;
}

// Each line is an IP followed by host names, and any of them may match, ignoring case. Results
// keep the order of the text, and a family other than 4 or 6 finds nothing.
std::vector<IpAddress> hosts_text_lookup(std::string_view text, std::string_view name, int family) {
  std::vector<IpAddress> out;
  name = strip_dot(name);
  std::istringstream in{std::string(text)};
  std::string line;
  while (std::getline(in, line) && out.size() < kMaxAnswerRecords) {
    // Cuts off comments first, so names behind a '#' never match.
    if (auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    std::istringstream fields(line);
    std::string ip, host;
    if (!(fields >> ip)) continue;
    bool match = false;
    while (fields >> host)
      if (iequal(strip_dot(host), name)) match = true;
    if (!match) continue;
    if (family == 4) {
      Ip4 a;
      if (inet_pton(AF_INET, ip.c_str(), a.data()) == 1) out.emplace_back(a);
    } else if (family == 6) {
      Ip6 a;
      // Addresses with a zone, such as fe80::1%eth0, are skipped because Ip6 holds just the 16
      // address bytes.
      if (ip.find('%') == std::string::npos && inet_pton(AF_INET6, ip.c_str(), a.data()) == 1) out.emplace_back(a);
    }
  }
  return out;
}

// A file that cannot be opened counts as having no entries.
std::vector<IpAddress> hosts_file_lookup(const std::filesystem::path& file, std::string_view name, int family) {
  std::ifstream in(file);
  if (!in) return {};
  std::string text;
  // Hosts files are small; a huge one is read only as far as this.
  constexpr size_t kMaxHostsFileBytes = 1 << 20;
  text.resize(kMaxHostsFileBytes);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // The read usually hits the end of the file early; trimming to gcount drops the unused zero
  // bytes.
  text.resize(static_cast<size_t>(in.gcount()));
  return hosts_text_lookup(text, name, family);
}

MultiaddrComponent ip_component(const IpAddress& ip) {
  if (auto* v4 = std::get_if<Ip4>(&ip)) return {proto::kIp4, Bytes(v4->begin(), v4->end())};
  const auto& v6 = std::get<Ip6>(ip);
  return {proto::kIp6, Bytes(v6.begin(), v6.end())};
}

}  // namespace libp2p::dns
