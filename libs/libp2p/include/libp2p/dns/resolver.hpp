// DNS for multiaddrs: /dns4, /dns6, /dns and /dnsaddr addresses resolved into /ip4 and /ip6 ones.
//
// The resolver never reads the system's resolver configuration: it asks the upstream servers of
// its ResolverConfig (by default Google Public DNS, two IPv4 and two IPv6 servers, port 53, UDP
// with a retry over TCP when an answer comes truncated) and consults the hosts file first for
// names of /dns4, /dns6 and /dns addresses. Queries run on c-ares, one channel per query, on the
// resolver's own small thread pool, so a slow server never blocks the caller's executor.
//
// /dnsaddr/<host> resolves through the TXT records of _dnsaddr.<host> ("dnsaddr=<multiaddr>"),
// recursively up to kMaxDnsaddrDepth levels and kMaxLookups queries per address; the components
// after /dnsaddr/<host> (normally /p2p/<id>) keep only the entries that end with them.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/thread_pool.hpp>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "libp2p/core/cancel.hpp"
#include "libp2p/core/stream.hpp"
#include "libp2p/dns/answer.hpp"

namespace libp2p::dns {

inline constexpr size_t kMaxDnsaddrDepth = 8;
inline constexpr size_t kMaxLookups = 32;
inline constexpr size_t kMaxResolvedAddresses = 64;

struct Server {
  std::string ip;  // an IPv4 or IPv6 literal
  uint16_t port = 53;
  bool operator==(const Server&) const = default;
};

// Google Public DNS: 8.8.8.8, 8.8.4.4, 2001:4860:4860::8888, 2001:4860:4860::8844, port 53.
std::vector<Server> public_upstream();

// "ip[:port]" or "[ip6][:port]" items separated by commas, e.g. "198.18.0.2:53,[2001:2::2]:53".
Result<std::vector<Server>> parse_upstream(std::string_view text);

struct ResolverConfig {
  std::vector<Server> upstream = public_upstream();
  std::filesystem::path hosts_file = "/etc/hosts";
  std::chrono::milliseconds timeout{2000};  // per try and server
  int tries = 2;
};

// True when the address starts with /dns, /dns4, /dns6 or /dnsaddr.
bool is_dns_address(const Multiaddr& addr);

class Resolver {
 public:
  explicit Resolver(ResolverConfig cfg, size_t threads = 2);
  ~Resolver();  // gives up running queries and waits for their threads
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;

  const ResolverConfig& config() const { return *cfg_; }

  // The addresses of `name` (family 4 or 6): the hosts file's when it has any, else the upstream's.
  Task<Result<std::vector<IpAddress>>> lookup_ip(std::string name, int family, std::shared_ptr<CancelToken> cancel = {});
  Task<Result<std::vector<std::string>>> lookup_txt(std::string name, std::shared_ptr<CancelToken> cancel = {});

  // The addresses `addr` stands for, in resolution order; an address without a DNS component as
  // itself. Fails only when nothing resolved (with the first lookup's error).
  Task<Result<std::vector<Multiaddr>>> resolve(Multiaddr addr, std::shared_ptr<CancelToken> cancel = {});

 private:
  Task<Result<Bytes>> query(std::string name, int type, std::shared_ptr<CancelToken> cancel);

  std::shared_ptr<const ResolverConfig> cfg_;
  std::shared_ptr<std::atomic<bool>> stopping_;
  asio::thread_pool pool_;
};

}  // namespace libp2p::dns
