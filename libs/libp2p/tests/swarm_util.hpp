// Swarm test fixture: a swarm on its own strand of a two-thread runtime, its printed lines
// captured, and helpers that run code on the strand and wait for events by polling.
#pragma once

#include <asio/post.hpp>
#include <asio/use_future.hpp>
#include <mutex>

#include "libp2p/protocol/identify_behaviour.hpp"
#include "libp2p/protocol/request_response.hpp"
#include "libp2p/swarm/swarm.hpp"
#include "memory_transport.hpp"
#include "test_util.hpp"

namespace libp2p::test {

using namespace std::chrono_literals;

// The transports a test's swarms run on: TCP on loopback, or in-memory pipes.
enum class Wire { Tcp, Memory };
inline std::string wire_name(const ::testing::TestParamInfo<Wire>& i) { return i.param == Wire::Tcp ? "Tcp" : "Memory"; }
inline swarm::SwarmConfig on_wire(Wire w, swarm::SwarmConfig cfg = {}) {
  if (w == Wire::Memory) cfg.host.transports = {memory::transport()};
  return cfg;
}
inline Multiaddr listen_address(Wire w) {
  return *Multiaddr::from_string(w == Wire::Tcp ? "/ip4/127.0.0.1/tcp/0" : "/memory/0");
}

template <class C>
struct BehaviourListOf;
template <class... Bs>
struct BehaviourListOf<swarm::Composed<Bs...>> {
  using type = std::tuple<Bs...>;
};
template <class C>
using BehaviourList = typename BehaviourListOf<C>::type;

// The node's two request-response protocols, each a type of its own.
struct FilePushRr final : request_response::Behaviour {
  using Behaviour::Behaviour;
};
struct SessionRr final : request_response::Behaviour {
  using Behaviour::Behaviour;
};

// The two request-response behaviours, followed by `more`.
template <class... More>
swarm::Composed<FilePushRr, SessionRr, More...> rr_pair_and(request_response::Config base, std::unique_ptr<More>... more) {
  auto a = base, b = base;
  a.protocol = "/file-push/0.0.2";
  b.protocol = "/session-establishment/0.0.1";
  return swarm::Composed<FilePushRr, SessionRr, More...>(std::make_unique<FilePushRr>(a), std::make_unique<SessionRr>(b),
                                                          std::move(more)...);
}
using RrPair = swarm::Composed<FilePushRr, SessionRr>;
inline RrPair rr_pair(request_response::Config base = {}) { return rr_pair_and(base); }

template <class C>
struct Node {
  using SwarmT = Swarm<C>;
  using Event = typename SwarmT::Event;
  typename SwarmT::Executor strand;
  std::unique_ptr<SwarmT> swarm;
  std::mutex mu;
  std::vector<std::string> printed;  // lines through the printer hook
  std::vector<Event> seen;           // events passed over while waiting for another

  template <class F>
  auto on(F f) {
    return asio::post(strand, asio::use_future(std::move(f))).get();
  }

  Node(Runtime& rt, C bs, swarm::SwarmConfig cfg = {}, std::optional<Ed25519KeyPair> key = std::nullopt)
      : strand(asio::make_strand(rt.ex())) {
    cfg.print = [this](std::string_view l) {
      std::lock_guard lk(mu);
      printed.emplace_back(l);
    };
    if (!key) key = Ed25519KeyPair::generate();
    on([&] { swarm = std::make_unique<SwarmT>(strand, std::move(*key), std::move(bs), std::move(cfg)); });
  }
  ~Node() {
    on([&] { swarm.reset(); });
  }

  PeerId id() {
    return on([&] { return swarm->local_peer_id(); });
  }
  // The request-response behaviour at position `i` of the composition (tests name positions).
  request_response::Behaviour& rr(size_t i) {
    request_response::Behaviour* found = nullptr;
    at_position(i, [&](auto& b) {
      if constexpr (std::is_base_of_v<request_response::Behaviour, std::decay_t<decltype(b)>>) found = &b;
    });
    if (!found) throw std::logic_error("no request-response behaviour at that position");
    return *found;
  }
  template <class F>
  void at_position(size_t i, F&& f) {
    at_position_impl(i, f, static_cast<BehaviourList<C>*>(nullptr));
  }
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
  // Same for an event of the behaviour at position `index` whose event holds a U (e.g. a
  // request-response event).
  template <class U, class Inner>
  std::optional<U> wait_behaviour(size_t index, std::chrono::milliseconds timeout = 5s,
                                  std::function<bool(const U&)> pred = {}) {
    using BE = typename SwarmT::BehavioursEvent;
    auto inner_of = [](const BE& b) -> const U* {
      return std::visit(
          [](const auto& e) -> const U* {
            if constexpr (std::is_same_v<std::decay_t<decltype(e)>, std::monostate>) return nullptr;
            else if constexpr (std::is_same_v<std::decay_t<decltype(e.event)>, Inner>) return std::get_if<U>(&e.event);
            else return nullptr;
          },
          b);
    };
    std::optional<U> out;
    auto ev = wait<BE>(
        [&](const BE& b) {
          if (b.index() != index) return false;
          auto* u = inner_of(b);
          return u && (!pred || pred(*u));
        },
        timeout);
    if (ev) out = *inner_of(*ev);
    return out;
  }
  template <class U>
  std::optional<U> wait_rr(size_t index, std::chrono::milliseconds timeout = 5s, std::function<bool(const U&)> pred = {}) {
    return wait_behaviour<U, request_response::Event>(index, timeout, pred);
  }

  template <class F, class... Bs>
  void at_position_impl(size_t i, F& f, std::tuple<Bs...>*) {
    size_t k = 0;
    ((k++ == i ? (void)f(swarm->template behaviour<Bs>()) : (void)0), ...);
  }

  Multiaddr listen(const Multiaddr& where = *Multiaddr::from_string("/ip4/127.0.0.1/tcp/0")) {
    auto id = on([&] { return swarm->listen_on(where); });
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
