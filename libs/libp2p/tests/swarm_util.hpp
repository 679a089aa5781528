// Swarm test fixture: a swarm on its own strand of a two-thread runtime, its printed lines
// captured, and helpers that run code on the strand and wait for events by polling.
#pragma once

#include <asio/post.hpp>
#include <asio/use_future.hpp>
#include <mutex>

#include "libp2p/protocol/identify_behaviour.hpp"
#include "libp2p/protocol/request_response.hpp"
#include "libp2p/swarm/swarm.hpp"
#include "test_util.hpp"

namespace libp2p::test {

using namespace std::chrono_literals;

inline std::vector<std::unique_ptr<swarm::NetworkBehaviour>> rr_pair(request_response::Config base = {}) {
  std::vector<std::unique_ptr<swarm::NetworkBehaviour>> v;
  auto a = base, b = base;
  a.protocol = "/file-push/0.0.2";
  b.protocol = "/session-establishment/0.0.1";
  v.push_back(std::make_unique<request_response::Behaviour>(a));
  v.push_back(std::make_unique<request_response::Behaviour>(b));
  return v;
}

struct Node {
  Swarm::Executor strand;
  std::unique_ptr<Swarm> swarm;
  std::mutex mu;
  std::vector<std::string> printed;  // lines through the printer hook
  std::vector<swarm::SwarmEvent> seen;  // events passed over while waiting for another

  template <class F>
  auto on(F f) {
    return asio::post(strand, asio::use_future(std::move(f))).get();
  }

  Node(Runtime& rt, std::vector<std::unique_ptr<swarm::NetworkBehaviour>> bs, swarm::SwarmConfig cfg = {})
      : strand(asio::make_strand(rt.ex())) {
    cfg.print = [this](std::string_view l) {
      std::lock_guard lk(mu);
      printed.emplace_back(l);
    };
    on([&] { swarm = std::make_unique<Swarm>(strand, Ed25519KeyPair::generate(), std::move(bs), std::move(cfg)); });
  }
  ~Node() {
    on([&] { swarm.reset(); });
  }

  PeerId id() {
    return on([&] { return swarm->local_peer_id(); });
  }
  request_response::Behaviour& rr(size_t i) { return swarm->behaviour<request_response::Behaviour>(i); }
  std::vector<std::string> lines() {
    std::lock_guard lk(mu);
    return printed;
  }
  void clear_lines() {
    std::lock_guard lk(mu);
    printed.clear();
  }

  // Waits for the first event that is a T and satisfies `pred`; others are kept in `seen`.
  template <class T>
  std::optional<T> wait(std::function<bool(const T&)> pred = {}, std::chrono::milliseconds timeout = 5s) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      auto ev = on([&] { return swarm->poll_event(); });
      if (!ev) {
        std::this_thread::sleep_for(2ms);
        continue;
      }
      if (auto* t = std::get_if<T>(&*ev); t && (!pred || pred(*t))) return std::move(*t);
      seen.push_back(std::move(*ev));
    }
    return std::nullopt;
  }
  // Same for an event of behaviour `index` whose payload holds a U (e.g. a request-response event).
  template <class U, class Inner>
  std::optional<U> wait_behaviour(size_t index, std::chrono::milliseconds timeout = 5s,
                                  std::function<bool(const U&)> pred = {}) {
    std::optional<U> out;
    auto ev = wait<swarm::BehaviourEvent>(
        [&](const swarm::BehaviourEvent& b) {
          if (b.index != index) return false;
          auto* inner = std::get_if<Inner>(&b.event);
          if (!inner) return false;
          auto* u = std::get_if<U>(inner);
          return u && (!pred || pred(*u));
        },
        timeout);
    if (ev) out = std::get<U>(std::get<Inner>(ev->event));
    return out;
  }
  template <class U>
  std::optional<U> wait_rr(size_t index, std::chrono::milliseconds timeout = 5s, std::function<bool(const U&)> pred = {}) {
    return wait_behaviour<U, request_response::Event>(index, timeout, pred);
  }

  Multiaddr listen() {
    auto id = on([&] { return swarm->listen_on(*Multiaddr::from_string("/ip4/127.0.0.1/tcp/0")); });
    EXPECT_TRUE(id.has_value());
    auto a = wait<swarm::NewListenAddr>();
    EXPECT_TRUE(a.has_value());
    return a ? a->address : Multiaddr{};
  }
};

// The request of a Message event, or nullptr.
inline const request_response::Request* request_of(const request_response::Message& m) {
  return std::get_if<request_response::Request>(&m.message);
}

}  // namespace libp2p::test
