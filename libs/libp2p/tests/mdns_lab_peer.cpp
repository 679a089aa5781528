// A discovery-only peer for the namespace lab: runs the mDNS service announcing
// /ip4/0.0.0.0/tcp/4001 (expanded per interface) and prints one line per event:
//   ready <peer id>
//   discovered <peer id> <addr>
//   expired <peer id> <addr>
// Ends when stdin closes. Options: --seed N (the peer's key), --ttl S, --query-interval S and
// --clock-rate R (the service's clock runs R times faster, shortening every lifetime it keeps,
// including those foreign peers announce).
#include <unistd.h>

#include <asio/io_context.hpp>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "libp2p/discovery/mdns.hpp"

using namespace libp2p;

int main(int argc, char** argv) {
  uint8_t seed = 1;
  double rate = 1;
  mdns::Config config;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view opt = argv[i];
    long v = std::strtol(argv[i + 1], nullptr, 10);
    if (opt == "--seed") seed = static_cast<uint8_t>(v);
    else if (opt == "--ttl") config.ttl = std::chrono::seconds(v);
    else if (opt == "--query-interval") config.query_interval = std::chrono::seconds(v);
    else if (opt == "--clock-rate") rate = std::strtod(argv[i + 1], nullptr);
    else {
      std::fprintf(stderr, "unknown option %s\n", argv[i]);
      return 2;
    }
  }
  const auto start = mdns::Clock::now();
  if (rate != 1) {
    config.clock = [start, rate] {
      return start + std::chrono::duration_cast<mdns::Clock::duration>((mdns::Clock::now() - start) * rate);
    };
  }
  std::array<uint8_t, 32> key{};
  key.fill(seed);
  const PeerId id = PeerId::from_public_key(Ed25519KeyPair::from_seed(key).public_key());

  std::mutex out_mu;
  auto print = [&](const char* what, const PeerId& p, const Multiaddr& a) {
    std::lock_guard lock(out_mu);
    std::printf("%s %s %s\n", what, p.to_string().c_str(), a.to_string().c_str());
    std::fflush(stdout);
  };
  asio::io_context io;
  auto service = mdns::Service::create(
      io.get_executor(), id, config, [] { return std::vector<Multiaddr>{*Multiaddr::from_string("/ip4/0.0.0.0/tcp/4001")}; },
      [&](MdnsEvent ev) {
        if (auto* d = std::get_if<MdnsDiscovered>(&ev))
          for (auto& [p, a] : d->peers) print("discovered", p, a);
        if (auto* e = std::get_if<MdnsExpired>(&ev))
          for (auto& [p, a] : e->peers) print("expired", p, a);
      });
  if (!service) {
    std::fprintf(stderr, "mdns: %s\n", service.error().message().c_str());
    return 1;
  }
  {
    std::lock_guard lock(out_mu);
    std::printf("ready %s\n", id.to_string().c_str());
    std::fflush(stdout);
  }
  std::thread runner([&] { io.run(); });
  char buf[256];
  while (read(0, buf, sizeof buf) > 0) {
  }
  (*service)->stop();
  service->reset();
  io.stop();
  runner.join();
  return 0;
}
