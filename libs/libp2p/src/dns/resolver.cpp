/*
 * Turns DNS multiaddrs into dialable ones by running blocking c-ares queries on a private thread
 * pool and awaiting them from coroutines. A resolve works through a queue: address names go to the
 * hosts file and then to A or AAAA queries, while dnsaddr names go to TXT queries whose entries
 * are queued again. Limits on depth, lookups and results bound the work a reply can cause. The
 * configuration and the stop flag are shared with the jobs on the pool, and destruction raises the
 * flag before joining the threads. The parsing of upstream server lists is here too.
 */
#include "libp2p/dns/resolver.hpp"

#include "libp2p/core/codec.hpp"

#include <ares.h>
#include <arpa/inet.h>
#include <poll.h>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <deque>
#include <functional>
#include <mutex>

namespace libp2p::dns {

namespace {

constexpr int kTypeA = 1, kTypeTxt = 16, kTypeAaaa = 28, kClassIn = 1;

// ares_library_init is not something to race on from several pool threads, so the first query does
// it and concurrent ones wait in call_once.
void init_library_once() {
  static std::once_flag once;
  std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
}

// Filled in by on_answer while blocking_query is still on the stack; it lives there, so the
// channel must not outlive it with a query pending.
struct QueryState {
  bool done = false;
  int status = ARES_SUCCESS;
  Bytes answer;
};

void on_answer(void* arg, int status, int /*timeouts*/, unsigned char* abuf, int alen) {
  auto* st = static_cast<QueryState*>(arg);
  st->done = true;
  st->status = status;
  // An error may arrive without a reply buffer, and c-ares owns the buffer it does pass, so the
  // bytes are copied out before the callback returns.
  if (abuf && alen > 0) st->answer.assign(abuf, abuf + alen);
}

// One query on a channel of its own, run to its end on the calling (pool) thread. Polls in short
// slices so that a cancel or the resolver's shutdown is seen quickly.
Result<Bytes> blocking_query(const ResolverConfig& cfg, const std::string& name, int type,
                             const std::atomic<bool>& stopping, const CancelToken* cancel) {
  init_library_once();
  ares_options opts{};
  int mask = 0;
  // NOSEARCH stops c-ares from appending search domains, so the name is asked exactly as given;
  // NOALIASES keeps the HOSTALIASES file out of it.
  opts.flags = ARES_FLAG_NOSEARCH | ARES_FLAG_NOALIASES;
  mask |= ARES_OPT_FLAGS;
  opts.timeout = static_cast<int>(cfg.timeout.count());
  mask |= ARES_OPT_TIMEOUTMS;
  opts.tries = cfg.tries;
  mask |= ARES_OPT_TRIES;
  // Setting servers, domains, lookups and the sort list here keeps c-ares from filling them in
  // from the system's resolver configuration.
  opts.nservers = 0;
  opts.servers = nullptr;
  mask |= ARES_OPT_SERVERS;
  opts.ndomains = 0;
  opts.domains = nullptr;
  mask |= ARES_OPT_DOMAINS;
  // "b" selects DNS lookups only, without the hosts file; lookup_ip consults the configured hosts
  // file itself.
  char lookups[] = "b";
  opts.lookups = lookups;
  mask |= ARES_OPT_LOOKUPS;
  opts.nsort = 0;
  opts.sortlist = nullptr;
  mask |= ARES_OPT_SORTLIST;
  mask |= ARES_OPT_NOROTATE;
  // c-ares reads a resolver configuration file even when every value is given: an empty one.
  char no_config[] = "/dev/null";
  opts.resolvconf_path = no_config;
  mask |= ARES_OPT_RESOLVCONF;
  ares_channel ch = nullptr;
  if (int st = ares_init_options(&ch, &opts, mask); st != ARES_SUCCESS)
    return fail(Errc::Io, std::string("DNS resolver: ") + ares_strerror(st));

  // Sized once up front, because the nodes are linked by pointers into this vector and a
  // reallocation would break the chain.
  std::vector<ares_addr_port_node> nodes(cfg.upstream.size());
  size_t used = 0;
  for (const auto& s : cfg.upstream) {
    auto& n = nodes[used];
    n = {};
    if (inet_pton(AF_INET, s.ip.c_str(), &n.addr.addr4) == 1) {
      n.family = AF_INET;
    } else if (inet_pton(AF_INET6, s.ip.c_str(), &n.addr.addr6) == 1) {
      n.family = AF_INET6;
    } else {
      // An entry that is not an IP literal is skipped, and its slot is reused because used has not
      // advanced.
      continue;
    }
    n.udp_port = n.tcp_port = s.port;
    ++used;
  }
  if (used == 0) {
    ares_destroy(ch);
    return fail(Errc::InvalidArgument, "DNS resolver: no usable upstream server");
  }
  // With used == 3 this links 0 to 1 and 1 to 2, and the line after ends the list at 2. Writing i
  // + 1 < used avoids an unsigned wrap-around.
  for (size_t i = 0; i + 1 < used; ++i) nodes[i].next = &nodes[i + 1];
  nodes[used - 1].next = nullptr;
  if (int st = ares_set_servers_ports(ch, nodes.data()); st != ARES_SUCCESS) {
    ares_destroy(ch);
    return fail(Errc::Io, std::string("DNS resolver: ") + ares_strerror(st));
  }

  QueryState state;
  ares_query(ch, name.c_str(), kClassIn, type, on_answer, &state);
  bool gave_up = false;
  // on_answer runs on this thread from inside the c-ares calls, so done needs no atomic or lock.
  while (!state.done) {
    if (!gave_up && (stopping.load() || (cancel && cancel->cancelled()))) {
      // Ensures the cancel is issued once. The loop then ends through the normal callback, which
      // has set done with the cancelled status.
      gave_up = true;
      ares_cancel(ch);  // answers the query with ARES_ECANCELLED
      continue;
    }
    ares_socket_t socks[ARES_GETSOCK_MAXNUM];
    int bits = ares_getsock(ch, socks, ARES_GETSOCK_MAXNUM);
    std::vector<pollfd> fds;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short ev = 0;
      if (ARES_GETSOCK_READABLE(bits, i)) ev |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(bits, i)) ev |= POLLOUT;
      if (ev) fds.push_back({socks[i], ev, 0});
    }
    // ares_timeout returns the sooner of its next retry and this slice, so the wait is at most
    // 100000 µs / 1000 = 100 ms before the stop flag and the token are looked at again.
    timeval slice{0, 100000}, tv{};
    timeval* t = ares_timeout(ch, &slice, &tv);
    int ms = t ? static_cast<int>(t->tv_sec * 1000 + t->tv_usec / 1000) : 100;
    int n = poll(fds.data(), fds.size(), ms);
    if (n <= 0) {
      ares_process_fd(ch, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // timeouts
      continue;
    }
    for (auto& p : fds) {
      // An error or hang-up counts as both readable and writable, so c-ares touches the socket and
      // finds the failure itself instead of waiting for its timeout.
      ares_socket_t r = (p.revents & (POLLIN | POLLERR | POLLHUP)) ? p.fd : ARES_SOCKET_BAD;
      ares_socket_t w = (p.revents & (POLLOUT | POLLERR | POLLHUP)) ? p.fd : ARES_SOCKET_BAD;
      if (r != ARES_SOCKET_BAD || w != ARES_SOCKET_BAD) ares_process_fd(ch, r, w);
    }
  }
  ares_destroy(ch);
  // ENODATA means the name exists without records of this type. It counts as success, and callers
  // turn an empty answer into an empty list.
  if (state.status == ARES_SUCCESS || state.status == ARES_ENODATA) return std::move(state.answer);
  if (state.status == ARES_ECANCELLED || state.status == ARES_EDESTRUCTION)
    return fail(Errc::ConnectionClosed, "DNS lookup of " + name + " cancelled");
  if (state.status == ARES_ETIMEOUT) return fail(Errc::Timeout, "DNS lookup of " + name);
  return fail(Errc::Io, "DNS lookup of " + name + ": " + ares_strerror(state.status));
}

// Runs `job` on `pool` and resumes the awaiting coroutine on its own executor with the result.
template <class T>
Task<T> on_pool(asio::thread_pool& pool, std::function<T()> job) {
  auto init = [&pool, job = std::move(job)](auto handler) mutable {
    asio::post(pool, [job = std::move(job), handler = std::move(handler)]() mutable {
      // The result sits behind a shared_ptr so that the second post can carry it to the handler's
      // executor; the coroutine must not resume on the pool thread that ran the job.
      auto result = std::make_shared<T>(job());
      auto ex = asio::get_associated_executor(handler);
      asio::post(ex, [handler = std::move(handler), result]() mutable { std::move(handler)(std::move(*result)); });
    });
  };
  auto op = asio::async_initiate<const asio::use_awaitable_t<>, void(T)>(std::move(init), asio::use_awaitable);
  co_return co_await std::move(op);
}

std::optional<Server> parse_server(std::string_view item) {
  Server s;
  std::string_view host = item, port;
  if (item.starts_with('[')) {
    auto close = item.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = item.substr(1, close - 1);
    auto rest = item.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return std::nullopt;
      port = rest.substr(1);
    }
  } else if (auto colon = item.find(':'); colon != std::string_view::npos) {
    // A second colon means IPv6 without brackets, where a port could not be told apart from the
    // last group; "::1" is therefore taken whole.
    if (item.find(':', colon + 1) != std::string_view::npos) {
      host = item;  // a bare IPv6 literal
    } else {
      host = item.substr(0, colon);
      port = item.substr(colon + 1);
    }
  }
  s.ip = std::string(host);
  unsigned char buf[16];
  if (inet_pton(AF_INET, s.ip.c_str(), buf) != 1 && inet_pton(AF_INET6, s.ip.c_str(), buf) != 1) return std::nullopt;
  if (!port.empty()) {
    unsigned v = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + static_cast<unsigned>(c - '0');
      // Checked after each digit, so v stays far below the unsigned limit: "65536" fails at its
      // last digit and a long string of digits cannot wrap.
      if (v > 65535) return std::nullopt;
    }
    if (v == 0) return std::nullopt;
    s.port = static_cast<uint16_t>(v);
  }
  return s;
}

}  // namespace

std::vector<Server> public_upstream() {
  return {{"8.8.8.8", 53}, {"8.8.4.4", 53}, {"2001:4860:4860::8888", 53}, {"2001:4860:4860::8844", 53}};
}

// One bad item rejects the whole list, and so does a list with no items, so a caller never
// receives an empty vector as success.
Result<std::vector<Server>> parse_upstream(std::string_view text) {
  std::vector<Server> out;
  for (auto item : comma_separated_items(text)) {
    auto s = parse_server(item);
    if (!s) return fail(Errc::InvalidArgument, "DNS server \"" + std::string(item) + "\"");
    out.push_back(std::move(*s));
  }
  if (out.empty()) return fail(Errc::InvalidArgument, "no DNS server given");
  return out;
}

bool is_dns_address(const Multiaddr& addr) {
  if (addr.empty()) return false;
  auto c = addr.components().front().code;
  return c == proto::kDns || c == proto::kDns4 || c == proto::kDns6 || c == proto::kDnsaddr;
}

Resolver::Resolver(ResolverConfig cfg, size_t threads)
    : cfg_(std::make_shared<const ResolverConfig>(std::move(cfg))),
      stopping_(std::make_shared<std::atomic<bool>>(false)),
      pool_(threads) {}

// The flag must be set before the join: running queries notice it within a poll slice, and queued
// ones give up at the start of their loop, instead of each waiting out its timeouts.
Resolver::~Resolver() {
  stopping_->store(true);
  pool_.join();
}

Task<Result<Bytes>> Resolver::query(std::string name, int type, std::shared_ptr<CancelToken> cancel) {
  // The job owns its name, token and shares of the configuration and flag, so it stays valid even
  // if the awaiting coroutine is destroyed first.
  std::function<Result<Bytes>()> job = [cfg = cfg_, stopping = stopping_, name = std::move(name), type,
                                        cancel = std::move(cancel)] {
    return blocking_query(*cfg, name, type, *stopping, cancel.get());
  };
  auto op = on_pool<Result<Bytes>>(pool_, std::move(job));
  auto r = co_await std::move(op);
  co_return r;
}

Task<Result<std::vector<IpAddress>>> Resolver::lookup_ip(std::string name, int family,
                                                        std::shared_ptr<CancelToken> cancel) {
  // A match in the hosts file wins and sends no query. Family 6 asks for AAAA; other values ask
  // for A.
  auto local = hosts_file_lookup(cfg_->hosts_file, name, family);
  if (!local.empty()) co_return local;
  auto op = query(std::move(name), family == 6 ? kTypeAaaa : kTypeA, std::move(cancel));
  auto answer = co_await std::move(op);
  if (!answer) co_return libp2p::unexpected<Error>(answer.error());
  if (answer->empty()) co_return std::vector<IpAddress>{};
  co_return parse_address_answer(*answer, family);
}

Task<Result<std::vector<std::string>>> Resolver::lookup_txt(std::string name, std::shared_ptr<CancelToken> cancel) {
  auto op = query(std::move(name), kTypeTxt, std::move(cancel));
  auto answer = co_await std::move(op);
  if (!answer) co_return libp2p::unexpected<Error>(answer.error());
  if (answer->empty()) co_return std::vector<std::string>{};
  co_return parse_txt_answer(*answer);
}

Task<Result<std::vector<Multiaddr>>> Resolver::resolve(Multiaddr addr, std::shared_ptr<CancelToken> cancel) {
  struct Item {
    Multiaddr addr;
    size_t depth;
  };
  // Worked first in, first out, so addresses come out breadth first: the entries of one dnsaddr
  // record are all handled before those nested below them.
  std::deque<Item> pending{{std::move(addr), 0}};
  std::vector<Multiaddr> out;
  std::optional<Error> first_error;
  size_t lookups = 0;
  auto note = [&](Error e) {
    if (!first_error) first_error = std::move(e);
  };
  while (!pending.empty() && out.size() < kMaxResolvedAddresses) {
    Item item = std::move(pending.front());
    pending.pop_front();
    if (!is_dns_address(item.addr)) {
      if (!item.addr.empty()) out.push_back(std::move(item.addr));
      continue;
    }
    const auto& comps = item.addr.components();
    std::string host(comps.front().value.begin(), comps.front().value.end());
    // The components after the name, such as the port and peer id, are kept and put back behind
    // each resolved IP.
    std::vector<MultiaddrComponent> rest(comps.begin() + 1, comps.end());
    if (comps.front().code == proto::kDnsaddr) {
      // The original address has depth 0 and each TXT expansion adds one, so records that point at
      // each other end here.
      if (item.depth >= kMaxDnsaddrDepth) {
        note(Error{Errc::Oversized, "dnsaddr recursion deeper than " + std::to_string(kMaxDnsaddrDepth)});
        continue;
      }
      if (++lookups > kMaxLookups) {
        note(Error{Errc::Oversized, "more than " + std::to_string(kMaxLookups) + " DNS lookups"});
        break;
      }
      auto op = lookup_txt("_dnsaddr." + host, cancel);
      auto txt = co_await std::move(op);
      if (!txt) {
        note(txt.error());
        continue;
      }
      // The remaining components are passed along so the entries can be matched against them, for
      // instance by peer id.
      for (auto& e : dnsaddr_entries(*txt, rest)) pending.push_back({std::move(e), item.depth + 1});
      continue;
    }
    std::vector<int> families;
    // dns4 asks for family 4, dns6 for family 6, and plain dns for both, IPv4 first, which also
    // sets the order in which a dial tries them.
    if (comps.front().code != proto::kDns6) families.push_back(4);
    if (comps.front().code != proto::kDns4) families.push_back(6);
    for (int family : families) {
      if (++lookups > kMaxLookups) {
        note(Error{Errc::Oversized, "more than " + std::to_string(kMaxLookups) + " DNS lookups"});
        // Leaves the family loop alone: queued addresses that need no lookup can still be added to
        // the result.
        break;
      }
      auto op = lookup_ip(host, family, cancel);
      auto ips = co_await std::move(op);
      if (!ips) {
        note(ips.error());
        continue;
      }
      for (const auto& ip : *ips) {
        Multiaddr a;
        a.push_back(ip_component(ip));
        for (const auto& c : rest) a.push_back(c);
        out.push_back(std::move(a));
      }
    }
  }
  // The limit in the loop condition is tested per queue item, and one lookup can add several
  // addresses past it.
  if (out.size() > kMaxResolvedAddresses) out.resize(kMaxResolvedAddresses);
  if (out.empty()) {
    // Errors surface only when nothing resolved; a failed AAAA query beside a working A query goes
    // unreported. The first error is the one returned.
    if (first_error) co_return libp2p::unexpected<Error>(*first_error);
    co_return fail(Errc::Io, "no address found for the DNS name");
  }
  co_return out;
}

}  // namespace libp2p::dns
